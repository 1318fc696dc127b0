// The fields a reply goes out with, and the HTTP/1.x reply head we write ourselves, held
// byte for byte against what Boost.Beast's serializer writes for the same message.
#include "http/reply_wire.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <utility>
#include <vector>

using namespace tarnwick;

namespace {

namespace beasthttp = boost::beast::http;

// Gives the expected head: the reply's status and fields go into a Beast message with an empty
// body, and only the header part of its serialized form is collected.
std::string beastHead(const http::Reply& reply, int version, bool keepAlive) {
  beasthttp::response<beasthttp::empty_body> res;
  res.version(version);
  // The status goes in as a number, so a code that Beast has no name for, such as 599 in the cases
  // below, can be set too.
  res.result(static_cast<unsigned>(reply.status()));
  http::forEachReplyField(reply, [&res](std::string_view name, std::string_view value) {
    // insert adds a field beside one of the same name, where set would replace it; the two
    // Set-Cookie fields of one case depend on that.
    res.insert(http::canonicalHeaderName(name), value);
  });
  // Beast works out the Connection field from the version already set: HTTP/1.1 needs "close" to
  // end the connection, HTTP/1.0 needs "keep-alive" to hold it open. The version must therefore be
  // set first.
  res.keep_alive(keepAlive);
  beasthttp::response_serializer<beasthttp::empty_body> sr(res);
  std::string out;
  boost::system::error_code ec;
  // Split mode makes the serializer hand out the header apart from the body, so the loop can stop
  // at is_header_done.
  sr.split(true);
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      // Marks the bytes as written; without it next would offer the same buffers again and the
      // loop would not end.
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
    if (ec) break;
  }
  return out;
}

struct FieldsCase {
  const char* name;
  int status;
  std::vector<std::pair<std::string, std::string>> handlerFields;
  std::string body;
  std::vector<std::pair<std::string, std::string>> want;  // "DATE" stands for today's date
};

TEST(ReplyFields, AddWhatTheHandlerLeftOut) {
  const std::vector<FieldsCase> cases = {
      {"sniffed type, date and length added",
       200,
       {},
       "{}\n",
       {{"Date", "DATE"}, {"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "3"}}},
      {"no type for an empty body", 200, {}, "", {{"Date", "DATE"}, {"Content-Length", "0"}}},
      {"the handler's type and date are kept in place",
       401,
       {{"Date", "yesterday"}, {"content-type", "application/json"}},
       "x",
       {{"Date", "yesterday"}, {"content-type", "application/json"}, {"Content-Length", "1"}}},
      {"a handler's length is replaced by the body's, at the end",
       200,
       {{"Content-Length", "99"}, {"X-A", "1"}},
       "abc",
       {{"X-A", "1"},
        {"Date", "DATE"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", "3"}}},
      {"no body, no length, no type", 204, {{"Content-Length", "5"}}, "", {{"Date", "DATE"}}},
      {"304 neither", 304, {}, "", {{"Date", "DATE"}}},
      {"binary body sniffed",
       200,
       {},
       std::string("\x00\x01", 2),
       {{"Date", "DATE"}, {"Content-Type", "application/octet-stream"}, {"Content-Length", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Reply reply;
    for (const auto& [n, v] : c.handlerFields) reply.header().add(n, v);
    // The handler's fields are added before the status is written, the order in which a real
    // handler sets up a reply.
    reply.writeHeader(c.status);
    if (!c.body.empty()) reply.write(c.body);
    std::vector<std::pair<std::string, std::string>> got;
    http::forEachReplyField(reply, [&](std::string_view n, std::string_view v) {
      // The current date becomes a fixed marker so the table can name it; a handler's own value
      // such as "yesterday" passes through unchanged.
      got.emplace_back(n, v == http::httpDate() ? "DATE" : std::string(v));
    });
    // Vectors compare in order and with exact spelling, so this also holds the place of each field
    // and the handler's lower-case "content-type".
    EXPECT_EQ(got, c.want);
  }
}

TEST(ReplyFields, PlainTextMarkSparesTheSniffingUntilTheNextWrite) {
  auto typeOf = [](const http::Reply& reply) {
    std::string type;
    http::forEachReplyField(reply, [&](std::string_view n, std::string_view v) {
      // An exact compare is enough here: no handler field is set, so the type seen is the one
      // added in this spelling.
      if (n == "Content-Type") type = v;
    });
    return type;
  };
  http::Reply reply;
  reply.write("%PDF-");  // sniffs as a PDF
  EXPECT_EQ(typeOf(reply), "application/pdf");
  reply.markPlainText();
  EXPECT_EQ(typeOf(reply), "text/plain; charset=utf-8");
  reply.write(std::string("\x00"));
  // A write takes the mark away. The body still begins with "%PDF-", so sniffing gives the PDF
  // type again.
  EXPECT_FALSE(reply.markedPlainText());
  EXPECT_EQ(typeOf(reply), "application/pdf");
}

// Each case runs for both versions, with and without keep-alive, because the Connection field
// depends on the two together.
TEST(Http1Head, MatchesBeastByteForByte) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Case> cases = {
      {"plain ok", 200, {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "2"}}},
      {"names made canonical",
       401,
       {{"x-content-type-options", "nosniff"}, {"CONTENT-length", "13"}}},
      {"redirect", 301, {{"Location", "/mgmt/tm/transaction"}, {"Content-Length", "0"}}},
      {"no fields", 204, {}},
      {"appliance's storage error", 507, {{"Content-Length", "21"}}},
      {"a code with no reason phrase", 599, {{"Content-Length", "0"}}},
      {"repeated field kept twice", 200, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}},
  };
  for (const auto& c : cases) {
    http::Reply reply;
    for (const auto& [n, v] : c.fields) reply.header().add(n, v);
    reply.writeHeader(c.status);
    for (int version : {10, 11}) {
      for (bool keepAlive : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + " HTTP/" + (version == 11 ? "1.1" : "1.0") +
                     (keepAlive ? " keep-alive" : " close"));
        std::string ours;
        // The head is appended to the string, so each combination starts with an empty one.
        http::appendHttp1Head(ours, reply, version, keepAlive);
        EXPECT_EQ(ours, beastHead(reply, version, keepAlive));
      }
    }
  }
}

}  // namespace
