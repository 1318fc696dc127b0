// The snapshot's base64: every length and byte value round-trips, and anything but canonical
// padded text is refused. (Loading snapshots is tested against the binary, in
// tests/e2e/companion_test.cpp and snapshot_race_test.cpp, and on random stores in process, in
// tests/handlers/snapshot_property_test.cpp.)
#include "companion/snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace tarnwick;

namespace {

TEST(Base64, EveryLengthAndByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::string bytes = all.substr(all.size() - n);
    const std::string text = base64Encode(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    std::string back = "left over";
    ASSERT_TRUE(base64Decode(text, &back)) << text;
    EXPECT_EQ(back, bytes);
  }
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, OnlyCanonicalPaddedTextDecodes) {
  const char* refused[] = {
      "a",          // not a multiple of four
      "aGVsbG8",    // padding left out
      "aGVs bG8=",  // whitespace
      "aGVsbG8=\n",
      "a=b=",  // "=" before the end
      "aGVs=G8=",   "====",
      "YR==",  // bits past the last byte set
      "YWF=",
      "aGVsbG-_",  // the URL alphabet
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    std::string out = "unchanged";
    EXPECT_FALSE(base64Decode(text, &out));
    EXPECT_EQ(out, "unchanged");
  }
}

}  // namespace

namespace {

// The counters are read again from their own text, walking the top level as the reader does:
// a member of the same name nested deeper, or inside a string, is not theirs; the last of two
// is, whatever whitespace and escapes its name or the text around it has.
TEST(SnapshotLoad, CountersAreReadFromTheirOwnMember) {
  struct Case {
    const char* text;
    std::uint64_t counter;
  };
  const Case cases[] = {
      {R"({"txnCounter":7})", 7},
      {" \t\r\n{ \"txnCounter\" \n: 18446744073709551615 \t}\n", 18446744073709551615u},
      {R"({"profiles":{"p":{"txnCounter":-1,"s":"\"txnCounter\":9"}},"txnCounter":3})", 3},
      {R"({"certs":{"a\"b":{"name":"a\"b","l":[{"txnCounter":[]}]}},"txnCounter":4})", 4},
      {R"({"txnCounter":1,"txn\u0043ounter":9007199254740993})", 9007199254740993u},
      {R"({"txnCounter":0} trailing text is never read)", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto s = newState(Settings{"token", "", ""});
    SnapshotError error;
    ASSERT_TRUE(loadSnapshot(*s, k.text, &error)) << error.text;
    EXPECT_EQ(s->txnCounter.load(), k.counter);
  }
}

}  // namespace
