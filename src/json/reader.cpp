#include "json/reader.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "json/scan.h"
#include "json/scratch.h"
#include "json/utf8.h"

namespace tarnwick::json {

namespace {

// Deep enough for any real request, shallow enough that the explicit stack and the value built
// so far stay small when a body is nothing but brackets.
constexpr std::size_t kMaxDepth = 10000;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How a string byte is handled: copied as part of a run, or looked at on its own.
enum : unsigned char { kPlain, kSpecial, kHigh };

struct StringClasses {
  unsigned char c[256];
  constexpr StringClasses() : c() {
    for (int i = 0; i < 256; ++i) {
      c[i] = i < 0x20 || i == '"' || i == '\\' ? kSpecial : i >= 0x80 ? kHigh : kPlain;
    }
  }
};
constexpr StringClasses kStringClasses;

// The offending byte as error texts show it, between single quotes: printable characters as
// they are; \a \b \f \n \r \t \v and \\ as escapes, other control bytes as \xNN; a quote as \'.
// A byte from 0x80 up is shown as the character U+0080 to U+00FF of the same number: as that
// character in UTF-8 when it is printable, else as \u00NN.
std::string quoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  switch (c) {
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
  }
  out += '\'';
  return out;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// True when a number that std::from_chars found out of range is too large (rather than too
// small) for a double. `text` follows the JSON number grammar. Out-of-range magnitudes lie
// beyond 1e308 or below 1e-324, so the sign of the decimal exponent of the first significant
// digit tells the two apart.
bool overflows(std::string_view text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  std::int64_t magnitude = 0;  // decimal exponent of the first significant digit, less the 'e' part
  bool found = false;
  std::int64_t intDigits = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    if (!found && text[i] != '0') {
      found = true;
      intDigits = 0;
    }
    if (found) ++intDigits;
  }
  if (found) magnitude = intDigits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (std::int64_t j = 1; i < text.size() && isDigit(text[i]); ++i, ++j) {
      if (!found && text[i] != '0') {
        found = true;
        magnitude = -j;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// One pass over the body that checks the grammar and, when `build` is set, builds the value.
// Containers under construction are kept on an explicit stack rather than the C stack.
class Reader {
 public:
  Reader(std::string_view body, std::string_view streamError, bool build)
      : p_(reinterpret_cast<const unsigned char*>(body.data())),
        end_(p_ + body.size()),
        streamError_(streamError),
        build_(build) {}

  // Reads the first value into *out (left null when not building). On failure returns false
  // with error() set; *out then holds a partial value for the caller to discard.
  bool read(Value* out) {
    out_ = out;
    skipSpace();
    if (p_ == end_) return fail(streamError_.empty() ? std::string_view("EOF") : streamError_);
    if (!readTop()) return false;
    if (!typeError_.empty()) return fail(typeError_);
    return true;
  }

  std::string& error() { return error_; }

 private:
  struct Frame {
    bool isObject;
    Array* array;    // when building an array
    Object* object;  // when building an object
  };

  // At the first byte of the value.
  bool readTop() {
    const bool topScalar = *p_ != '{' && *p_ != '[';
    stack_.reserve(16);
    bool wantValue = true;  // else: a value just ended, look for what follows it
    for (;;) {
      if (wantValue) {
        if (!skipSpaceOrNeedMore()) return false;
        switch (*p_) {
          case '{':
          case '[': {
            const bool isObject = *p_ == '{';
            if (!push(isObject)) return false;
            ++p_;
            if (!skipSpaceOrNeedMore()) return false;
            if (*p_ == (isObject ? '}' : ']')) {
              ++p_;
              stack_.pop_back();
              wantValue = false;
            } else if (isObject && !readKey()) {
              return false;
            }
            break;
          }
          case '"': {
            std::string s;
            if (!readString(build_ ? &s : nullptr)) return false;
            if (build_) *place() = Value(std::move(s));
            wantValue = false;
            break;
          }
          case 't':
            if (!readLiteral("true", Value(true))) return false;
            wantValue = false;
            break;
          case 'f':
            if (!readLiteral("false", Value(false))) return false;
            wantValue = false;
            break;
          case 'n':
            if (!readLiteral("null", Value())) return false;
            wantValue = false;
            break;
          default:
            if (*p_ != '-' && !isDigit(*p_)) {
              return syntaxError(*p_, "looking for beginning of value");
            }
            if (!readNumber()) return false;
            wantValue = false;
            break;
        }
        continue;
      }

      if (stack_.empty()) {
        // A top-level scalar needs the byte after it, or a normal end of the body, to be
        // complete; a closing bracket completes a container by itself.
        if (p_ == end_ && !streamError_.empty() && topScalar) return fail(streamError_);
        return true;
      }
      if (!skipSpaceOrNeedMore()) return false;
      const unsigned char c = *p_;
      if (stack_.back().isObject) {
        if (c == ',') {
          ++p_;
          if (!skipSpaceOrNeedMore() || !readKey()) return false;
          wantValue = true;
        } else if (c == '}') {
          ++p_;
          stack_.pop_back();
        } else {
          return syntaxError(c, "after object key:value pair");
        }
      } else {
        if (c == ',') {
          ++p_;
          wantValue = true;
        } else if (c == ']') {
          ++p_;
          stack_.pop_back();
        } else {
          return syntaxError(c, "after array element");
        }
      }
    }
  }

  // Where the value that begins now goes: the result, the end of the current array, or the
  // member of the key just read (replacing an earlier member of that name).
  Value* place() {
    if (stack_.empty()) return out_;
    Frame& f = stack_.back();
    if (f.array != nullptr) return &f.array->emplace_back();
    auto [it, inserted] = f.object->try_emplace(std::move(key_));
    if (!inserted) it->second.reset();
    key_.clear();
    return &it->second;
  }

  bool push(bool isObject) {
    if (stack_.size() >= kMaxDepth) return syntaxError(*p_, "exceeded max depth");
    Frame f{isObject, nullptr, nullptr};
    if (build_) {
      Value* slot = place();
      if (isObject) {
        *slot = Value(Object());
        f.object = slot->asObject();
      } else {
        *slot = Value(Array());
        f.array = slot->asArray();
      }
    }
    stack_.push_back(f);
    return true;
  }

  // At the first byte of a member: reads the name and the ':' after it.
  bool readKey() {
    if (*p_ != '"') return syntaxError(*p_, "looking for beginning of object key string");
    if (!readString(build_ ? &key_ : nullptr)) return false;
    if (!skipSpaceOrNeedMore()) return false;
    if (*p_ != ':') return syntaxError(*p_, "after object key");
    ++p_;
    return true;
  }

  // At the opening quote. Decodes into *out when out is not null (then *out is empty on entry).
  bool readString(std::string* out) {
    ++p_;
    bool first = true;
    for (;;) {
      // The longest run that is copied as it is: printable ASCII and well-formed UTF-8.
      const unsigned char* run = p_;
      while (p_ < end_) {
        p_ = detail::skipPlainWords<'"', '\\'>(p_, end_);
        if (p_ == end_) break;
        const unsigned char k = kStringClasses.c[*p_];
        if (k == kPlain) {
          ++p_;
        } else if (k == kHigh) {
          const std::size_t n = detail::utf8SequenceLength(p_, end_);
          if (n == 0) break;
          p_ += n;
        } else {
          break;
        }
      }
      if (p_ == end_) return needMore();
      const unsigned char c = *p_;
      if (out != nullptr) {
        const auto len = static_cast<std::size_t>(p_ - run);
        if (first && c == '"') {
          out->assign(reinterpret_cast<const char*>(run), len);  // the common case: one allocation
        } else {
          if (first) out->reserve(len + 16);
          out->append(reinterpret_cast<const char*>(run), len);
        }
      }
      first = false;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!readEscape(out)) return false;
      } else if (c < 0x20) {
        return syntaxError(c, "in string literal");
      } else {
        // A byte that does not begin well-formed UTF-8: replaced on its own, so each bad byte
        // becomes one U+FFFD, and the bytes after it are looked at afresh.
        if (out != nullptr) out->append(kReplacement, 3);
        ++p_;
      }
    }
  }

  // At the backslash.
  bool readEscape(std::string* out) {
    ++p_;
    if (p_ == end_) return needMore();
    char decoded;
    switch (*p_) {
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '/':
        decoded = '/';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u': {
        ++p_;
        std::uint32_t cp = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == end_) return needMore();
          const int h = hexValue(*p_);
          if (h < 0) return syntaxError(*p_, "in \\u hexadecimal character escape");
          cp = cp << 4 | static_cast<std::uint32_t>(h);
        }
        if (out == nullptr) return true;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // A high surrogate pairs with an immediately following escaped low one. Anything
          // else leaves a lone surrogate, which becomes U+FFFD; a following escape that did
          // not pair is then read on its own.
          const std::uint32_t low = cp <= 0xDBFF ? peekEscapedLowSurrogate() : 0;
          if (low != 0) {
            p_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            cp = 0xFFFD;
          }
        }
        appendUtf8(*out, cp);
        return true;
      }
      default:
        return syntaxError(*p_, "in string escape code");
    }
    ++p_;
    if (out != nullptr) *out += decoded;
    return true;
  }

  // The low surrogate of a "\uDC00".."\uDFFF" escape at p_, or 0 when there is none.
  std::uint32_t peekEscapedLowSurrogate() const {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return 0;
    std::uint32_t cp = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = hexValue(p_[i]);
      if (h < 0) return 0;
      cp = cp << 4 | static_cast<std::uint32_t>(h);
    }
    return cp >= 0xDC00 && cp <= 0xDFFF ? cp : 0;
  }

  // At '-' or a digit. Grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool readNumber() {
    const unsigned char* start = p_;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return needMore();
      if (!isDigit(*p_)) return syntaxError(*p_, "in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;  // a leading zero ends the integer part: "01" is the number 0 and then a '1'
    } else {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return needMore();
      if (!isDigit(*p_)) return syntaxError(*p_, "after decimal point in numeric literal");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return needMore();
      if (!isDigit(*p_)) return syntaxError(*p_, "in exponent of numeric literal");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (!build_) return true;

    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    double d = 0;
    const auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      const std::string_view text(first, static_cast<std::size_t>(last - first));
      if (overflows(text)) {
        // Reported only after the rest of the value has been scanned; the first one wins.
        if (typeError_.empty()) {
          typeError_ = "cannot decode number ";
          typeError_ += text;
          typeError_ += " into a double";
        }
        d = 0;
      } else {
        d = *first == '-' ? -0.0 : 0.0;  // too small: rounds to zero
      }
    }
    *place() = Value(d);
    return true;
  }

  // At the first letter of `word`.
  bool readLiteral(std::string_view word, Value v) {
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return needMore();
      if (*p_ != static_cast<unsigned char>(word[i])) {
        std::string where = "in literal ";
        where += word;
        where += " (expecting '";
        where += word[i];
        where += "')";
        return syntaxError(*p_, where);
      }
    }
    if (build_) *place() = std::move(v);
    return true;
  }

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }

  bool skipSpaceOrNeedMore() {
    skipSpace();
    return p_ < end_ || needMore();
  }

  bool needMore() {
    return fail(streamError_.empty() ? std::string_view("unexpected EOF") : streamError_);
  }

  bool syntaxError(unsigned char c, std::string_view where) {
    error_ = "invalid character ";
    error_ += quoteChar(c);
    error_ += ' ';
    error_ += where;
    return false;
  }

  bool fail(std::string_view text) {
    error_.assign(text);
    return false;
  }

  const unsigned char* p_;
  const unsigned char* const end_;
  const std::string_view streamError_;
  const bool build_;
  Value* out_ = nullptr;
  detail::Scratch<Frame, Reader> scratch_;
  std::vector<Frame>& stack_ = scratch_.get();
  std::string key_;        // the member name read last, until its value is placed
  std::string typeError_;  // the first number too large for a double
  std::string error_;
};

}  // namespace

ReadResult readObject(std::string_view body, std::string_view streamError) {
  ReadResult result;
  std::size_t i = 0;
  while (i < body.size() && isSpace(static_cast<unsigned char>(body[i]))) ++i;
  const char first = i < body.size() ? body[i] : '\0';
  // Only an object is built; any other value is just checked, so that a syntax failure in it
  // still wins over the type mismatch.
  Reader reader(body, streamError, first == '{');
  Value v;
  if (!reader.read(&v)) {
    result.kind = ReadResult::Kind::Failure;
    result.error = std::move(reader.error());
    return result;
  }
  const char* found = nullptr;
  switch (first) {
    case '{':
      result.kind = ReadResult::Kind::Object;
      result.object = std::move(*v.asObject());
      return result;
    case 'n':
      result.kind = ReadResult::Kind::NoObject;
      return result;
    case '[':
      found = "array";
      break;
    case '"':
      found = "string";
      break;
    case 't':
    case 'f':
      found = "bool";
      break;
    default:
      found = "number";
      break;
  }
  result.kind = ReadResult::Kind::Failure;
  result.error = "cannot decode ";
  result.error += found;
  result.error += " into an object";
  return result;
}

bool readValue(std::string_view body, Value* out, std::string* error,
               std::string_view streamError) {
  Reader reader(body, streamError, true);
  Value v;
  if (!reader.read(&v)) {
    if (error != nullptr) *error = std::move(reader.error());
    return false;
  }
  *out = std::move(v);
  return true;
}

}  // namespace tarnwick::json
