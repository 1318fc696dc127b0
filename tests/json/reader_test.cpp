/*
 * Feeds JSON texts to readValue and readObject and checks the value, the kind of result and the
 * exact error text that come back. Most tests are tables: expectValues reads bodies that must
 * succeed and compares the value, while expectErrors reads bodies that must fail and compares the
 * message. The remaining tests call the readers directly, for depth, time, the bits of a zero and
 * the kinds that readObject tells apart. Both readers take an optional last argument, the error
 * text of a stream that broke off after the given bytes; without it the body counts as ended
 * normally.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "json/writer.h"

namespace tarnwick::json {
namespace {

using namespace std::string_literals;

// For readable failures: the value as JSON text.
std::string show(const Value& v) { return toJSON(v); }

// Bitwise equality of two doubles, so that -0 differs from 0.
bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct ValueCase {
  const char* name;
  std::string body;
  Value want;
};

// Runs readValue on every row until one fails to read. The ASSERT leaves this helper, not the test
// that called it, so the remaining rows of the table are skipped but statements after the call
// still run, as in the Numbers test. A wrong value is only an EXPECT and lets the next row go on.
void expectValues(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value got;
    std::string error;
    ASSERT_TRUE(readValue(c.body, &got, &error)) << error;
    EXPECT_EQ(got, c.want) << "got " << show(got) << ", want " << show(c.want);
  }
}

// One body that readValue must reject, with the complete message, so any rewording in the reader
// shows up here.
struct ErrorCase {
  const char* name;
  // A std::string, because a body may hold a zero byte. The NUL row passes "\0"s; as a plain
  // literal it would be cut at the zero, arrive as an empty body and be reported as "EOF" instead.
  std::string body;
  std::string error;
  // Left empty, the body is taken as ended normally. Rows with a fourth entry, as in the
  // StreamError test, hand that text to readValue as the failure of the stream.
  std::string streamError = "";
};

void expectErrors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a string and not as the default Value, which is null: a reader that reset its
    // output to null on failure would otherwise go unnoticed.
    Value got("untouched");
    std::string error;
    EXPECT_FALSE(readValue(c.body, &got, &error, c.streamError)) << show(got);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(got, Value("untouched")) << "a failed read must leave *out alone";
  }
}

TEST(Reader, EndOfBody) {
  // Two texts tell an absent value from a cut-off one. Blanks do not count as a start, so " \t\r\n
  // \n" still gives "EOF", but from the first byte of a value on, as in "  {  ", running out is
  // "unexpected EOF". That holds at every point inside tokens too: after a backslash, within the
  // hex digits of an escape, between the halves of a surrogate pair, or after a decimal point.
  expectErrors({
      {"empty body", "", "EOF"},
      {"only whitespace", " \t\r\n  \n", "EOF"},
      {"open object", "{", "unexpected EOF"},
      {"open object after blanks", "  {  ", "unexpected EOF"},
      {"after key", R"({"a")", "unexpected EOF"},
      {"inside key", R"({"a)", "unexpected EOF"},
      {"after colon", R"({"a":)", "unexpected EOF"},
      {"after member", R"({"a":1)", "unexpected EOF"},
      {"after comma", R"({"a":1,)", "unexpected EOF"},
      {"nested object", R"({"a":{"b":[1,2])", "unexpected EOF"},
      {"open array", "[", "unexpected EOF"},
      {"array element", "[1", "unexpected EOF"},
      {"array comma", "[1,", "unexpected EOF"},
      {"string", R"("abc)", "unexpected EOF"},
      {"string escape", R"("ab\)", "unexpected EOF"},
      {"unicode escape", R"("\u12)", "unexpected EOF"},
      {"surrogate pair cut", R"("\ud83d\ude)", "unexpected EOF"},
      {"invalid utf-8 at end", "\"a\xe2\x82", "unexpected EOF"},
      {"literal true", "tr", "unexpected EOF"},
      {"literal false", "fals", "unexpected EOF"},
      {"literal null", "nul", "unexpected EOF"},
      {"minus", "-", "unexpected EOF"},
      {"decimal point", "1.", "unexpected EOF"},
      {"exponent", "1e", "unexpected EOF"},
      {"exponent sign", "1e+", "unexpected EOF"},
      {"number in array", "[1.", "unexpected EOF"},
  });
}

// A top-level scalar ends at the byte after it or at the normal end of the body.
TEST(Reader, TopLevelScalarsEndAtEndOfBody) {
  // Nothing in "12" itself shows that the number is over, since another digit could follow. Here
  // the normal end settles it; the StreamError test has the same bodies "12" and "true" fail
  // because the end is not a normal one.
  expectValues({
      {"integer", "12", Value(12.0)},
      {"fraction", "  1.5", Value(1.5)},
      {"exponent", "2e3", Value(2000.0)},
      {"true", "true", Value(true)},
      {"false", "false", Value(false)},
      {"null", "null", Value()},
      {"string", R"("x")", Value("x")},
  });
}

// Each message names the first byte that cannot continue the text and what the reader was in the
// middle of. In "[01]" the number is over after the 0, so the 1 is reported as coming after an
// array element, not as part of a bad number. In `[true,fals]` the bracket is blamed, because the
// literal still wanted its 'e'.
TEST(Reader, SyntaxErrors) {
  expectErrors({
      {"bad first byte", "x", "invalid character 'x' looking for beginning of value"},
      {"vertical tab is no whitespace", "\v{}",
       "invalid character '\\v' looking for beginning of value"},
      {"form feed is no whitespace", "\f{}",
       "invalid character '\\f' looking for beginning of value"},
      {"plus sign", "+1", "invalid character '+' looking for beginning of value"},
      {"leading point", ".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "NaN", "invalid character 'N' looking for beginning of value"},
      {"Infinity", "-Infinity", "invalid character 'I' in numeric literal"},
      {"single quote", "'a'", "invalid character '\\'' looking for beginning of value"},
      {"backslash", "\\", "invalid character '\\\\' looking for beginning of value"},
      {"DEL", "\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"NUL", "\0"s, "invalid character '\\x00' looking for beginning of value"},
      {"bell", "\a", "invalid character '\\a' looking for beginning of value"},
      {"C1 control byte", "\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"no-break space byte", "\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"soft hyphen byte", "\xad", "invalid character '\\u00ad' looking for beginning of value"},
      {"high byte shown as Latin-1", "\xc3\xa9",
       "invalid character '\xc3\x83' looking for beginning of value"},
      {"byte order mark", "\xef\xbb\xbf{}",
       "invalid character '\xc3\xaf' looking for beginning of value"},
      {"object key not a string", "{x",
       "invalid character 'x' looking for beginning of object key string"},
      {"object key single-quoted", "{'a':1}",
       "invalid character '\\'' looking for beginning of object key string"},
      {"object trailing comma", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"missing comma in object", R"({"a":1 "b":2})",
       "invalid character '\"' after object key:value pair"},
      {"array close in object", R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"missing comma in array", "[1 2]", "invalid character '2' after array element"},
      {"colon in array", R"(["a":1])", "invalid character ':' after array element"},
      {"object close in array", "[1}", "invalid character '}' after array element"},
      {"leading zero in array", "[01]", "invalid character '1' after array element"},
      {"array trailing comma", "[1,]", "invalid character ']' looking for beginning of value"},
      {"array leading comma", "[,1]", "invalid character ',' looking for beginning of value"},
      {"line feed in string", "\"a\nb\"", "invalid character '\\n' in string literal"},
      {"tab in string", "\"a\tb\"", "invalid character '\\t' in string literal"},
      {"control byte in string", "\"\x01\"", "invalid character '\\x01' in string literal"},
      {"unit separator in string", "\"\x1f\"", "invalid character '\\x1f' in string literal"},
      {"bad escape", R"("\x")", "invalid character 'x' in string escape code"},
      {"escaped single quote", R"("\'")", "invalid character '\\'' in string escape code"},
      {"capital U escape", R"("\U0041")", "invalid character 'U' in string escape code"},
      {"bad hex digit", R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"short hex escape", R"("\u12")",
       "invalid character '\"' in \\u hexadecimal character escape"},
      {"bad hex in second surrogate", R"("\ud83d\udz00")",
       "invalid character 'z' in \\u hexadecimal character escape"},
      {"minus alone", "-x", "invalid character 'x' in numeric literal"},
      {"minus point", "-.5", "invalid character '.' in numeric literal"},
      {"point without digits", "1.x",
       "invalid character 'x' after decimal point in numeric literal"},
      {"point then exponent", "1.e5",
       "invalid character 'e' after decimal point in numeric literal"},
      {"exponent without digits", "1ex", "invalid character 'x' in exponent of numeric literal"},
      {"signed exponent without digits", "1e+x",
       "invalid character 'x' in exponent of numeric literal"},
      {"true 1", "tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"true 2", "trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"true 3", "[trux]", "invalid character 'x' in literal true (expecting 'e')"},
      {"false 1", "fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"false 2", "fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"false 3", "falx", "invalid character 'x' in literal false (expecting 's')"},
      {"false 4", "falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"null 1", "nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"null 2", "nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"null 3", "nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"capital True", "True", "invalid character 'T' looking for beginning of value"},
      {"nan is not null", "nan", "invalid character 'a' in literal null (expecting 'u')"},
      {"error deep inside", R"({"a":[1,{"b":[true,fals]}]})",
       "invalid character ']' in literal false (expecting 'e')"},
  });
}

// Only the first value is read; what follows it is never looked at.
TEST(Reader, IgnoresWhatFollowsTheFirstValue) {
  // Where a value ends decides what is left over. "1.5.3" gives 1.5 because a second point cannot
  // continue the number, and "01" gives 0 because no digit may follow a leading zero. Inside an
  // array the same leftovers are errors, since a comma or bracket must come next there.
  expectValues({
      {"object then garbage", "{\"a\":1}garbage\x01\xff", Value(Object{{"a", 1.0}})},
      {"object then closing brace", R"({"a":1}})", Value(Object{{"a", 1.0}})},
      {"object then object", R"({} {"b":1})", Value(Object{})},
      {"array then garbage", "[1]x", Value(Array{1.0})},
      {"number then letter", "1x", Value(1.0)},
      {"number then second point", "1.5.3", Value(1.5)},
      {"number then second exponent", "1e5e5", Value(100000.0)},
      {"leading zero ends the number", "01", Value(0.0)},
      {"negative leading zero", "-01", Value(-0.0)},
      {"literal then letters", "truex", Value(true)},
      {"null then letters", "nullx", Value()},
      {"string then string", R"("a""b")", Value("a")},
      {"whitespace around", " \r\n\t{\"a\" : [ 1 , 2 ] }\n", Value(Object{{"a", Array{1.0, 2.0}}})},
  });
}

// nested(2, '[', ']') gives "[[]]". The innermost container is empty, so depth is exactly the
// number of open containers at the middle. This works for arrays only beyond depth 1, because an
// object needs a key before an inner object.
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// nestedObjects(2) gives {"a":{"a":1}}. The innermost 1 is there because a key needs a value; as a
// scalar it adds no level, so the count matches that of nested.
std::string nestedObjects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// The limit is 10000 open containers: level 10000 is accepted and the bracket opening level 10001
// is refused. Arrays and objects are tried on both sides of it, and objects through readObject as
// well, so that the two entry points cannot drift apart.
TEST(Reader, DepthLimit) {
  Value v;
  std::string error;
  ASSERT_TRUE(readValue(nested(10000, '[', ']'), &v, &error)) << error;
  // Writing the value back must give the same text, which shows that no level was lost on the way.
  // It also takes the writer through the full permitted depth.
  EXPECT_EQ(toJSON(v), nested(10000, '[', ']'));

  EXPECT_FALSE(readValue(nested(10001, '[', ']'), &v, &error));
  EXPECT_EQ(error, "invalid character '[' exceeded max depth");

  ASSERT_TRUE(readValue(nestedObjects(10000), &v, &error)) << error;
  EXPECT_EQ(toJSON(v), nestedObjects(10000));
  EXPECT_TRUE(readObject(nestedObjects(10000)).kind == ReadResult::Kind::Object);

  EXPECT_FALSE(readValue(nestedObjects(10001), &v, &error));
  EXPECT_EQ(error, "invalid character '{' exceeded max depth");
  ReadResult r = readObject(nestedObjects(10001));
  EXPECT_TRUE(r.kind == ReadResult::Kind::Failure);
  EXPECT_EQ(r.error, "invalid character '{' exceeded max depth");

  // The failure is at the bracket that opens level 10001, before anything after it.
  EXPECT_FALSE(readValue(std::string(10000, '[') + "{x", &v, &error));
  // The x after the brace would be a failure of its own, "looking for beginning of object key
  // string". Getting the depth message shows that the check comes as the brace is met, before the
  // next byte is examined.
  EXPECT_EQ(error, "invalid character '{' exceeded max depth");
  // A syntax failure before that bracket comes first.
  EXPECT_FALSE(readValue(std::string(100, '[') + "x" + std::string(10000, '['), &v, &error));
  // The x stands at level 100. The 10001st level would be reached only among the brackets behind
  // it, so a reader that counted brackets ahead of parsing would give the wrong message.
  EXPECT_EQ(error, "invalid character 'x' looking for beginning of value");
  // Depth counts open containers, not brackets seen: siblings do not add up.
  std::string wide = "[" + nested(9999, '[', ']') + "," + nested(9999, '[', ']') + "]";
  // The outer array is one level and each sibling adds 9999, so the depth peaks at 10000 twice and
  // is within the limit, although the text opens 19999 arrays. Failing here would mean that
  // closing a container does not give its level back.
  EXPECT_TRUE(readValue(wide, &v, &error)) << error;
}

// Regression: a body of nothing but "[" must neither recurse nor build a huge value.
TEST(Reader, MillionOpenBracketsFailFast) {
  const std::string body(1'000'000, '[');
  // A steady clock, so that a change of the system time during the test cannot upset the
  // difference. The bound at the end covers all three reads together.
  const auto start = std::chrono::steady_clock::now();
  Value v;
  std::string error;
  EXPECT_FALSE(readValue(body, &v, &error));
  EXPECT_EQ(error, "invalid character '[' exceeded max depth");
  ReadResult r = readObject(body);
  EXPECT_TRUE(r.kind == ReadResult::Kind::Failure);
  // The body starts with an array, which readObject refuses anyway, yet the depth message is
  // expected: a failure in the text goes before the complaint about the kind of value.
  EXPECT_EQ(r.error, "invalid character '[' exceeded max depth");
  r = readObject("{\"a\":" + body);
  // The object takes level 1, so here the 10000th '[' is already the one that opens level 10001.
  EXPECT_EQ(r.error, "invalid character '[' exceeded max depth");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Reader, Strings) {
  expectValues({
      {"plain", R"("hello")", Value("hello")},
      {"empty", R"("")", Value("")},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")},
      {"escaped NUL", R"("a\u0000b")", Value("a\0b"s)},
      {"escaped latin", R"("\u00e9\u00E9")", Value("\xc3\xa9\xc3\xa9")},
      {"escaped euro", R"("\u20ac")", Value("\xe2\x82\xac")},
      {"escaped U+FFFF", R"("\uffff")", Value("\xef\xbf\xbf")},
      {"raw DEL", "\"\x7f\"", Value("\x7f")},
      {"raw non-ASCII", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       Value("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")},
      {"raw U+FFFD stays", "\"\xef\xbf\xbd\"", Value("\xef\xbf\xbd")},
      {"long string", "\"" + std::string(1000, 'x') + "\\n" + std::string(1000, 'y') + "\"",
       Value(std::string(1000, 'x') + "\n" + std::string(1000, 'y'))},
      {"escaped key", R"({"\u0041\n":1})", Value(Object{{"A\n", 1.0}})},
  });
}

// Plain bytes are skipped a word at a time: a byte that must be looked at is found wherever
// it falls in or across the words, and so is the closing quote.
TEST(Reader, SpecialBytesAtEveryPlace) {
  struct Special {
    std::string raw;
    std::string decoded;  // empty: the read fails with `error`
    std::string error = "";
  };
  const std::vector<Special> specials = {
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\n", "\n"},
      {"\\u0041", "A"},
      {"\x7f", "\x7f"},
      {"<&>", "<&>"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xff", "\xef\xbf\xbd"},
      {"\x01", "", "invalid character '\\x01' in string literal"},
      {"\x1f", "", "invalid character '\\x1f' in string literal"},
  };
  for (const auto& sp : specials) {
    // Starting after 0 to 17 letters puts the special bytes at every offset of two eight-byte
    // words and at the start of a third, so multi-byte ones also straddle a border.
    for (std::size_t before = 0; before <= 17; ++before) {
      // Sets the distance to the closing quote: directly after the special bytes, one further, and
      // just below, at and above eight.
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        SCOPED_TRACE(show(Value(sp.raw)) + " after " + std::to_string(before) + ", before " +
                     std::to_string(after));
        const std::string a(before, 'a'), z(after, 'z');
        // Bytes after the closing quote are there to be skipped over wrongly.
        const std::string body = "[\"" + a + sp.raw + z + "\",\"tail tail tail\"]";
        Value got;
        std::string error;
        if (sp.decoded.empty()) {
          EXPECT_FALSE(readValue(body, &got, &error));
          EXPECT_EQ(error, sp.error);
        } else {
          ASSERT_TRUE(readValue(body, &got, &error)) << error;
          // With two letters before, one after and raw 0xff, the first element must be "aa",
          // U+FFFD, "z". The second element must arrive whole too, which fails if the scan ran
          // beyond the first closing quote or stopped short of it.
          EXPECT_EQ(got, Value(Array{Value(a + sp.decoded + z), Value("tail tail tail")}));
        }
      }
    }
  }
}

TEST(Reader, InvalidUtf8BecomesReplacementPerByte) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  // The replacement is per byte, not per broken sequence: e2 82 without its third byte gives two
  // U+FFFD, and f4 90 80 80, which lies beyond U+10FFFF, gives four. After a bad byte, decoding
  // restarts at the very next one, so in c3 c3 a9 the first c3 is replaced and the other two still
  // form U+00E9. The read succeeds in every row.
  expectValues({
      {"lone 0xff", "\"a\xffz\"", Value("a" + r + "z")},
      {"stray continuation", "\"\x80\"", Value(r)},
      {"cut-off sequence", "\"\xe2\x82\"", Value(r + r)},
      {"cut-off sequence then ASCII", "\"\xe2\x82x\"", Value(r + r + "x")},
      {"lead byte then lead byte", "\"\xc3\xc3\xa9\"", Value(r + "\xc3\xa9")},
      {"overlong NUL", "\"\xc0\x80\"", Value(r + r)},
      {"overlong slash", "\"\xe0\x80\xaf\"", Value(r + r + r)},
      {"encoded surrogate", "\"\xed\xa0\x80\"", Value(r + r + r)},
      {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", Value(r + r + r + r)},
      {"F5 lead", "\"\xf5\x80\x80\x80\"", Value(r + r + r + r)},
      {"highest code point", "\"\xf4\x8f\xbf\xbf\"", Value("\xf4\x8f\xbf\xbf")},
      {"in a key", "{\"k\xff\":1}", Value(Object{{"k" + r, 1.0}})},
  });
}

TEST(Reader, Surrogates) {
  const std::string r = "\xef\xbf\xbd";
  expectValues({
      {"pair", R"("\ud83d\ude00")", Value("\xf0\x9f\x98\x80")},
      {"pair upper case", R"("\uD83D\uDE00")", Value("\xf0\x9f\x98\x80")},
      {"highest pair", R"("\udbff\udfff")", Value("\xf4\x8f\xbf\xbf")},
      {"lone high", R"("\ud83d")", Value(r)},
      {"lone low", R"("\ude00")", Value(r)},
      {"high then letter", R"("\ud83dx")", Value(r + "x")},
      {"high then other escape", R"("\ud83d\n")", Value(r + "\n")},
      {"high then BMP escape", R"("\ud83d\u0041")", Value(r + "A")},
      {"high high low", R"("\ud83d\ud83d\ude00")", Value(r + "\xf0\x9f\x98\x80")},
      {"low then high", R"("\ude00\ud83d")", Value(r + r)},
      {"high at end of string", R"(["\ud83d"])", Value(Array{r})},
  });
}

TEST(Reader, LaterDuplicateMemberWins) {
  // The later value replaces the earlier one whole, with no merging and whatever the two kinds
  // are: {"x":1} under "a" leaves no trace once [2] follows.
  expectValues({
      {"numbers", R"({"a":1,"a":2})", Value(Object{{"a", 2.0}})},
      {"object replaced by array", R"({"a":{"x":1},"b":0,"a":[2]})",
       Value(Object{{"a", Array{2.0}}, {"b", 0.0}})},
      {"array replaced by null", R"({"a":[[1]],"a":null})", Value(Object{{"a", Value()}})},
      {"nested", R"({"o":{"k":"x","k":"y"}})", Value(Object{{"o", Object{{"k", "y"}}}})},
      {"three times", R"({"a":1,"a":2,"a":3})", Value(Object{{"a", 3.0}})},
  });
  ReadResult r = readObject(R"({"a":1,"a":2})");
  ASSERT_TRUE(r.kind == ReadResult::Kind::Object);
  EXPECT_EQ(r.object.at("a"), Value(2.0));
}

TEST(Reader, Numbers) {
  // Results must be the nearest double, taking all digits into account. Above 2^53 doubles are 2
  // apart, so 9007199254740993 is a tie and goes to the even neighbour ...992, but a single 1 far
  // behind the point tips it to ...994. Mantissa and exponent must be weighed together: a 1 with
  // 800 zeros is too large by itself, yet with e-800 it is exactly 1.
  expectValues({
      {"zero", "0", Value(0.0)},
      {"one point zero", "1.0", Value(1.0)},
      {"negative", "-12.5", Value(-12.5)},
      {"capital exponent", "1E2", Value(100.0)},
      {"plus exponent", "1e+2", Value(100.0)},
      {"minus exponent", "1e-2", Value(0.01)},
      {"zero exponent", "0e0", Value(0.0)},
      {"zero with huge exponent", "0e99999999999999999999", Value(0.0)},
      {"point one", "0.1", Value(0.1)},
      {"large integer", "123456789012345678901234567890", Value(1.2345678901234568e29)},
      {"2^53 + 1 rounds to even", "9007199254740993", Value(9007199254740992.0)},
      {"just above the tie rounds up", "9007199254740993.00000000000000000000000001",
       Value(9007199254740994.0)},
      {"exact decimal of 0.1", "0.1000000000000000055511151231257827021181583404541015625",
       Value(0.1)},
      {"long mantissa", "1" + std::string(800, '0') + "e-800", Value(1.0)},
      {"long fraction", "0." + std::string(500, '0') + "1e501", Value(1.0)},
      {"largest double", "1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"smallest normal", "2.2250738585072014e-308", Value(2.2250738585072014e-308)},
      {"smallest subnormal", "4.9406564584124654e-324", Value(4.9406564584124654e-324)},
      {"underflow to zero", "1e-400", Value(0.0)},
      {"in array", "[1,-2,3.5e1]", Value(Array{1.0, -2.0, 35.0})},
  });

  // These need sameDouble, because 0.0 == -0.0 holds and a lost sign would pass a plain
  // comparison.
  Value v;
  std::string error;
  ASSERT_TRUE(readValue("-0", &v, &error));
  EXPECT_TRUE(sameDouble(*v.asNumber(), -0.0));
  ASSERT_TRUE(readValue("-1e-400", &v, &error));
  EXPECT_TRUE(sameDouble(*v.asNumber(), -0.0));
  // The smallest positive double is about 4.94e-324, and half of it about 2.47e-324. So 2e-324
  // rounds down to zero, while 3e-324 further below rounds up to that smallest double.
  ASSERT_TRUE(readValue("2e-324", &v, &error));
  EXPECT_TRUE(sameDouble(*v.asNumber(), 0.0));
  ASSERT_TRUE(readValue("3e-324", &v, &error));
  EXPECT_TRUE(sameDouble(*v.asNumber(), 4.9406564584124654e-324));
}

TEST(Reader, NumberTooLargeForADouble) {
  // Too large is an error, whereas too small just gives zero, as in the Numbers test. The message
  // quotes the number as written in the body. This failure has to be held back until the value has
  // been read to its end, because a syntax failure or a missing end further on takes precedence;
  // among several such numbers the first is kept, even if a later duplicate key discards its
  // value.
  expectErrors({
      {"1e400", "1e400", "cannot decode number 1e400 into a double"},
      {"negative", "-1e400", "cannot decode number -1e400 into a double"},
      {"just past the largest double", "1.7976931348623159e308",
       "cannot decode number 1.7976931348623159e308 into a double"},
      {"long integer", std::string(400, '9'),
       "cannot decode number " + std::string(400, '9') + " into a double"},
      {"huge exponent", "1e99999999999999999999",
       "cannot decode number 1e99999999999999999999 into a double"},
      {"inside an object", R"({"a":[1,2e400]})", "cannot decode number 2e400 into a double"},
      {"the first one is named", R"({"b":3e400,"a":2e400})",
       "cannot decode number 3e400 into a double"},
      {"even when replaced by a later duplicate", R"({"a":1e400,"a":1})",
       "cannot decode number 1e400 into a double"},
      {"a syntax failure after it wins", R"([1e400,x])",
       "invalid character 'x' looking for beginning of value"},
      {"an unexpected end after it wins", R"([1e400,)", "unexpected EOF"},
  });
  ReadResult r = readObject(R"({"a":1e400})");
  EXPECT_TRUE(r.kind == ReadResult::Kind::Failure);
  EXPECT_EQ(r.error, "cannot decode number 1e400 into a double");
}

TEST(Reader, ReadObjectKinds) {
  struct Case {
    const char* name;
    std::string body;
    ReadResult::Kind kind;
    std::string error;  // for failures
  };
  // The rows fix which failure wins in readObject. Broken text comes first: "[1,x]" reports the x.
  // Then comes the kind of value: "[1e400]" and "1e400" are refused as array and number, with no
  // word of the size. A number too large is reported only when the value is an object. A null is
  // no failure: it gives NoObject with an empty error.
  const Case cases[] = {
      {"object", R"({"a":"b"})", ReadResult::Kind::Object, ""},
      {"empty object", "{}", ReadResult::Kind::Object, ""},
      {"null", "null", ReadResult::Kind::NoObject, ""},
      {"null among blanks", " \n null \n", ReadResult::Kind::NoObject, ""},
      {"null then garbage", "null}", ReadResult::Kind::NoObject, ""},
      {"array", "[1,2]", ReadResult::Kind::Failure, "cannot decode array into an object"},
      {"empty array", "[]", ReadResult::Kind::Failure, "cannot decode array into an object"},
      {"string", R"("s")", ReadResult::Kind::Failure, "cannot decode string into an object"},
      {"number", "12", ReadResult::Kind::Failure, "cannot decode number into an object"},
      {"negative number", "-1", ReadResult::Kind::Failure, "cannot decode number into an object"},
      {"huge number", "1e400", ReadResult::Kind::Failure, "cannot decode number into an object"},
      {"true", "true", ReadResult::Kind::Failure, "cannot decode bool into an object"},
      {"false", "false", ReadResult::Kind::Failure, "cannot decode bool into an object"},
      {"array holding a huge number", "[1e400]", ReadResult::Kind::Failure,
       "cannot decode array into an object"},
      {"syntax failure in an array wins", "[1,x]", ReadResult::Kind::Failure,
       "invalid character 'x' looking for beginning of value"},
      {"syntax failure in a string wins", "\"a\x01\"", ReadResult::Kind::Failure,
       "invalid character '\\x01' in string literal"},
      {"unexpected end of an array wins", "[1,", ReadResult::Kind::Failure, "unexpected EOF"},
      {"empty", "", ReadResult::Kind::Failure, "EOF"},
      {"cut off", R"({"name":"a)", ReadResult::Kind::Failure, "unexpected EOF"},
      {"bad byte", "x", ReadResult::Kind::Failure,
       "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = readObject(c.body);
    // The cast is needed for printing, since a scoped enum has no stream output of its own.
    EXPECT_TRUE(r.kind == c.kind) << static_cast<int>(r.kind) << " " << r.error;
    EXPECT_EQ(r.error, c.error);
    // Callers must find no members unless the kind is Object, neither for null nor for an object
    // cut off halfway.
    if (r.kind != ReadResult::Kind::Object) {
      EXPECT_TRUE(r.object.empty());
    }
  }
  ReadResult r = readObject(R"({"name":"web","n":[1,true,null,{"x":"y"}]})");
  ASSERT_TRUE(r.kind == ReadResult::Kind::Object);
  EXPECT_EQ(Value(r.object),
            Value(Object{{"name", "web"}, {"n", Array{1.0, true, nullptr, Object{{"x", "y"}}}}}));
}

// The body stream failed after the given bytes: wherever more bytes are needed, its error
// text replaces "EOF" and "unexpected EOF".
TEST(Reader, StreamError) {
  // A scalar at the very end is not accepted here, not even the closed string "a", because the
  // reader asks for the byte after it and gets the stream's failure. For the same reason 1e400
  // gives no range message: more digits might have followed. A syntax failure within the bytes
  // that did arrive is still reported as such.
  expectErrors({
      {"nothing arrived", "", "stream reset", "stream reset"},
      {"only blanks arrived", "  \n", "stream reset", "stream reset"},
      {"cut inside object", R"({"a":)", "stream reset", "stream reset"},
      {"short body", R"({"name":"a)", "unexpected EOF", "unexpected EOF"},
      {"cut inside string", R"("abc)", "stream reset", "stream reset"},
      {"number at the end needs the next byte", "12", "stream reset", "stream reset"},
      {"literal at the end needs the next byte", "true", "stream reset", "stream reset"},
      {"null at the end needs the next byte", "null", "stream reset", "stream reset"},
      {"string at the end needs the next byte", R"("a")", "stream reset", "stream reset"},
      {"incomplete number", "1.", "stream reset", "stream reset"},
      {"syntax failure in what arrived wins", "{x",
       "invalid character 'x' looking for beginning of object key string", "stream reset"},
      {"huge number at the end", "1e400", "stream reset", "stream reset"},
  });
  struct Case {
    const char* name;
    std::string body;
    Value want;
  };
  // Here the value is known to be over before the bytes run out, so the stream's failure is not
  // reported. Objects and arrays end with their own closing bracket; a number or literal needs one
  // more byte, be it a blank or a comma.
  const Case complete[] = {
      {"object complete", R"({"a":1})", Value(Object{{"a", 1.0}})},
      {"object then blanks", "{}  ", Value(Object{})},
      {"array complete", "[1]", Value(Array{1.0})},
      {"number then blank", "12 ", Value(12.0)},
      {"literal then byte", "true,", Value(true)},
      {"object then garbage", R"({"a":1} trailing)", Value(Object{{"a", 1.0}})},
  };
  for (const auto& c : complete) {
    SCOPED_TRACE(c.name);
    Value got;
    std::string error;
    EXPECT_TRUE(readValue(c.body, &got, &error, "stream reset")) << error;
    EXPECT_EQ(got, c.want);
  }
  ReadResult r = readObject("", "unexpected EOF");
  EXPECT_EQ(r.error, "unexpected EOF");
  // The four letters alone do not settle it, but the blank in the next call does, and turns the
  // same null into NoObject.
  r = readObject("null", "stream reset");
  EXPECT_EQ(r.error, "stream reset");
  r = readObject("null ", "stream reset");
  EXPECT_TRUE(r.kind == ReadResult::Kind::NoObject);
  r = readObject("[1]", "stream reset");
  // The closing bracket completes the array without a further byte, so the complaint is about the
  // kind of value and not about the stream.
  EXPECT_EQ(r.error, "cannot decode array into an object");
  r = readObject(R"({"a":"b"})", "stream reset");
  EXPECT_TRUE(r.kind == ReadResult::Kind::Object);
}

}  // namespace
}  // namespace tarnwick::json
