// The snapshot's base64: every length and byte value round-trips, and anything but canonical
// padded text is refused. (Loading snapshots is tested against the binary, in
// tests/e2e/companion_test.cpp and snapshot_race_test.cpp, and on random stores in process, in
// tests/handlers/snapshot_property_test.cpp.)
#include "snapshot.h"

#include <gtest/gtest.h>

#include <string>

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
