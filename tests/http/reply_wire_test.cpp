// The HTTP/1.x reply head we write ourselves, held against what Boost.Beast's serializer writes
// for the same message: clients saw Beast's bytes before, and must keep seeing them.
#include "http/reply_wire.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace beasthttp = boost::beast::http;

std::string beastHead(const http::Reply& reply, int version, bool keepAlive) {
  beasthttp::response<beasthttp::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(reply.status()));
  for (const auto& [name, value] : reply.header().fields()) {
    res.insert(http::canonicalHeaderName(name), value);
  }
  res.keep_alive(keepAlive);
  beasthttp::response_serializer<beasthttp::empty_body> sr(res);
  std::string out;
  boost::system::error_code ec;
  sr.split(true);
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
    if (ec) break;
  }
  return out;
}

TEST(Http1Head, MatchesBeastByteForByte) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Case> cases = {
      {"plain ok", 200, {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "2"}}},
      {"names made canonical", 401, {{"x-content-type-options", "nosniff"}, {"CONTENT-length", "13"}}},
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
        http::appendHttp1Head(ours, reply, version, keepAlive);
        EXPECT_EQ(ours, beastHead(reply, version, keepAlive));
      }
    }
  }
}

}  // namespace
