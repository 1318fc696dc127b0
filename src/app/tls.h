// The HTTPS listener's certificate (a fresh self-signed one, or a chain and key from files) and
// its TLS settings.
#pragma once

#include <openssl/ssl.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/listen.h"
#include "http/router.h"

namespace tarnwick {

struct CertAndKey {
  // One "CERTIFICATE" PEM block for the self-signed pair; for a chain from a file, one block
  // per certificate, leaf first: what the listener presents.
  std::string certPEM;
  // One "EC PRIVATE KEY" PEM block (SEC 1) for the self-signed pair; one "PRIVATE KEY" block
  // (PKCS #8) for a key from a file.
  std::string keyPEM;
  // The same two as OpenSSL made them, when they were made here: start-up loads these and
  // does not decode its own PEM text again. Shared, so that copying a pair stays cheap.
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  // The certificates sent after the leaf, in order; empty for the self-signed pair.
  std::vector<std::shared_ptr<X509>> chain;
};

// Makes a fresh P-256 key and the self-signed certificate, both as PEM text, in memory only.
// The certificate: version 3, serial 1, ecdsa-with-SHA256, subject = issuer = CN "tarnwick",
// valid from now - 1 h to now + 8760 h, extensions key usage (critical, digitalSignature and
// keyEncipherment), extended key usage (serverAuth) and subject alternative name (DNS
// "tarnwick", DNS "localhost"), in that order; no basic constraints, no key identifiers.
// `now` is passed in so tests can pin validity. On failure returns std::nullopt and sets *error.
std::optional<CertAndKey> makeSelfSignedCert(std::time_t now, std::string* error);

// The start-up form: the same with the clock.
std::optional<CertAndKey> selfSignedCert(std::string* error);

// Reads a PEM chain (every "CERTIFICATE" block of `certFile`, leaf first, sent as given) and
// the private key of its leaf (the first private key block of `keyFile`, not encrypted). The
// certificates' dates and names are not checked: a test may want to present an expired
// certificate or one for another host. Returns std::nullopt and sets *error to one line
// naming the file when a file is not a regular file or a FIFO, cannot be read or is past
// 1 MiB, holds no certificate or no key (an encrypted key included), a block does not parse,
// the key does not belong to the leaf, or checkServerPair refuses the pair.
std::optional<CertAndKey> loadCertFiles(const std::string& certFile, const std::string& keyFile,
                                        std::string* error);
// The same for the files' contents, held in memory: `certFile` and `keyFile` name them in
// *error (for a test's PEM text, the option that held it).
std::optional<CertAndKey> loadCertPEM(const std::string& certText, const std::string& keyText,
                                      const std::string& certFile, const std::string& keyFile,
                                      std::string* error);

// The OpenSSL security level of every TLS context the server makes: 2, keys of at least 112
// bits' strength (RSA of 2048 bits, EC of 224) and no SHA-1 signatures. Set explicitly, since a
// host's OpenSSL configuration may set another.
inline constexpr int kTlsSecurityLevel = 2;

// Whether the HTTPS listener can serve with `pair`: its settings are made as TlsContexts::load
// makes them (the same security level, suites and groups), the pair and chain loaded into
// them, and a handshake in memory, by a client that offers every signature algorithm and
// group, must complete at TLS 1.3 or TLS 1.2. So what OpenSSL would refuse only once the
// listener loads the pair or a client connects (a key too small for the security level, a
// chain certificate signed with SHA-1, a key type no suite can sign with) is refused here,
// before anything listens. Returns false and sets *error to one line (without the files'
// names) when it cannot serve. Any thread.
bool checkServerPair(const CertAndKey& pair, std::string* error);

// Loads the PEM pair into `ctx` as its one certificate (chain of one) and private key, checks
// the key belongs to the certificate, sets the security level above (before the pair is used,
// so that a key below it is refused here) and TLS 1.2 to 1.3, requests no client certificate.
// Returns false and sets *error on failure, naming what failed. A certificate or key that
// does not parse, or a key that does not belong to the certificate, leaves `ctx` unchanged.
bool loadServerPair(SSL_CTX* ctx, std::string_view certPEM, std::string_view keyPEM,
                    std::string* error);
// The same for a pair already decoded.
bool loadServerPair(SSL_CTX* ctx, X509* cert, EVP_PKEY* key, std::string* error);

// The HTTPS listener's TLS settings: one shared set holding the pair and the ALPN choice, and,
// made in idle time after start-up on a thread of this object's own, one set per pool thread,
// each in an OpenSSL library context of its own so that the handshakes of one thread share no
// lock with those of the others. Session ticket keys are the shared set's everywhere, so a
// session resumes on whichever thread the next connection lands.
//
// Made, loaded and destroyed by one owner thread; forThread() is safe from any thread. Every
// SSL_CTX it hands out is owned here and lives as long as this object (each connection's SSL
// object holds a reference of its own as well); it must outlive the pool that uses it.
class TlsContexts {
 public:
  TlsContexts();
  ~TlsContexts();  // stops making per-thread settings and waits for that thread
  TlsContexts(const TlsContexts&) = delete;
  TlsContexts& operator=(const TlsContexts&) = delete;

  // Loads the pair into the shared settings (minimum TLS 1.2, the certificate and the pair's
  // chain, ALPN "h2" then "http/1.1"). Returns false and sets *error when it does not load.
  bool load(const CertAndKey& pair, std::string* error);
  // Starts making settings of their own for pool threads 0 to threads - 1. Until thread i has
  // its own, its handshakes use the shared settings; if OpenSSL cannot make them, the shared
  // settings serve on. At most once.
  void makePerThread(std::size_t threads);

  SSL_CTX* shared() const;
  // The settings for a handshake on pool thread `thread`.
  SSL_CTX* forThread(std::size_t thread) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
