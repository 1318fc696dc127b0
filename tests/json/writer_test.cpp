/*
 * Checks the JSON writer by comparing the exact text it gives for values and by reading that text
 * back. Tables of values and wanted texts go through one helper that calls toJSON; other tests
 * append to a string that already has content, build values 10000 deep, or pass the text to
 * readValue and compare the result. The wanted texts fix the output form: members sorted by bytes,
 * no blanks, the shortest digits for a number, and escapes for markup characters and controls.
 */
#include "json/writer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/reader.h"

namespace tarnwick::json {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  Value value;
  std::string want;
};

// Uses EXPECT rather than ASSERT, so one wrong text does not hide the cases after it; the trace
// adds the case's name to the failure.
void expectTexts(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toJSON(c.value), c.want);
  }
}

TEST(Writer, Literals) {
  expectTexts({
      {"null", Value(), "null"},
      {"nullptr", Value(nullptr), "null"},
      {"true", Value(true), "true"},
      {"false", Value(false), "false"},
  });
}

// The form switches at two magnitudes: from 1e-6 up to but not including 1e21 a number is written
// plain, outside that range with an exponent. So 999999999999999900000 stays plain and 1e21
// becomes 1e+21. The digits are the fewest that read back as the same double, which is why the
// smallest subnormal comes out as 5e-324, and the sign of -0.0 is kept.
TEST(Writer, Doubles) {
  const double inf = std::numeric_limits<double>::infinity();
  expectTexts({
      {"one", Value(1.0), "1"},
      {"half", Value(0.5), "0.5"},
      {"hundred", Value(100.0), "100"},
      {"zero", Value(0.0), "0"},
      {"negative zero", Value(-0.0), "-0"},
      {"negative", Value(-1.5), "-1.5"},
      {"point one", Value(0.1), "0.1"},
      {"a third", Value(1.0 / 3), "0.3333333333333333"},
      {"decimals", Value(123.456), "123.456"},
      {"2^53", Value(9007199254740992.0), "9007199254740992"},
      {"1e20", Value(1e20), "100000000000000000000"},
      {"largest plain", Value(999999999999999900000.0), "999999999999999900000"},
      {"shortest digits, then zeros", Value(1.2345678901234568e20), "123456789012345680000"},
      {"1e21", Value(1e21), "1e+21"},
      {"-1e21", Value(-1e21), "-1e+21"},
      {"1.5e300", Value(1.5e300), "1.5e+300"},
      {"largest double", Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {"0.000001", Value(0.000001), "0.000001"},
      {"0.00001", Value(0.00001), "0.00001"},
      {"just above 1e-6", Value(1.234e-6), "0.000001234"},
      {"just below 1e-6", Value(9.99e-7), "9.99e-7"},
      {"1e-7", Value(0.0000001), "1e-7"},
      {"1.5e-7", Value(0.00000015), "1.5e-7"},
      {"-1e-7", Value(-1e-7), "-1e-7"},
      {"two-digit exponent", Value(1e-10), "1e-10"},
      {"three-digit exponent", Value(1e-100), "1e-100"},
      {"smallest subnormal", Value(4.9406564584124654e-324), "5e-324"},
      {"infinity is written as null", Value(inf), "null"},
      {"NaN is written as null", Value(std::nan("")), "null"},
  });
}

// Integers must not pass through a double: 9007199254740993 is 2^53 + 1, which a double cannot
// hold, so it would come out as 9007199254740992.
TEST(Writer, Integers) {
  expectTexts({
      {"zero", Value(0), "0"},
      {"positive", Value(42), "42"},
      {"negative", Value(-7), "-7"},
      {"int64 max", Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {"int64 min", Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"beyond a double's precision", Value(std::int64_t{9007199254740993}), "9007199254740993"},
      {"uint64 max", Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"uint64 0", Value(std::uint64_t{0}), "0"},
  });
}

// Invalid UTF-8 is replaced byte by byte: the cut-off E2 82 before an x gives two replacement
// characters, and the four bytes of a value above U+10FFFF give four. The NUL case needs the s
// suffix, since a plain literal would end at its zero byte.
TEST(Writer, Strings) {
  expectTexts({
      {"plain", Value("hello"), R"("hello")"},
      {"empty", Value(""), R"("")"},
      {"quote", Value("a\"b"), R"("a\"b")"},
      {"backslash", Value("a\\b"), R"("a\\b")"},
      {"short escapes", Value("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {"NUL", Value("\0"s), R"("\u0000")"},
      {"escape char", Value("\x1b"), R"("\u001b")"},
      {"other controls", Value("\x01\x0b\x1f"), R"("\u0001\u000b\u001f")"},
      {"html characters", Value("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {"slash as is", Value("a/b"), R"("a/b")"},
      {"DEL as is", Value("\x7f"), "\"\x7f\""},
      {"non-ASCII as is", Value("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"U+FFFD as is", Value("\xef\xbf\xbd"), "\"\xef\xbf\xbd\""},
      {"line separators", Value("a\xe2\x80\xa8z\xe2\x80\xa9"), R"("a\u2028z\u2029")"},
      {"U+2027 as is", Value("\xe2\x80\xa7"), "\"\xe2\x80\xa7\""},
      {"invalid byte", Value("a\xffz"), R"("a\ufffdz")"},
      {"cut-off sequence at end", Value("a\xc3"), R"("a\ufffd")"},
      {"cut-off three-byte sequence", Value("\xe2\x82x"), R"("\ufffd\ufffdx")"},
      {"stray continuation", Value("\x80"), R"("\ufffd")"},
      {"overlong", Value("\xc0\xaf"), R"("\ufffd\ufffd")"},
      {"encoded surrogate", Value("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", Value("\xf4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"mixed", Value("x<\n\xff\xe2\x80\xa8\"/"), R"("x\u003c\n\ufffd\u2028\"/")"},
  });
}

// Plain bytes are skipped a word at a time: a byte that must be looked at is found wherever
// it falls in or across the words, and so is the end of the string.
TEST(Writer, SpecialBytesAtEveryPlace) {
  const std::vector<std::pair<std::string, std::string>> specials = {
      {"\"", "\\\""},           {"\\", "\\\\"},      {"<", "\\u003c"},
      {">", "\\u003e"},         {"&", "\\u0026"},    {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},      {"\n", "\\n"},       {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"}, {"\xe2\x80\xa8", "\\u2028"},
      {"\0"s, "\\u0000"},
  };
  for (const auto& [raw, escaped] : specials) {
    // Up to 17 bytes in front put the special byte at each of the eight offsets of an eight-byte
    // word, in the first two words and just past them; the bytes behind it end the string within a
    // word, at its edge or beyond it.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        SCOPED_TRACE(escaped + " after " + std::to_string(before) + ", before " +
                     std::to_string(after));
        const std::string a(before, 'a'), z(after, 'z');
        EXPECT_EQ(toJSON(Value(a + raw + z)), "\"" + a + escaped + z + "\"");
      }
    }
  }
}

TEST(Writer, Arrays) {
  expectTexts({
      {"empty", Value(Array{}), "[]"},
      {"scalars", Value(Array{1.0, "a", nullptr, true, 2}), R"([1,"a",null,true,2])"},
      {"nested", Value(Array{Array{}, Array{Array{1.0}}, Object{}}), "[[],[[1]],{}]"},
  });
}

// Names compare as unsigned bytes: B (0x42) comes before a (0x61), and 0xC3 comes after ~ (0x7E),
// where a signed comparison would put it first. A name that is a prefix of another precedes it.
TEST(Writer, ObjectsSortMembersByBytes) {
  expectTexts({
      {"empty", Value(Object{}), "{}"},
      {"capitals first", Value(Object{{"b", 1.0}, {"a", 2.0}, {"B", 3.0}}),
       R"({"B":3,"a":2,"b":1})"},
      {"prefix first", Value(Object{{"keys", 1.0}, {"key", 2.0}}), R"({"key":2,"keys":1})"},
      {"non-ASCII after ASCII", Value(Object{{"\xc3\xa9", 1.0}, {"z", 2.0}, {"~", 3.0}}),
       "{\"z\":2,\"~\":3,\"\xc3\xa9\":1}"},
      {"empty name first", Value(Object{{"a", 1.0}, {"", 2.0}}), R"({"":2,"a":1})"},
      {"names escaped", Value(Object{{"<&>", "\n"}}), R"({"\u003c\u0026\u003e":"\n"})"},
      {"nested sorted",
       Value(Object{{"z", Object{{"y", 1.0}, {"x", Array{Object{{"b", 1.0}, {"a", 2.0}}}}}}}),
       R"({"z":{"x":[{"a":2,"b":1}],"y":1}})"},
  });
}

TEST(Writer, AppendsWithoutLineFeed) {
  std::string out = "prefix:";
  appendJSON(out, Value(Object{{"a", Array{1.0}}}));
  EXPECT_EQ(out, R"(prefix:{"a":[1]})");
}

TEST(Writer, ObjectOverloadsWriteTheSameText) {
  const Object objects[] = {
      Object{},
      Object{{"b", Array{1.0, Object{{"y", "<"}, {"x", nullptr}}}}, {"a", 2}},
  };
  for (const Object& o : objects) {
    const std::string want = toJSON(Value(o));
    EXPECT_EQ(toJSON(o), want);
    std::string out = "x";
    appendJSON(out, o);
    EXPECT_EQ(out, "x" + want);
  }
}

// Runs `fn` on a thread with the given stack size (0: the default, 8 MiB on Linux).
void runOnThread(std::size_t stackSize, const std::function<void()>& fn) {
  // fn is passed to the thread by address, which works because the thread is joined before this
  // returns. A failed ASSERT leaves this helper alone and not the calling test.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  if (stackSize != 0) {
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stackSize), 0);
  }
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// These wrap without copying (an initializer list would copy the whole inner value).
Value deepArrays(int depth) {
  // Depth 1 is the empty array itself, so the loop wraps depth - 1 times: depth 3 gives [[[]]]. In
  // each round v is moved from and then assigned again before its next use.
  Value v(Array{});
  for (int i = 1; i < depth; ++i) {
    Array a;
    a.push_back(std::move(v));
    v = Value(std::move(a));
  }
  return v;
}

Value deepObjects(int depth) {
  Value v(Object{});
  for (int i = 1; i < depth; ++i) {
    Object o;
    o.emplace("k", std::move(v));
    v = Value(std::move(o));
  }
  return v;
}

// Regression: writing and destroying a value 10000 deep must not recurse, even on a thread
// whose stack is far smaller than recursion would need.
TEST(Writer, DeepValuesOnAThread) {
  // 256 KiB over 10000 levels leaves about 26 bytes a level, less than a stack frame takes; 8 MiB
  // leaves about 840.
  for (std::size_t stack : {std::size_t{0}, std::size_t{256 * 1024}}) {
    SCOPED_TRACE(stack);
    std::string arrays, objects;
    runOnThread(stack, [&] {
      // Both values are local to the lambda, so they are also destroyed on the small stack. The
      // comparisons wait until the thread is joined.
      Value a = deepArrays(10000);
      arrays = toJSON(a);
      Value o = deepObjects(10000);
      objects = toJSON(o);
    });
    EXPECT_EQ(arrays, std::string(10000, '[') + std::string(10000, ']'));
    std::string want;
    // Depth 10000 means 9999 wrapping objects around an innermost {}, hence 9999 openings, one {}
    // and 9999 closing braces.
    for (int i = 1; i < 10000; ++i) want += R"({"k":)";
    want += "{}" + std::string(9999, '}');
    EXPECT_EQ(objects, want);
  }
}

// Writing and reading back gives an equal value.
TEST(Writer, RoundTrip) {
  const Value values[] = {
      Value(Object{}),
      Value(
          Object{{"name", "web-cert"},
                 {"list", Array{1.0, -0.5, 1e21, 1e-7, 123456789.125, true, false, nullptr}},
                 {"nested", Object{{"<>&", "\x01\x1f\"\\/\b\f\n\r\t\x7f"},
                                   {"unicode", "\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80"},
                                   {"", Array{Array{}, Object{}}}}}}),
      Value(Array{0.1, 0.2, 0.30000000000000004, 5e-324, 1.7976931348623157e308, -2.5e-300}),
      Value("just a string"),
  };
  for (const Value& v : values) {
    const std::string text = toJSON(v);
    SCOPED_TRACE(text);
    Value back;
    std::string error;
    ASSERT_TRUE(readValue(text, &back, &error)) << error;
    EXPECT_EQ(back, v);
    // Equal values could still hide a change of form, so the text of the value read back is
    // compared as well.
    EXPECT_EQ(toJSON(back), text);
  }

  // Bodies in reader form come back in writer form, which reads back to the same value.
  const std::string bodies[] = {
      R"( { "b" : [ 1.0 , 2E3 , -0 ] , "a" : "\u00e9\ud83d\ude00\u003c" } )",
      "{\"bad\":\"\xff\\ud800\"}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Value first, second;
    std::string error;
    ASSERT_TRUE(readValue(body, &first, &error)) << error;
    ASSERT_TRUE(readValue(toJSON(first), &second, &error)) << error;
    EXPECT_EQ(first, second);
  }
  Value v;
  std::string error;
  ASSERT_TRUE(readValue(bodies[0], &v, &error));
  // Shows the change of form: members sorted, 1.0 as 1, 2E3 as 2000, the surrogate pair as one
  // four-byte character, and < escaped again after it was decoded.
  EXPECT_EQ(toJSON(v), "{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\\u003c\",\"b\":[1,2000,-0]}");
  ASSERT_TRUE(readValue(bodies[1], &v, &error));
  EXPECT_EQ(toJSON(v), "{\"bad\":\"\xef\xbf\xbd\xef\xbf\xbd\"}");
}

// Every finite double survives writing and reading bit for bit.
TEST(Writer, RandomDoublesRoundTrip) {
  std::mt19937_64 rng(20261220);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = rng();
    // Clearing the eleven exponent bits while keeping sign and fraction gives a subnormal, or a
    // zero if the fraction is zero too.
    if (i % 4 == 0) bits &= 0x800FFFFFFFFFFFFFull;  // subnormals
    // Here the exponent field is 1000 + i % 100, which for i % 4 == 1 runs from 1001 to 1097, so
    // the magnitudes lie between about 2^-22 and 2^75. That spans both switches between plain and
    // exponent form, which uniformly random bits would seldom come near.
    if (i % 4 == 1)
      bits = (bits & 0x800FFFFFFFFFFFFFull) | (static_cast<std::uint64_t>(1000 + i % 100) << 52);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits with an all-ones exponent are infinity or NaN, which are written as null and
    // cannot come back.
    if (!std::isfinite(d)) continue;
    const std::string text = toJSON(Value(d));
    Value back;
    std::string error;
    ASSERT_TRUE(readValue(text, &back, &error)) << text << ": " << error;
    ASSERT_TRUE(back.isNumber()) << text;
    const double got = *back.asNumber();
    // Compares bytes, since == would take -0 and 0 as equal.
    ASSERT_EQ(std::memcmp(&got, &d, sizeof d), 0) << text;
  }
}

}  // namespace
}  // namespace tarnwick::json
