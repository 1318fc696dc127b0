/*
 * Chooses the protocol of a TLS connection from the client's ALPN list. enableAlpn installs the
 * callback on a context, the callback leaves the decision to selectAlpn, and a list that is
 * malformed or shares no protocol ends the handshake.
 */
#include "http/alpn.h"

#include <cstring>

namespace tarnwick::http {

namespace {

// OpenSSL reads the chosen name after the callback has returned, so these arrays need static
// storage.
constexpr unsigned char kH2[] = {'h', '2'};
constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

bool nameIs(const unsigned char* name, std::size_t len, const unsigned char* want,
            std::size_t wantLen) {
  return len == wantLen && std::memcmp(name, want, len) == 0;
}

int selectCallback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  switch (selectAlpn(in, inlen)) {
    case AlpnChoice::H2:
      *out = kH2;
      *outlen = sizeof kH2;
      return SSL_TLSEXT_ERR_OK;
    case AlpnChoice::Http11:
      *out = kHttp11;
      *outlen = sizeof kHttp11;
      return SSL_TLSEXT_ERR_OK;
    case AlpnChoice::NoOverlap:
    case AlpnChoice::Malformed:
      break;
  }
  // OpenSSL answers a fatal result from this callback with the no_application_protocol alert.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

AlpnChoice selectAlpn(const unsigned char* list, std::size_t len) {
  if (list == nullptr || len == 0) return AlpnChoice::Malformed;
  bool h2 = false;
  bool http11 = false;
  std::size_t pos = 0;
  while (pos < len) {
    std::size_t n = list[pos++];
    // With pos already past the length byte, the bytes 2 'h' '2' give n = 2 and len - pos = 2,
    // which fits; a length of 3 there would run past the end.
    if (n == 0 || n > len - pos) return AlpnChoice::Malformed;
    const unsigned char* name = list + pos;
    h2 = h2 || nameIs(name, n, kH2, sizeof kH2);
    http11 = http11 || nameIs(name, n, kHttp11, sizeof kHttp11);
    pos += n;
  }
  // Decided after the whole walk: h2 wins wherever the client lists it.
  if (h2) return AlpnChoice::H2;
  if (http11) return AlpnChoice::Http11;
  return AlpnChoice::NoOverlap;
}

void enableAlpn(SSL_CTX* ctx) { SSL_CTX_set_alpn_select_cb(ctx, selectCallback, nullptr); }

}  // namespace tarnwick::http
