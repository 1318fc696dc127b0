// What `tarnwick probe` makes of a URL and of an --http-addr value; the refusals and the
// probe itself run against the real binary in tests/e2e/probe_test.cpp.
#include "app/probe.h"

#include <gtest/gtest.h>

using namespace tarnwick;

namespace {

TEST(ProbeUrl, ReadsHostPortAndPath) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1", "8080", "127.0.0.1:8080", "/healthz"},
      {"HTTP://tarnwick:8080/", "tarnwick", "8080", "tarnwick:8080", "/healthz"},
      {"http://tarnwick", "tarnwick", "80", "tarnwick", "/healthz"},
      {"http://[::1]:9000", "::1", "9000", "[::1]:9000", "/healthz"},
      {"http://[::1]", "::1", "80", "[::1]", "/healthz"},
      {"http://h:1/mock/base//", "h", "1", "h:1", "/mock/base/healthz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ProbeTarget t;
    std::string error;
    ASSERT_TRUE(parseProbeUrl(c.url, &t, &error)) << error;
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.hostHeader, c.hostHeader);
    EXPECT_EQ(t.path, c.path);
  }
}

TEST(ProbeUrl, FromTheHttpAddress) {
  struct Case {
    const char* addr;
    const char* url;  // nullptr: refused
  } cases[] = {
      {":8080", "http://127.0.0.1:8080"},
      {"0.0.0.0:8080", "http://127.0.0.1:8080"},
      {"[::]:8080", "http://127.0.0.1:8080"},
      {"10.1.2.3:81", "http://10.1.2.3:81"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"localhost:8080", "http://localhost:8080"},
      {":0", nullptr},
      {"8080", nullptr},
      {"::1:8080", nullptr},
      {"[::1]8080", nullptr},
      {":65536", nullptr},
      {":", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    std::string url, error;
    const bool ok = probeUrlForAddress(c.addr, &url, &error);
    if (c.url) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(url, c.url);
    } else {
      EXPECT_FALSE(ok) << url;
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
  }
}

}  // namespace
