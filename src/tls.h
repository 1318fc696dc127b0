// The self-signed certificate and the TLS settings of the HTTPS listener.
#pragma once

#include <openssl/ssl.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"
#include "http/server.h"

struct CertAndKey {
  std::string certPEM;  // one "CERTIFICATE" PEM block
  std::string keyPEM;   // one "EC PRIVATE KEY" PEM block (SEC 1, RFC 5915)
  // The same two as OpenSSL made them, when they were made here: start-up loads these and
  // does not decode its own PEM text again. Shared, so that copying a pair stays cheap.
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// Makes a fresh P-256 key and the self-signed certificate, both as PEM text, in memory only.
// The certificate: version 3, serial 1, ecdsa-with-SHA256, subject = issuer = CN "tarnwick",
// valid from now - 1 h to now + 8760 h, extensions key usage (critical, digitalSignature and
// keyEncipherment), extended key usage (serverAuth) and subject alternative name (DNS
// "tarnwick", DNS "localhost"), in that order; no basic constraints, no key identifiers.
// `now` is passed in so tests can pin validity. On failure returns std::nullopt and sets *error.
std::optional<CertAndKey> makeSelfSignedCert(std::time_t now, std::string* error);

// The start-up form: uses the clock; on any failure writes the failure text to standard error
// directly (no date prefix) and ends the process with exit status 2.
CertAndKey selfSignedCert();

// Loads the PEM pair into `ctx` as its one certificate (chain of one) and private key, checks
// the key belongs to the certificate, sets minimum TLS 1.2 (maximum stays the library default,
// 1.3), requests no client certificate. Returns false and sets *error on failure, naming what
// failed. A certificate or key that does not parse, or a key that does not belong to the
// certificate, leaves `ctx` unchanged.
bool loadServerPair(SSL_CTX* ctx, std::string_view certPEM, std::string_view keyPEM,
                    std::string* error);
// The same for a pair already decoded.
bool loadServerPair(SSL_CTX* ctx, X509* cert, EVP_PKEY* key, std::string* error);

// The HTTPS server object: where it listens, what it serves, on which pool.
struct TlsServer {
  std::string addr;
  const http::Router* router;
  http::Engine* engine;
  http::ServerOptions options;
};

// Loads the pair into fresh TLS settings (minimum TLS 1.2, the one certificate, ALPN "h2"
// then "http/1.1") and serves HTTPS on srv.addr until that fails. Returns only the failure's
// text: the pair did not load, the listener could not open, or accepting stopped for good.
std::string writeAndServeTLS(TlsServer& srv, const std::string& certPEM, const std::string& keyPEM);
// The same for the pair made at start-up, loaded from its objects when it carries them.
std::string writeAndServeTLS(TlsServer& srv, const CertAndKey& pair);
