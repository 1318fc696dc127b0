// The cipher suites and groups the HTTPS settings accept, through real in-memory handshakes
// against TlsContexts's shared settings and a pool thread's own (both made by the same code):
// TLS 1.2 takes ECDHE with AES-GCM or ChaCha20-Poly1305 only, in the server's order, while
// TLS 1.3 keeps all its suites; h2 and http/1.1 negotiate over both.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "app/tls.h"
#include "http/alpn.h"
#include "http/openssl.h"

using namespace tarnwick;

namespace {

using namespace http;

// What every client here signs with and accepts, SHA-1 and SHA-224 included, as an old one would.
constexpr const char* kClientSigalgs =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ECDSA+SHA224:ECDSA+SHA1:ed25519:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512:RSA+SHA224:RSA+SHA1";

struct Offer {
  int version = TLS1_2_VERSION;  // the client allows this version only
  std::string suites;            // TLS 1.2 list, or TLS 1.3 suites when version is 1.3
  std::string groups = "X25519:P-256";
  std::string sigalgs = kClientSigalgs;
  std::string alpn = "h2";  // one protocol offered
};

struct Result {
  bool offered = true;  // false: this host's OpenSSL cannot make a client offer it
  bool ok = false;
  std::string suite;  // the suite both ends agreed on
  std::string alpn;
  int group = 0;  // the key exchange group's NID
};

// A client that offers exactly what `o` says and nothing the host's OpenSSL configuration
// adds: every choice it makes is set here, since that configuration applies to every new
// SSL_CTX of this process too. Null when the library refuses one of them.
SslCtxPtr clientFor(const Offer& o) {
  SslCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  // Security level 0 lets it offer CBC suites, SHA-1 and small groups, as an old client would.
  SSL_CTX_set_security_level(cctx.get(), 0);
  bool set = SSL_CTX_set_min_proto_version(cctx.get(), o.version) == 1 &&
             SSL_CTX_set_max_proto_version(cctx.get(), o.version) == 1 &&
             SSL_CTX_set1_groups_list(cctx.get(), o.groups.c_str()) == 1 &&
             SSL_CTX_set1_sigalgs_list(cctx.get(), o.sigalgs.c_str()) == 1;
  if (o.version == TLS1_3_VERSION) {
    set = set && SSL_CTX_set_ciphersuites(cctx.get(), o.suites.c_str()) == 1;
  } else {
    set = set && SSL_CTX_set_cipher_list(cctx.get(), o.suites.c_str()) == 1;
  }
  ERR_clear_error();
  if (!set) return nullptr;
  std::string wire(1, static_cast<char>(o.alpn.size()));
  wire += o.alpn;
  SSL_CTX_set_alpn_protos(cctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);
  return cctx;
}

Result handshake(SSL_CTX* serverCtx, const Offer& o) {
  Result out;
  SslCtxPtr cctx = clientFor(o);
  if (!cctx) {
    out.offered = false;
    return out;
  }
  SslPtr client(SSL_new(cctx.get()));
  SslPtr server(SSL_new(serverCtx));
  BIO* cb = nullptr;
  BIO* sb = nullptr;
  EXPECT_EQ(BIO_new_bio_pair(&cb, 0, &sb, 0), 1);
  SSL_set_bio(client.get(), cb, cb);
  SSL_set_bio(server.get(), sb, sb);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  bool clientOk = false, serverOk = false, failed = false;
  for (int i = 0; i < 20 && !failed && !(clientOk && serverOk); ++i) {
    for (auto [ssl, ok] :
         {std::pair{client.get(), &clientOk}, std::pair{server.get(), &serverOk}}) {
      if (*ok) continue;
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *ok = true;
      } else if (int e = SSL_get_error(ssl, r);
                 e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        failed = true;
      }
    }
  }
  ERR_clear_error();
  out.ok = clientOk && serverOk;
  if (out.ok) {
    out.suite = SSL_CIPHER_get_name(SSL_get_current_cipher(client.get()));
    EXPECT_EQ(out.suite, SSL_CIPHER_get_name(SSL_get_current_cipher(server.get())));
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(client.get(), &p, &len);
    out.alpn.assign(reinterpret_cast<const char*>(p), len);
    out.group = SSL_get_negotiated_group(server.get());
  }
  return out;
}

// A case the client cannot offer on this host is left out, and the output says so: the
// refusal it would show is the server's, but a library built without the suite cannot ask.
bool offeredOrSaid(const Result& r, const std::string& what) {
  if (!r.offered) {
    std::cout << "case left out, " << what
              << ": this host's OpenSSL library cannot make a client offer it\n";
  }
  return r.offered;
}

class TlsSuites : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string error;
    std::optional<CertAndKey> pair = selfSignedCert(&error);
    ASSERT_TRUE(pair) << error;
    ASSERT_TRUE(tls_.load(*pair, &error)) << error;
    ctx_ = tls_.shared();
    if (GetParam()) {  // a pool thread's own settings, made on the maker thread
      tls_.makePerThread(1);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (tls_.forThread(0) == tls_.shared() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ctx_ = tls_.forThread(0);
      ASSERT_NE(ctx_, tls_.shared()) << "no settings of its own for thread 0";
    }
  }
  TlsContexts tls_;
  SSL_CTX* ctx_ = nullptr;
};

TEST_P(TlsSuites, Tls12TakesOnlyEcdheWithAnAead) {
  struct Case {
    const char* suite;
    bool accepted;
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA", false},
      {"ECDHE-ECDSA-AES256-SHA", false},
      {"ECDHE-ECDSA-AES128-SHA256", false},
      {"ECDHE-ECDSA-AES256-SHA384", false},
      {"ECDHE-ECDSA-AES128-CCM", false},  // an AEAD, but not one of the two kept
  };
  for (const Case& c : cases) {
    for (const char* alpn : {"h2", "http/1.1"}) {
      SCOPED_TRACE(std::string(c.suite) + " with " + alpn);
      Offer o;
      o.suites = c.suite;
      o.alpn = alpn;
      Result r = handshake(ctx_, o);
      if (!offeredOrSaid(r, c.suite)) continue;
      EXPECT_EQ(r.ok, c.accepted);
      if (c.accepted) {
        EXPECT_EQ(r.suite, c.suite);
        EXPECT_EQ(r.alpn, alpn);
      }
    }
  }
}

// The server picks from what the client offers in its own order, whatever the client's order;
// a client that puts ChaCha20 first (one without AES instructions) gets it.
TEST_P(TlsSuites, Tls12FollowsTheServersOrder) {
  struct Case {
    const char* offer;
    const char* chosen;
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305",
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer);
    Offer o;
    o.suites = c.offer;
    Result r = handshake(ctx_, o);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.suite, c.chosen);
  }
}

TEST_P(TlsSuites, Tls13KeepsEachOfItsSuites) {
  for (const char* suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    for (const char* alpn : {"h2", "http/1.1"}) {
      SCOPED_TRACE(std::string(suite) + " with " + alpn);
      Offer o;
      o.version = TLS1_3_VERSION;
      o.suites = suite;
      o.alpn = alpn;
      Result r = handshake(ctx_, o);
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.suite, suite);
      EXPECT_EQ(r.alpn, alpn);
    }
  }
}

// TLS 1.3 takes X25519, P-256 and P-384 alone and no finite-field group; TLS 1.2 picks the
// server's first of those the client offers. (A TLS 1.2 client must offer P-256 in any
// case: its groups also bound the curve of an ECDSA certificate.)
TEST_P(TlsSuites, KeyExchangeGroups) {
  struct Case {
    int version;
    const char* groups;
    bool accepted;
    int chosen;
  };
  const Case cases[] = {
      {TLS1_3_VERSION, "X25519", true, NID_X25519},
      {TLS1_3_VERSION, "P-256", true, NID_X9_62_prime256v1},
      {TLS1_3_VERSION, "P-384", true, NID_secp384r1},
      {TLS1_3_VERSION, "ffdhe2048", false, 0},
      {TLS1_3_VERSION, "P-521", false, 0},
      // The key share the client sent first is taken when allowed: no extra round trip.
      {TLS1_3_VERSION, "P-384:P-256:X25519", true, NID_secp384r1},
      {TLS1_3_VERSION, "P-521:X25519", true, NID_X25519},
      {TLS1_2_VERSION, "P-384:P-256:X25519", true, NID_X25519},
      {TLS1_2_VERSION, "P-521:P-384:P-256", true, NID_X9_62_prime256v1},
      {TLS1_2_VERSION, "ffdhe2048:P-256", true, NID_X9_62_prime256v1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.groups) + (c.version == TLS1_3_VERSION ? " TLS 1.3" : " TLS 1.2"));
    Offer o;
    o.version = c.version;
    o.suites =
        c.version == TLS1_3_VERSION ? "TLS_AES_128_GCM_SHA256" : "ECDHE-ECDSA-AES128-GCM-SHA256";
    o.groups = c.groups;
    Result r = handshake(ctx_, o);
    if (!offeredOrSaid(r, c.groups)) continue;
    EXPECT_EQ(r.ok, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(r.group, c.chosen);
    }
  }
}

// What the server offers must not move with the host's OpenSSL configuration, which applies
// to every new SSL_CTX. scripts/test.sh runs this under tests/tls/strict.cnf (no DHE, P-384
// first, one TLS 1.3 suite, narrow signatures, no tickets, the client's order) and under an
// empty configuration, besides the host's own; the cases are the same under all three.
TEST_P(TlsSuites, OfferTheSameWhateverTheHostConfiguration) {
  EXPECT_EQ(SSL_CTX_get_security_level(ctx_), 2);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx_), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx_), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_num_tickets(ctx_), 1u);
  uint64_t options = SSL_CTX_get_options(ctx_);
  EXPECT_EQ(options & SSL_OP_NO_TICKET, 0u);
  EXPECT_NE(options & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
  EXPECT_NE(options & SSL_OP_NO_COMPRESSION, 0u);

  struct Case {
    const char* name;
    int version;
    const char* suites;
    const char* groups;
    const char* sigalgs;
    bool accepted;
    const char* chosen;  // the suite agreed on, when accepted
  };
  const char* any12 = "ALL:@SECLEVEL=0";
  const char* all13 = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
  const Case cases[] = {
      {"TLS 1.0", TLS1_VERSION, any12, "X25519:P-256", kClientSigalgs, false, ""},
      {"TLS 1.1", TLS1_1_VERSION, any12, "X25519:P-256", kClientSigalgs, false, ""},
      {"TLS 1.2, any suite", TLS1_2_VERSION, any12, "X25519:P-256", kClientSigalgs, true,
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.3, the server's order", TLS1_3_VERSION, all13, "X25519", kClientSigalgs, true,
       "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.3, AES-128 alone", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "X25519", kClientSigalgs,
       true, "TLS_AES_128_GCM_SHA256"},
      {"TLS 1.3, ChaCha20 alone", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", "X25519",
       kClientSigalgs, true, "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS 1.3, P-384 alone", TLS1_3_VERSION, all13, "P-384", kClientSigalgs, true,
       "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.3, P-521 alone", TLS1_3_VERSION, all13, "P-521", kClientSigalgs, false, ""},
      {"TLS 1.3, X448 alone", TLS1_3_VERSION, all13, "X448", kClientSigalgs, false, ""},
      {"TLS 1.3, signs ECDSA+SHA256", TLS1_3_VERSION, all13, "X25519", "ECDSA+SHA256", true,
       "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.2, signs ECDSA+SHA256", TLS1_2_VERSION, any12, "P-256", "ECDSA+SHA256", true,
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.2, signs ECDSA+SHA512", TLS1_2_VERSION, any12, "P-256", "ECDSA+SHA512", true,
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.2, signs ECDSA+SHA1", TLS1_2_VERSION, any12, "P-256", "ECDSA+SHA1", false, ""},
      {"TLS 1.2, signs ECDSA+SHA224", TLS1_2_VERSION, any12, "P-256", "ECDSA+SHA224", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer o;
    o.version = c.version;
    o.suites = c.suites;
    o.groups = c.groups;
    o.sigalgs = c.sigalgs;
    Result r = handshake(ctx_, o);
    if (!offeredOrSaid(r, c.name)) continue;
    EXPECT_EQ(r.ok, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(r.suite, c.chosen);
    }
  }

  // TLS 1.2, each suite the client's library knows, offered alone: the three ECDSA suites
  // with an AEAD, and nothing else, whatever the host removed from or added to its default.
  Offer probe;
  probe.suites = any12;
  SslCtxPtr lister = clientFor(probe);
  ASSERT_TRUE(lister);
  std::string accepted;
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(lister.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(all, i);
    Offer o;
    o.suites = SSL_CIPHER_get_name(cipher);
    if (o.suites.rfind("TLS_", 0) == 0) continue;  // a TLS 1.3 suite
    if (handshake(ctx_, o).ok) accepted += o.suites + " ";
  }
  EXPECT_EQ(accepted,
            "ECDHE-ECDSA-AES256-GCM-SHA384 ECDHE-ECDSA-CHACHA20-POLY1305 "
            "ECDHE-ECDSA-AES128-GCM-SHA256 ");
}

// A key from a file may be RSA: the same rule holds for its suites, and key transport by RSA
// (no forward secrecy) is refused.
TEST(TlsSuitesRsa, Tls12TakesOnlyEcdheRsaWithAnAead) {
  EvpPkeyPtr key(EVP_RSA_gen(2048));
  X509Ptr cert(X509_new());
  ASSERT_TRUE(key && cert);
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 2);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("rsa"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  CertAndKey pair;
  BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_X509(certBio.get(), cert.get()), 1);
  ASSERT_EQ(
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(certBio.get(), &data);
  pair.certPEM.assign(data, static_cast<std::size_t>(len));
  len = BIO_get_mem_data(keyBio.get(), &data);
  pair.keyPEM.assign(data, static_cast<std::size_t>(len));
  TlsContexts tls;
  std::string error;
  ASSERT_TRUE(tls.load(pair, &error)) << error;

  struct Case {
    const char* suite;
    bool accepted;
  };
  const Case cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true}, {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true}, {"ECDHE-RSA-AES128-SHA", false},
      {"ECDHE-RSA-AES256-SHA384", false},    {"AES128-GCM-SHA256", false},
      {"DHE-RSA-AES128-GCM-SHA256", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    Offer o;
    o.suites = c.suite;
    Result r = handshake(tls.shared(), o);
    if (!offeredOrSaid(r, c.suite)) continue;
    EXPECT_EQ(r.ok, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(r.suite, c.suite);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SharedAndPerThread, TlsSuites, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "PerThread" : "Shared";
                         });

}  // namespace
