// The access log's line for one request: its fields, and that nothing a client sent can break
// the line, split a field or carry a secret into it.
#include "app/access_log.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace tarnwick;

namespace {

// Fixed figures apart from the status, so that a test can compare the finished line byte for byte.
http::Served served(int status) {
  http::Served s;
  s.listener = "http";
  s.version = 11;
  s.status = status;
  s.requestBodyBytes = 3;
  s.replyBodyBytes = 40;
  // Milliseconds since the epoch: 1798000000123 is shown as 2026-12-23T04:26:40.123Z, in UTC with
  // the fraction kept.
  s.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798000000123));
  s.duration = std::chrono::microseconds(1234);
  return s;
}

http::Request request(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // The headers and the body are there to be missed: the whole-line comparison below fails if the
  // log prints either.
  r.headers.add("X-Tarn-Auth-Token", "the-token");
  r.headers.add("X-Other", "a header value");
  r.body = "a body";
  return r;
}

TEST(AccessLog, ALineHoldsTheRequestsFieldsAndNoHeaderOrBody) {
  AccessLog log({"the-token", "", "pw"});
  http::Served s = served(201);
  s.rule = 7;
  EXPECT_EQ(log.line(request("POST", "/mgmt/tm/transaction"), s),
            "access time=2026-12-23T04:26:40.123Z listener=http proto=HTTP/1.1 method=POST "
            "target=/mgmt/tm/transaction status=201 in=3 out=40 ms=1.234 fault=7");
}

TEST(AccessLog, TargetsAreEscapedRedactedAndCut) {
  AccessLog log({"the-token", "admin", "pw"});
  struct Case {
    const char* name;
    // Not a C string, because the first case holds a NUL byte; its length of 8 is passed for the
    // same reason.
    std::string target;
    std::string shown;  // between "target=" and " status="
  };
  // Redaction comes before the cut, which counts bytes as shown: 2037 + 3 for "?t=" + 10 for
  // "(redacted)" makes 2050, so 2048 stay and cut=2 follows.
  const Case cases[] = {
      {"line breaks and controls", std::string("/a\r\nb\0\x1f\x7f", 8),
       "/a\\x0d\\x0ab\\x00\\x1f\\x7f"},
      {"space, backslash, high bytes", "/a b\\c\xc3\xa9", "/a\\x20b\\x5cc\\xc3\\xa9"},
      {"every secret, each time", "/x?t=the-token&u=admin&p=pw&again=the-token",
       "/x?t=(redacted)&u=(redacted)&p=(redacted)&again=(redacted)"},
      {"a secret that the cut would split", std::string(2037, 'a') + "?t=the-token",
       std::string(2037, 'a') + "?t=(redacte cut=2"},
      {"a secret's letters in the path", "/profile/admin-web?name=admin-web",
       "/profile/admin-web?name=admin-web"},
      {"an encoded secret", "/login?password=p%77&x=%61dmin",
       "/login?password=(redacted)&x=(redacted)"},
      {"long", std::string(3000, 'b'), std::string(2048, 'b') + " cut=952"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = log.line(request("GET", c.target), served(200));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // 8 is the length of " target=".
    std::size_t from = line.find(" target=") + 8;
    // The first " status=" must be the field itself, since a space in a target is written as \x20.
    EXPECT_EQ(line.substr(from, line.find(" status=") - from), c.shown);
  }
  // A method is escaped as a target is, and shortened to 64 bytes.
  std::string line = log.line(request(std::string(100, 'M') + "\n", "/"), served(405));
  // " target=" follows the 64th letter directly, so a shortened method carries no cut mark, unlike
  // a target.
  EXPECT_NE(line.find(" method=" + std::string(64, 'M') + " target=/ "), std::string::npos);
  EXPECT_NE(
      log.line(request("G T\n", "/"), served(0)).find(" method=G\\x20T\\x0a target=/ status=0 "),
      std::string::npos);
}

}  // namespace
