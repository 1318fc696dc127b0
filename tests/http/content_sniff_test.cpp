// The reply-body content sniffer, as tables.
#include "http/content_sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick::http {
namespace {

using namespace std::string_literals;

// Checks sniffContentType, which picks a media type from the leading bytes of a body, in three
// ways. A table pairs sample bodies with the exact type string expected. A second test pins the
// edge of the 512-byte window the sniffer looks at, and a third sweeps all 256 byte values to fix
// which ones make an otherwise plain body binary. The tests share nothing but the three constants
// for the commonest answers, so they can run in any order.
struct SniffCase {
  const char* desc;
  // Owns its bytes as a std::string so that a body can contain NULs. A plain literal is converted
  // as a C string and ends at its first NUL, so a row with \x00 in it needs the s suffix: "\x00"s
  // is one byte long, while "\x00" would be an empty body and expect a different answer.
  std::string body;
  // Only a view, so it must refer to text that outlives the table, as the string literals and
  // constants used here do.
  std::string_view want;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Also the answer for an empty body, and for one that matches no signature and holds no binary
// control byte. A near miss such as "GIF88a" therefore lands here.
constexpr std::string_view kText = "text/plain; charset=utf-8";
// The answer when no signature matches but a binary control byte is present. That is why the
// broken webp and mp4 rows expect it: their NULs rule out text.
constexpr std::string_view kBin = "application/octet-stream";

TEST(SniffContentType, Table) {
  // Some literals are split because a hex escape swallows every hex digit after it: "\x18"
  // followed directly by "ftyp" would read the f as part of the escape. An s after the last piece
  // covers the whole joined literal. The mp4 rows begin with a big-endian box size that has to
  // agree with the bytes: 0x18 is 24, which is 4 for the size, 8 for "ftypmp42", 4 for the version
  // and 8 for two brands. In the 0x13 row all 19 bytes are there, so only the multiple-of-4 rule
  // can reject it.
  const SniffCase cases[] = {
      // What the mock's own bodies look like.
      {"empty", "", kText},
      {"ok", "ok", kText},
      {"JSON object", "{\"token\":{\"name\":\"admin\"}}\n", kText},
      {"JSON list", "[1,2,3]\n", kText},
      {"error text", "unauthorized\n", kText},
      {"404 text", "404 page not found\n", kText},
      {"UTF-8 text", "This is not HTML. It has \xE2\x98\x83 though.", kText},
      {"text with tab CR LF FF ESC",
       "a\tb\r\nc\x0c"
       "d\x1b"
       "e",
       kText},
      {"PEM text", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", kText},

      // Binary data bytes.
      {"binary 1 2 3", "\x01\x02\x03", kBin},
      {"NUL", "\x00"s, kBin},
      {"text then NUL", "hello\x00world"s, kBin},
      {"vertical tab", "a\x0b", kBin},
      {"0x0E", "a\x0e", kBin},
      {"0x1A", "a\x1a", kBin},
      {"0x1C", "a\x1c", kBin},
      {"0x1F", "a\x1f", kBin},
      {"DEL is text", "a\x7f", kText},
      {"high bytes are text", "\x80\x81\xfe", kText},

      // HTML: leading whitespace skipped, letters in either case, a space or '>' after.
      {"html mixed case", "<HtMl><bOdY>blah blah blah</body></html>", kHtml},
      {"HTML upper", "<HTML></HTML>", kHtml},
      {"doctype after blanks", "   <!DOCTYPE HTML>...", kHtml},
      {"doctype lower", "<!doctype html>", kHtml},
      {"html after CRLF", "\r\n<html>...", kHtml},
      {"html after tab FF", "\t\x0c<html>", kHtml},
      {"head", "<head>", kHtml},
      {"script", "<script src=x>", kHtml},
      {"iframe", "<iframe>", kHtml},
      {"h1", "<h1>Title</h1>", kHtml},
      {"div", "<div class=a>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=\"/x\">x</a>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"b", "<b>bold</b>", kHtml},
      {"body", "<body>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<p>para", kHtml},
      {"comment", "<!-- c -->", kHtml},
      {"comment gt", "<!-->", kHtml},
      {"tag without terminator", "<html", kText},
      {"tag then slash", "<br/>", kText},
      {"tag then newline", "<html\n>", kText},
      {"comment without terminator", "<!--x-->", kText},
      {"unknown tag", "<span>x</span>", kText},
      {"h2 is not listed", "<h2>x</h2>", kText},
      {"vertical tab is not whitespace", "\x0b<html>", kBin},

      // XML.
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after whitespace", "\n<?xml!", "text/xml; charset=utf-8"},
      {"XML upper is not xml", "<?XML version=\"1.0\"?>", kText},

      // Documents.
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf after blank", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"postscript short", "%!PS-Ado", kText},

      // Byte order marks (need four bytes).
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"utf-16be bom alone", "\xFE\xFF", kText},

      // Images.
      {"ico", "\x00\x00\x01\x00"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00"s, "image/x-icon"},
      {"bmp", "BM...", "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a...", "image/gif"},
      {"gif88a", "GIF88a", kText},
      {"webp", "RIFF\x00\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"webp any size", "RIFF\x12\x34\x56\x78WEBPVP"s, "image/webp"},
      {"webp short", "RIFF\x00\x00\x00\x00WEBPV"s, kBin},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},

      // Audio and video.
      {"snd", ".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"aiff",
       "FORM\x00\x00\x00\x00"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3", "ID3\x03\x00\x00\x00\x00\x0f"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02\x00\x00"s, "application/ogg"},
      {"not ogg 1", "owow\x00"s, kBin},
      {"not ogg 2", "oggS\x00"s, kBin},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"wav", "RIFFb\xb8\x00\x00WAVEfmt \x12\x00\x00\x00\x06"s, "audio/wave"},
      {"avi",
       "RIFF,O\n\x00"
       "AVI LIST"s,
       "video/avi"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom<\x06t\xbfmdat"s,
       "video/mp4"},
      {"mp4 brand only among compatible",
       "\x00\x00\x00\x14"
       "ftypisom\x00\x00\x02\x00mp41"s,
       "video/mp4"},
      {"mp4 box larger than data",
       "\x00\x00\x00\x40"
       "ftypmp42\x00\x00\x00\x00"s,
       kBin},
      {"mp4 box not multiple of 4",
       "\x00\x00\x00\x13"
       "ftypmp42\x00\x00\x00\x00mp4"s,
       kBin},
      {"mp4 version field ignored",
       "\x00\x00\x00\x10"
       "ftypisommp4x"s,
       kBin},
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},

      // Fonts.
      {"eot", std::string(34, 'a') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x17\x01\x00"s, "font/ttf"},
      {"otf", "OTTO\x00\x0e\x00\x80"s, "font/otf"},
      {"ttc", "ttcf\x00\x01\x00\x00"s, "font/collection"},
      {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
      {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},

      // Archives.
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"not rar 4", "Rar \x1A\x07\x00"s, kBin},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the description
    // tells which row it was.
    EXPECT_EQ(sniffContentType(c.body), c.want) << c.desc;
  }
}

TEST(SniffContentType, OnlyTheFirst512BytesCount) {
  std::string text(512, 'a');
  // The NUL sits at index 512, the first byte outside the window, so the body stays text. It is
  // built by count because appending the literal "\0" would add nothing.
  EXPECT_EQ(sniffContentType(text + std::string(1, '\0')), kText);
  std::string binaryLast(511, 'a');
  // Lands at index 511, the last byte inside the window, and so must still be seen.
  binaryLast += '\x01';
  EXPECT_EQ(sniffContentType(binaryLast), kBin);
  // Whitespace filling the window leaves nothing to match a tag.
  EXPECT_EQ(sniffContentType(std::string(512, ' ') + "<html>"), kText);
  // "<html>" as the window's last six bytes still counts; one byte later its '>' is cut off.
  EXPECT_EQ(sniffContentType(std::string(506, ' ') + "<html>"), kHtml);
  // Here "<html" fills indexes 507 to 511 and '>' falls on 512, so the sniffer sees a tag without
  // its terminator, which the table also expects to be text.
  EXPECT_EQ(sniffContentType(std::string(507, ' ') + "<html>"), kText);
}

// Each byte value, at every position of an aligned eight-byte block and in the short tail after
// the blocks: binary exactly for the controls other than TAB, LF, FF, CR and ESC.
TEST(SniffContentType, EveryByteValueAtEveryPlace) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) {
    // Of the 32 values below 0x20, five are allowed in text, which leaves 27 binary ones. As b is
    // an int, values from 0x80 up stay positive and are not mistaken for controls.
    const bool binary = b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r' && b != 0x1B;
    for (std::size_t at : {8u, 9u, 15u, 16u, 23u, 24u}) {
      // 24 bytes, 25 with the one inserted: three blocks and a one-byte tail.
      std::string body = "{\"x\":\"abcdefghijklmnopq\"}";
      // Every insertion point is 8 or later, so the opening {"x":"ab stays intact and no signature
      // can match; the inserted byte alone decides the result. Indexes 8, 15, 16 and 23 are the
      // first and last places of the second and third blocks, 9 is an inner one, and 24 is the
      // first past them.
      body.insert(at, 1, static_cast<char>(b));
      EXPECT_EQ(sniffContentType(body), binary ? kBin : kText) << "byte " << b << " at " << at;
    }
  }
}

}  // namespace
}  // namespace tarnwick::http
