#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json/scan.h"
#include "json/scratch.h"
#include "json/utf8.h"

namespace tarnwick::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that are written escaped.
struct EscapeTable {
  bool escape[128];
  constexpr EscapeTable() : escape() {
    for (int c = 0; c < 0x20; ++c) escape[c] = true;
    escape[static_cast<int>('"')] = true;
    escape[static_cast<int>('\\')] = true;
    // Escaped so that the text is safe to embed in HTML.
    escape[static_cast<int>('<')] = true;
    escape[static_cast<int>('>')] = true;
    escape[static_cast<int>('&')] = true;
  }
};
constexpr EscapeTable kEscape;

void appendString(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;  // start of the bytes not yet copied
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), p - run); };
  while (p < end) {
    p = detail::skipPlainWords<'"', '\\', '<', '>', '&'>(p, end);
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      if (!kEscape.escape[c]) {
        ++p;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:  // other controls, '<', '>', '&'
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      run = ++p;
      continue;
    }
    const std::size_t n = detail::utf8SequenceLength(p, end);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      run = ++p;
    } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript source.
      flush();
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      run = p += 3;
    } else {
      p += n;
    }
  }
  flush();
  out += '"';
}

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // The shortest round-trip digits come from the scientific form, "[-]D[.DDD]e(+|-)XX"; the
  // notation is then chosen here. (std::to_chars's fixed form would print the exact value of
  // a large integral double, such as 123456789012345677877 for 1.2345678901234568e20, where
  // the shortest form is 123456789012345680000.)
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string_view mantissa = sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  char digits[32];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  int exponent = 0;
  const char* expFirst = sci.data() + e + 1;
  if (*expFirst == '+') ++expFirst;
  std::from_chars(expFirst, sci.data() + sci.size(), exponent);

  if (negative) out += '-';
  const double a = std::fabs(d);
  if (a >= 1e-6 && a < 1e21) {
    if (exponent >= 0) {
      const auto intDigits = static_cast<std::size_t>(exponent) + 1;
      if (intDigits >= n) {
        out.append(digits, n);
        out.append(intDigits - n, '0');
      } else {
        out.append(digits, intDigits);
        out += '.';
        out.append(digits + intDigits, n - intDigits);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  char expBuf[8];
  const auto er = std::to_chars(expBuf, expBuf + sizeof expBuf, std::abs(exponent));
  out.append(expBuf, er.ptr);
}

template <class Int>
void appendInteger(std::string& out, Int i) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

void appendScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += *v.asBool() ? "true" : "false";
      break;
    case Value::Kind::Number:
      appendNumber(out, *v.asNumber());
      break;
    case Value::Kind::Integer:
      appendInteger(out, *v.asInteger());
      break;
    case Value::Kind::Unsigned:
      appendInteger(out, *v.asUnsigned());
      break;
    case Value::Kind::String:
      appendString(out, *v.asString());
      break;
    default:
      break;
  }
}

// Containers being written are kept on an explicit stack, each with its position.
struct Frame {
  const Array* array;  // else an object
  std::size_t index;
  const Object* object;
  Object::const_iterator member;
};

// Writes the opening bracket of a container, and the closing one too when it is empty;
// otherwise pushes it so that its elements or members follow.
void open(std::string& out, std::vector<Frame>& stack, const Array* a, const Object* o) {
  if (a != nullptr) {
    out += '[';
    if (a->empty()) {
      out += ']';
    } else {
      stack.push_back({a, 0, nullptr, {}});
    }
  } else {
    out += '{';
    if (o->empty()) {
      out += '}';
    } else {
      stack.push_back({nullptr, 0, o, o->begin()});
    }
  }
}

// Writes what the stack holds, until it is empty.
void drain(std::string& out, std::vector<Frame>& stack) {
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value* next;
    if (f.array != nullptr) {
      if (f.index == f.array->size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (f.index > 0) out += ',';
      next = &(*f.array)[f.index++];
    } else {
      if (f.member == f.object->end()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (f.member != f.object->begin()) out += ',';
      appendString(out, f.member->first);
      out += ':';
      next = &f.member->second;
      ++f.member;
    }
    // `f` may dangle from here on: open() can grow the stack.
    if (next->isArray() || next->isObject()) {
      open(out, stack, next->asArray(), next->asObject());
    } else {
      appendScalar(out, *next);
    }
  }
}

}  // namespace

void appendJSON(std::string& out, const Value& v) {
  if (!v.isArray() && !v.isObject()) {
    appendScalar(out, v);
    return;
  }
  detail::Scratch<Frame, struct AppendJSON> stack;
  open(out, stack.get(), v.asArray(), v.asObject());
  drain(out, stack.get());
}

void appendJSON(std::string& out, const Object& o) {
  detail::Scratch<Frame, struct AppendJSON> stack;
  open(out, stack.get(), nullptr, &o);
  drain(out, stack.get());
}

std::string toJSON(const Value& v) {
  std::string out;
  appendJSON(out, v);
  return out;
}

std::string toJSON(const Object& o) {
  std::string out;
  appendJSON(out, o);
  return out;
}

}  // namespace tarnwick::json
