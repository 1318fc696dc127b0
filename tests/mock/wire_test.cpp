// The request and reply helpers every handler shares: the exact bytes and headers of error and
// JSON replies, the name taken after a route prefix, and how a broken body stream reaches the
// JSON reader.
#include "mock/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/content_sniff.h"
#include "http/escape.h"
#include "http/message.h"
#include "http/router.h"
#include "json/value.h"

using namespace tarnwick;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Walks the raw field list and matches names without regard to case, so repeats and other
// spellings are counted too. A lookup with get() yields one value and could not show that a second
// field was left behind.
int countFields(const http::Headers& headers, std::string_view name) {
  int n = 0;
  for (const auto& f : headers.fields()) n += http::equalsIgnoreCase(f.first, name) ? 1 : 0;
  return n;
}

// Each framing header goes in twice under different spellings, so dropping only the first match,
// or only an exact spelling, leaves a count that is too high.
TEST(WriteErrorReply, ReplacesEarlierFramingAndTypeHeaders) {
  http::Reply reply;
  // A handler (or a layer before it) may have guessed a length and a type already; an error
  // reply must not go out with either, or the client would misread the text.
  reply.header().add("Content-Length", "123");
  reply.header().add("content-length", "7");
  reply.header().add("Content-Type", "application/json");
  reply.header().add("CONTENT-TYPE", "text/html");
  reply.header().add("X-Kept", "yes");

  writeErrorReply(reply, 404, "transaction not found");

  EXPECT_EQ(reply.status(), 404);
  EXPECT_EQ(reply.body(), "transaction not found\n");
  // The stale lengths are dropped and no new one is put in their place: the body here is 22 bytes
  // with its line feed, which neither 123 nor 7 would describe.
  EXPECT_EQ(countFields(reply.header(), "Content-Length"), 0);
  // The count has to be checked as well as the value below: get() could return the right type
  // while a second field still went out.
  EXPECT_EQ(countFields(reply.header(), "Content-Type"), 1);
  EXPECT_EQ(reply.header().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(countFields(reply.header(), "X-Content-Type-Options"), 1);
  EXPECT_EQ(reply.header().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.header().get("X-Kept"), "yes") << "other headers are not the helper's to drop";
}

// On a reply with no earlier headers the result depends on the two arguments alone: the status as
// given, and the text plus one line feed, so an empty text gives a body of one byte.
TEST(WriteErrorReply, StatusAndTextOnAFreshReply) {
  struct Case {
    const char* name;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"401", 401, "unauthorized"},
      {"405", 405, "method not allowed"},
      {"400 with reader text", 400,
       "bad body: invalid character 'x' looking for beginning of value"},
      {"507", 507, "insufficient storage"},
      {"empty text still ends in a line feed", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Reply reply;
    writeErrorReply(reply, c.status, c.text);
    EXPECT_EQ(reply.status(), c.status);
    EXPECT_EQ(reply.body(), c.text + "\n");
    // Compares the whole list, order included, so an extra header or a swapped pair fails here
    // even when both values are right.
    EXPECT_EQ(reply.header().fields(), (Fields{{"Content-Type", "text/plain; charset=utf-8"},
                                               {"X-Content-Type-Options", "nosniff"}}));
  }
}

// An object is written with its members in byte order whatever order they were given in, without
// spaces and with one closing line feed.
TEST(WriteJSONReply, SortedCompactTextAndNoTypeOfItsOwn) {
  struct Case {
    const char* name;
    json::Object value;
    std::string body;
  };
  // Byte order puts "B" (0x42) before "a" (0x61), and a name before any longer name that starts
  // with it. Whole doubles lose their fraction (1.0 becomes 1), while 1e21 is written with an
  // exponent. In the last row the string's length is passed explicitly because its first byte is
  // NUL; 0x00 and 0x1b come out escaped, but 0x7f is sent as it is.
  const std::vector<Case> cases = {
      {"empty object", {}, "{}\n"},
      {"members sorted as bytes, capitals first",
       {{"b", json::Value(1.0)}, {"a", json::Value(2.0)}, {"B", json::Value(3.0)}},
       "{\"B\":3,\"a\":2,\"b\":1}\n"},
      {"prefix name first",
       {{"keys", json::Value(true)}, {"key", json::Value(false)}},
       "{\"key\":false,\"keys\":true}\n"},
      {"nested values compact",
       {{"z", json::Value(json::Array{json::Value(nullptr), json::Value(0.5)})},
        {"o", json::Value(json::Object{{"y", json::Value("")}, {"x", json::Value(1e21)}})}},
       "{\"o\":{\"x\":1e+21,\"y\":\"\"},\"z\":[null,0.5]}\n"},
      {"markup escaped", {{"s", json::Value("<a&b>")}}, "{\"s\":\"\\u003ca\\u0026b\\u003e\"}\n"},
      {"control bytes escaped",
       {{"\x01%PDF-", json::Value(std::string("\x00\x1b\x7f", 3))}},
       "{\"\\u0001%PDF-\":\"\\u0000\\u001b\x7f\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Reply reply;
    writeJSONReply(reply, c.value);
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.body(), c.body);
    // The HTTP layer labels these by sniffing; a Content-Type set here would change what
    // clients see.
    EXPECT_TRUE(reply.header().fields().empty());
    // The layer trusts the mark instead of sniffing; it must say what sniffing would.
    EXPECT_TRUE(reply.markedPlainText());
    // Run on every body above, including the one that carries a raw 0x7f, so a change to the
    // escaping that made a body sniff as something else would show up here.
    EXPECT_EQ(http::sniffContentType(reply.body()), "text/plain; charset=utf-8");
    EXPECT_EQ(jsonReplyText(c.value), c.body) << "the text handlers prebuild must match";
  }
}

// The text is sent byte for byte, so the caller supplies the closing line feed; writeErrorReply,
// by contrast, appends its own.
TEST(WriteJSONText, SendsPrebuiltTextWithStatus200) {
  http::Reply reply;
  writeJSONText(reply, "{\"a\":1}\n");
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(reply.body(), "{\"a\":1}\n");
  EXPECT_TRUE(reply.header().fields().empty());
}

// The prefix is compared byte by byte and removed once, with no decoding: a "%2F" in the path
// stays three characters. A path outside the prefix comes back whole rather than empty, so an
// empty result means that the path was the prefix itself or was empty.
TEST(PathRemainder, NameAfterThePrefix) {
  struct Case {
    const char* name;
    std::string path;
    std::string prefix;
    std::string want;
  };
  // The closing slash is part of the prefix, which is why the same path without it counts as not
  // matching and is returned unchanged.
  const std::string cert = "/mgmt/tm/sys/crypto/cert/";
  const std::vector<Case> cases = {
      {"plain name", cert + "my cert", cert, "my cert"},
      {"empty remainder", cert, cert, ""},
      {"nested", cert + "a/b", cert, "a/b"},
      {"trailing slash kept", cert + "a/", cert, "a/"},
      {"decoded bytes used as they are", cert + "a\x01%2F\xff", cert, "a\x01%2F\xff"},
      {"prefix repeated is not stripped twice", cert + cert, cert, cert},
      {"not a prefix: path unchanged", "/mgmt/tm/sys/crypto/key/x", cert,
       "/mgmt/tm/sys/crypto/key/x"},
      {"shorter than the prefix: path unchanged", "/mgmt/tm/sys/crypto/cert", cert,
       "/mgmt/tm/sys/crypto/cert"},
      {"differs in case: path unchanged", "/MGMT/tm/sys/crypto/cert/x", cert,
       "/MGMT/tm/sys/crypto/cert/x"},
      {"empty path", "", cert, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pathRemainder(c.path, c.prefix), c.want);
  }
}

// Every name, whatever its bytes, has a path form that routes clean and decodes back to it.
TEST(PathName, DecodesBackToTheNameAndIsClean) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Letters, digits and "-._~" pass through and other bytes become upper-case "%XX". Dots are
  // escaped only when they are the whole name, since "." and ".." would be path segments with a
  // meaning of their own; in "../x" the escaped slash already keeps the name one segment. The
  // U+202E literal is split because the "e" after "\xae" would be read as another hex digit.
  const std::vector<Case> cases = {
      {"web.key", "web.key"},
      {"Az09-._~", "Az09-._~"},
      {"", ""},
      {"d/x.pem", "d%2Fx.pem"},
      {"a//b/", "a%2F%2Fb%2F"},
      {"bad\xff\xfename", "bad%FF%FEname"},
      {"\xe2\x80\xae"
       "exe.txt",
       "%E2%80%AEexe.txt"},
      {std::string("\0\x01\x7f %+?#&=;\\\"", 13), "%00%01%7F%20%25%2B%3F%23%26%3D%3B%5C%22"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"../x", "..%2Fx"},
  };
  const std::string prefix = "/admin/uploads/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string got = pathName(c.name);
    EXPECT_EQ(got, c.want);
    std::string decoded;
    ASSERT_TRUE(http::percentDecode(got, decoded));
    EXPECT_EQ(decoded, c.name);
    // The check needs the prefix in front, because a dot segment matters only inside a full path,
    // and it looks at the encoded form, where ".." appears as "%2E%2E".
    EXPECT_TRUE(http::isCleanPath(prefix + got));
  }
}

// The stream's error counts only if the reader runs out of input before the object is complete; it
// then takes the place of the reader's own end-of-input text.
TEST(ReadJSONBody, BodyStreamErrorReachesTheReader) {
  struct Case {
    const char* name;
    std::string body;
    std::string bodyError;
    json::ReadResult::Kind kind;
    std::string error;
  };
  using Kind = json::ReadResult::Kind;
  // An empty bodyError means the stream ended normally. An empty body then reports "EOF", but with
  // a failed stream it reports "read tcp: connection reset". A complete object is accepted
  // although the stream failed after it, and a literal null is a kind of its own with no error
  // text, distinct from a failure.
  const std::vector<Case> cases = {
      {"body cut short inside an object", "{\"name\":\"a", "unexpected EOF", Kind::Failure,
       "unexpected EOF"},
      {"stream failed before any byte", "", "read tcp: connection reset", Kind::Failure,
       "read tcp: connection reset"},
      {"stream failed after a complete object", "{\"name\":\"a\"}", "unexpected EOF", Kind::Object,
       ""},
      {"no stream error: empty body", "", "", Kind::Failure, "EOF"},
      {"no stream error: cut object", "{", "", Kind::Failure, "unexpected EOF"},
      {"literal null", "null", "", Kind::NoObject, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.body = c.body;
    request.bodyError = c.bodyError;
    json::ReadResult got = readJSONBody(request);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.error, c.error);
  }
}

// Reading skips leading blanks and stops at the closing brace, so the trailing words cause no
// error. When a name repeats, the later value wins: "a" ends as 2, not 1.
TEST(ReadJSONBody, ObjectMembersDecoded) {
  http::Request request;
  request.body = "  {\"a\":1,\"name\":\"x\",\"a\":2} trailing words";
  json::ReadResult got = readJSONBody(request);
  ASSERT_EQ(got.kind, json::ReadResult::Kind::Object) << got.error;
  EXPECT_EQ(got.object, (json::Object{{"a", json::Value(2.0)}, {"name", json::Value("x")}}));
}

}  // namespace
