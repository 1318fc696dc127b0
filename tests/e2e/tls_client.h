// A bare OpenSSL client for what libcurl does not let a test pin: the ALPN list offered and
// the protocol versions allowed.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct TlsProbe {
  std::vector<std::string> alpn;  // offered in this order; empty offers no ALPN
  int minVersion = 0;             // TLS1_VERSION ... ; 0 leaves the library default
  int maxVersion = 0;
  std::string sni;  // server name to send, if any
};

struct TlsOutcome {
  bool connected = false;
  std::string alpn;     // the protocol the server chose, "" for none
  std::string version;  // "TLSv1.2", "TLSv1.3"
  std::string certPEM;  // the certificate presented
  int chainLength = 0;  // how many certificates the server sent
  std::string error;
};

TlsOutcome probeTls(int port, const TlsProbe& probe);

}  // namespace e2e
