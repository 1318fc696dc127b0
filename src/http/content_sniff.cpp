#include "http/content_sniff.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnwick::http {

namespace {

constexpr std::size_t kSniffLen = 512;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Whitespace bytes (0xWS) of the MIME Sniffing standard.
bool isWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Tag-terminating bytes (0xTT).
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

constexpr bool isBinaryDataByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

constexpr unsigned char at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// An HTML tag: the pattern's letters match either case, then a tag-terminating byte.
bool htmlMatch(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = at(tag, i);
    unsigned char got = at(data, i);
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  return isTT(at(data, tag.size()));
}

// Pattern under a mask: data[i] & mask[i] == pattern[i] for every i.
bool maskedMatch(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((at(data, i) & at(mask, i)) != at(pattern, i)) return false;
  }
  return true;
}

bool prefix(std::string_view data, std::string_view sig) {
  return data.substr(0, sig.size()) == sig;
}

// The MP4 signature (MIME Sniffing 6.2.1): an "ftyp" box whose major or compatible brands
// include one starting with "mp4".
bool mp4Match(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = (std::uint32_t{at(data, 0)} << 24) | (std::uint32_t{at(data, 1)} << 16) |
                          (std::uint32_t{at(data, 2)} << 8) | std::uint32_t{at(data, 3)};
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

struct Exact {
  std::string_view sig;
  std::string_view type;
};

struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// Byte order marks.
constexpr Masked kBoms[] = {
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
};

constexpr Exact kImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
};

constexpr Masked kWebp = {"RIFF\x00\x00\x00\x00WEBPVP"sv,
                          "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                          "image/webp"};

constexpr Exact kImages2[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
};

constexpr Masked kAudioVideo[] = {
    {".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// 34 bytes of anything, then "LP".
constexpr Masked kEot = {
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
    "application/vnd.ms-fontobject"};

constexpr Exact kFontsArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    // RAR as RAR Labs defines it (v1.5 to v4.0, then v5).
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

constexpr bool masksFit() {
  for (const Masked& m : kBoms) {
    if (m.pattern.size() != m.mask.size()) return false;
  }
  for (const Masked& m : kAudioVideo) {
    if (m.pattern.size() != m.mask.size()) return false;
  }
  return kWebp.pattern.size() == kWebp.mask.size() && kWebp.pattern.size() == 14 &&
         kEot.pattern.size() == kEot.mask.size() && kEot.pattern.size() == 36;
}
static_assert(masksFit(), "every masked signature has a mask of its own length");

// The bytes that a signature anchored at the first byte can begin with. MP4 and EOT begin
// with arbitrary bytes and are not in it; neither are the HTML and XML tags, which begin
// with "<" after any whitespace.
struct ByteSet {
  bool has[256] = {};
  constexpr void add(std::string_view sig, std::string_view mask = {}) {
    if (!sig.empty() && (mask.empty() || at(mask, 0) == 0xFF)) has[at(sig, 0)] = true;
  }
};

constexpr ByteSet signatureStarts() {
  ByteSet set;
  set.add("%PDF-");
  set.add("%!PS-Adobe-");
  for (const Masked& m : kBoms) set.add(m.pattern, m.mask);
  for (const Exact& e : kImages) set.add(e.sig);
  set.add(kWebp.pattern, kWebp.mask);
  for (const Exact& e : kImages2) set.add(e.sig);
  for (const Masked& m : kAudioVideo) set.add(m.pattern, m.mask);
  set.add("\x1A\x45\xDF\xA3"sv);
  for (const Exact& e : kFontsArchives) set.add(e.sig);
  return set;
}
constexpr ByteSet kSignatureStarts = signatureStarts();

constexpr ByteSet binaryDataBytes() {
  ByteSet set;
  for (int b = 0; b < 256; ++b) set.has[b] = isBinaryDataByte(static_cast<unsigned char>(b));
  return set;
}
constexpr ByteSet kBinaryDataBytes = binaryDataBytes();

// The signatures in the order of the standard's table; the first that matches decides.
std::string_view matchSignatures(std::string_view data, std::string_view trimmed) {
  for (std::string_view tag : kHtmlTags) {
    if (htmlMatch(trimmed, tag)) return kHtml;
  }
  if (prefix(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  if (prefix(data, "%PDF-")) return "application/pdf";
  if (prefix(data, "%!PS-Adobe-")) return "application/postscript";
  for (const Masked& m : kBoms) {
    if (maskedMatch(data, m.pattern, m.mask)) return m.type;
  }
  for (const Exact& e : kImages) {
    if (prefix(data, e.sig)) return e.type;
  }
  if (maskedMatch(data, kWebp.pattern, kWebp.mask)) return kWebp.type;
  for (const Exact& e : kImages2) {
    if (prefix(data, e.sig)) return e.type;
  }
  for (const Masked& m : kAudioVideo) {
    if (maskedMatch(data, m.pattern, m.mask)) return m.type;
  }
  if (mp4Match(data)) return "video/mp4";
  if (prefix(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (maskedMatch(data, kEot.pattern, kEot.mask)) return kEot.type;
  for (const Exact& e : kFontsArchives) {
    if (prefix(data, e.sig)) return e.type;
  }
  return {};
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, kSniffLen);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(at(data, firstNonWS))) ++firstNonWS;
  std::string_view trimmed = data.substr(firstNonWS);

  std::string_view found;
  if ((!trimmed.empty() && trimmed[0] == '<') ||
      (!data.empty() && kSignatureStarts.has[at(data, 0)])) {
    found = matchSignatures(data, trimmed);
  } else if (mp4Match(data)) {
    // Of the table, only the two signatures that may begin with any byte can match here.
    found = "video/mp4";
  } else if (maskedMatch(data, kEot.pattern, kEot.mask)) {
    found = kEot.type;
  }
  if (!found.empty()) return found;
  // Every binary data byte is below 0x20, which text seldom holds: look at eight bytes at a
  // time, and byte by byte only where one of them is that low.
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data.data() + i, 8);
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    if (((word - 0x20 * kOnes) & ~word & 0x80 * kOnes) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (kBinaryDataBytes.has[at(data, j)]) return kBinary;
    }
  }
  for (; i < data.size(); ++i) {
    if (kBinaryDataBytes.has[at(data, i)]) return kBinary;
  }
  return kText;
}

}  // namespace tarnwick::http
