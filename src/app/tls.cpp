#include "app/tls.h"

#include <openssl/encoder.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "app/config.h"
#include "http/alpn.h"
#include "http/log.h"
#include "http/openssl.h"

namespace tarnwick {

using namespace http;

namespace {

constexpr long kBeforeSeconds = 3600;             // not before: 1 hour before making
constexpr long kValiditySeconds = 8760L * 3600L;  // not after: 8760 hours after making
constexpr const char* kCommonName = "tarnwick";
constexpr const char* kDnsNames[] = {"tarnwick", "localhost"};

bool fail(std::string* error, std::string what) {
  if (error) *error = std::move(what) + ": " + opensslError();
  return false;
}

// Appends the extension `nid` with the DER of `value` (an X509V3-registered structure).
bool addExtension(X509* cert, int nid, bool critical, void* value, std::string* error) {
  X509ExtensionPtr ext(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  if (!ext) return fail(error, std::string("encode extension ") + OBJ_nid2sn(nid));
  if (X509_add_ext(cert, ext.get(), -1) != 1) {
    return fail(error, std::string("add extension ") + OBJ_nid2sn(nid));
  }
  return true;
}

bool fillCertificate(X509* cert, EVP_PKEY* key, std::time_t now, std::string* error) {
  if (X509_set_version(cert, X509_VERSION_3) != 1) return fail(error, "set certificate version");
  if (ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) != 1) {
    return fail(error, "set certificate serial number");
  }

  // The subject holds the common name only; the certificate is its own issuer. A printable
  // string, as the name has no characters outside that set.
  X509NamePtr name(X509_NAME_new());
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_PRINTABLESTRING,
                                          reinterpret_cast<const unsigned char*>(kCommonName), -1,
                                          -1, 0) != 1) {
    return fail(error, "build certificate subject");
  }
  if (X509_set_subject_name(cert, name.get()) != 1 || X509_set_issuer_name(cert, name.get()) != 1) {
    return fail(error, "set certificate subject and issuer");
  }

  Asn1TimePtr notBefore(ASN1_TIME_set(nullptr, now - kBeforeSeconds));
  Asn1TimePtr notAfter(ASN1_TIME_set(nullptr, now + kValiditySeconds));
  if (!notBefore || !notAfter) return fail(error, "encode certificate validity");
  if (X509_set1_notBefore(cert, notBefore.get()) != 1 ||
      X509_set1_notAfter(cert, notAfter.get()) != 1) {
    return fail(error, "set certificate validity");
  }

  if (X509_set_pubkey(cert, key) != 1) return fail(error, "set certificate public key");

  // Key usage, critical: digitalSignature (bit 0) and keyEncipherment (bit 2).
  Asn1BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||
      ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) != 1) {
    return fail(error, "build key usage");
  }
  if (!addExtension(cert, NID_key_usage, true, usage.get(), error)) return false;

  // Extended key usage: server authentication only.
  ExtendedKeyUsagePtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0) {
    return fail(error, "build extended key usage");
  }
  if (!addExtension(cert, NID_ext_key_usage, false, eku.get(), error)) return false;

  // Subject alternative name: the DNS names, in order; nothing else.
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return fail(error, "build subject alternative name");
  for (const char* dns : kDnsNames) {
    Asn1Ia5StringPtr text(ASN1_IA5STRING_new());
    GeneralNamePtr gn(GENERAL_NAME_new());
    if (!text || !gn || ASN1_STRING_set(text.get(), dns, -1) != 1) {
      return fail(error, "build subject alternative name");
    }
    GENERAL_NAME_set0_value(gn.get(), GEN_DNS, text.release());
    if (sk_GENERAL_NAME_push(names.get(), gn.get()) <= 0) {
      return fail(error, "build subject alternative name");
    }
    gn.release();  // owned by `names` now
  }
  if (!addExtension(cert, NID_subject_alt_name, false, names.get(), error)) return false;

  // ECDSA with SHA-256, the signature algorithm that goes with a P-256 key.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return fail(error, "sign certificate");
  return true;
}

bool bioText(BIO* bio, std::string* out) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || !data) return false;
  out->assign(data, static_cast<std::size_t>(len));
  return true;
}

// The traditional SEC 1 form (RFC 5915): "EC PRIVATE KEY", version 1, the private scalar,
// the named curve and the public key.
bool encodeKey(EVP_PKEY* key, std::string* out, std::string* error) {
  using EncoderCtxPtr = OsslPtr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
  EncoderCtxPtr enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0) {
    return fail(error, "find an encoder for the EC private key");
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || OSSL_ENCODER_to_bio(enc.get(), bio.get()) != 1 || !bioText(bio.get(), out)) {
    return fail(error, "encode EC private key");
  }
  return true;
}

bool encodeCert(X509* cert, std::string* out, std::string* error) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1 || !bioText(bio.get(), out)) {
    return fail(error, "encode certificate");
  }
  return true;
}

}  // namespace

std::optional<CertAndKey> makeSelfSignedCert(std::time_t now, std::string* error) {
  ERR_clear_error();
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    fail(error, "generate P-256 key");
    return std::nullopt;
  }
  X509Ptr cert(X509_new());
  if (!cert) {
    fail(error, "create certificate");
    return std::nullopt;
  }
  if (!fillCertificate(cert.get(), key.get(), now, error)) return std::nullopt;
  CertAndKey out;
  if (!encodeCert(cert.get(), &out.certPEM, error)) return std::nullopt;
  if (!encodeKey(key.get(), &out.keyPEM, error)) return std::nullopt;
  out.cert.reset(cert.release(), X509_free);
  out.key.reset(key.release(), EVP_PKEY_free);
  return out;
}

std::optional<CertAndKey> selfSignedCert(std::string* error) {
  return makeSelfSignedCert(std::time(nullptr), error);
}

namespace {

// A chain or key file is a few KiB; anything this large is some other file.
constexpr std::size_t kMaxPemFile = 1 << 20;

bool readPemFile(const std::string& path, std::string* out, std::string* error) {
  if (!readStartFile(path, kMaxPemFile, "1 MiB: not a PEM file", out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// An encrypted key is refused for want of a pass phrase, which reads as if the file held no
// key at all: say which it is. Both PEM forms: PKCS #8 and the traditional one's header.
bool encryptedKeyText(const std::string& text) {
  return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

// Every certificate of `text` in order. False when a block that looks like one does not parse.
bool readCertificates(const std::string& text, std::vector<X509Ptr>* out) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  ERR_clear_error();
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)}) {
    out->push_back(std::move(cert));
  }
  // The loop ends at the end of the text (no further start line), or at a block it could
  // not read.
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  return ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
}

}  // namespace

std::optional<CertAndKey> loadCertFiles(const std::string& certFile, const std::string& keyFile,
                                        std::string* error) {
  std::string certText, keyText;
  if (!readPemFile(certFile, &certText, error) || !readPemFile(keyFile, &keyText, error)) {
    return std::nullopt;
  }
  return loadCertPEM(certText, keyText, certFile, keyFile, error);
}

std::optional<CertAndKey> loadCertPEM(const std::string& certText, const std::string& keyText,
                                      const std::string& certFile, const std::string& keyFile,
                                      std::string* error) {
  for (const auto& [text, name] :
       {std::pair{&certText, &certFile}, std::pair{&keyText, &keyFile}}) {
    if (text->size() > kMaxPemFile) {
      *error = *name + " is larger than 1 MiB: not PEM text";
      return std::nullopt;
    }
  }
  std::vector<X509Ptr> certs;
  if (!readCertificates(certText, &certs)) {
    *error = certFile + ": a certificate block does not parse";
    return std::nullopt;
  }
  if (certs.empty()) {
    *error = certFile + " holds no PEM certificate";
    return std::nullopt;
  }
  BioPtr keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
  EvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr)
                        : nullptr);
  ERR_clear_error();
  if (!key) {
    *error = encryptedKeyText(keyText)
                 ? keyFile +
                       " holds an encrypted private key: give it unencrypted (no pass "
                       "phrase is asked for)"
                 : keyFile + " holds no readable private key (PEM, not encrypted)";
    return std::nullopt;
  }
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    *error = "the key in " + keyFile + " does not belong to the first certificate in " + certFile;
    return std::nullopt;
  }
  CertAndKey out;
  for (const X509Ptr& cert : certs) {
    std::string pem;
    if (!encodeCert(cert.get(), &pem, error)) return std::nullopt;
    out.certPEM += pem;
  }
  {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        !bioText(bio.get(), &out.keyPEM)) {
      fail(error, "encode private key");
      return std::nullopt;
    }
  }
  out.key.reset(key.release(), EVP_PKEY_free);
  out.cert.reset(certs.front().release(), X509_free);
  for (std::size_t i = 1; i < certs.size(); ++i) {
    out.chain.emplace_back(certs[i].release(), X509_free);
  }
  if (!checkServerPair(out, error)) {
    *error = certFile + " and " + keyFile + ": " + *error;
    return std::nullopt;
  }
  return out;
}

bool loadServerPair(SSL_CTX* ctx, std::string_view certPEM, std::string_view keyPEM,
                    std::string* error) {
  ERR_clear_error();
  BioPtr certBio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  BioPtr keyBio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  if (!certBio || !keyBio) return fail(error, "tls: out of memory");

  // The first CERTIFICATE block (other blocks before it are skipped) is the whole chain.
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
  if (!cert) return fail(error, "tls: failed to parse certificate PEM");
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return fail(error, "tls: failed to parse private key PEM");
  return loadServerPair(ctx, cert.get(), key.get(), error);
}

bool loadServerPair(SSL_CTX* ctx, X509* cert, EVP_PKEY* key, std::string* error) {
  ERR_clear_error();
  // Pinned, not the host's choice: which keys and signatures are refused (RSA below 2048
  // bits, EC below 224, SHA-1) is then the same on every machine, and so is the check at
  // start-up, which loads a pair through here as the listener does. Set before the pair is
  // used, since using a certificate is where OpenSSL applies the level.
  SSL_CTX_set_security_level(ctx, kTlsSecurityLevel);
  if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    if (error) *error = "tls: private key does not match public key";
    return false;
  }
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_clear_chain_certs(ctx) != 1) {
    return fail(error, "tls: cannot use certificate");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return fail(error, "tls: cannot use private key");
  }
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail(error, "tls: cannot set the versions TLS 1.2 to 1.3");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return true;
}

namespace {

using LibCtxPtr = OsslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;
// A provider loaded into a library context stays held until unloaded, even after the context
// is freed: a server started again in one process would keep every earlier start's.
void unloadProvider(OSSL_PROVIDER* p) { OSSL_PROVIDER_unload(p); }
using ProviderPtr = OsslPtr<OSSL_PROVIDER, unloadProvider>;

// Every choice below is set explicitly, none left to a default: the host's OpenSSL
// configuration ("system_default") is applied to every new SSL_CTX and may remove suites,
// reorder groups, cap versions or set options, and a client must meet the same server on any
// host. (A configuration that loads a certificate of its own is not undone.)

// The TLS 1.2 suites, in the order the server picks them: ECDHE only (forward secrecy), AEAD
// only (no CBC: its padding checks are what the Lucky Thirteen timing attacks measure, and
// HTTP/2 must not run over CBC suites). ECDSA for the self-signed P-256 key, RSA for a key
// from a file. AES-128-GCM first, the fastest on CPUs with AES instructions.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3: all three suites, in OpenSSL's own order.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
// Key exchange groups, the server's preference first. No finite-field groups: a TLS 1.3
// client could make every handshake pay for a 2048-bit or larger modular exponentiation.
constexpr const char* kGroups = "X25519:P-256:P-384";
// The signatures the server makes and accepts: OpenSSL's own list less SHA-1 and SHA-224,
// which its security level refuses anyway.
constexpr const char* kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512";
// OpenSSL's own defaults (no compression: CRIME; the TLS 1.3 middlebox compatibility), the
// server's order of suites over the client's except that a client that puts ChaCha20 first
// (one without AES instructions) gets it, and no renegotiation.
constexpr uint64_t kTlsOptions = SSL_OP_NO_COMPRESSION | SSL_OP_ENABLE_MIDDLEBOX_COMPAT |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA |
                                 SSL_OP_NO_RENEGOTIATION;

// What the listener's settings hold besides the pair; false when OpenSSL refuses the suites,
// groups or signature algorithms (the settings are then not to be used).
bool applyServerSettings(SSL_CTX* ctx) {
  // The level goes first: setting the TLS 1.2 list keeps whatever level is in force.
  SSL_CTX_set_security_level(ctx, kTlsSecurityLevel);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, kSignatureAlgorithms) != 1 ||
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return false;
  }
  SSL_CTX_clear_options(ctx, ~uint64_t{0});
  SSL_CTX_set_options(ctx, kTlsOptions);
  SSL_CTX_set_block_padding(ctx, 0);  // records as long as their content, whatever the host says
  http::enableAlpn(ctx);
  // An idle connection then holds no record buffers (some 34 KiB each): thousands of idle
  // keep-alive clients are the normal case in a parallel test suite.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // The certificate goes out with the chain it was loaded with (the self-signed one alone).
  // Without this, every handshake would try to build a chain for it from the certificate
  // store, and that takes locks that all the pool threads' handshakes share.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  // One TLS 1.3 session ticket per handshake instead of OpenSSL's two: a client resumes with
  // one, and each costs an encryption and a record on every new connection.
  SSL_CTX_set_num_tickets(ctx, 1);
  return true;
}

// Settings in a library context of their own. The members' order matters: the settings go
// before the library context they were made in.
struct OwnSettings {
  // Freed in reverse: the settings, then the provider, then the context they were made in.
  LibCtxPtr lib;
  ProviderPtr provider;
  SslCtxPtr ctx;
};

// The settings of `shared` made again in a fresh library context: OpenSSL keeps its algorithm
// tables, random generators and certificate stores per library context, and every handshake
// takes their locks many times. The session ticket keys are `shared`'s. Null members when
// OpenSSL cannot make them.
// With `chain`, the certificates after the first in `certPEM` are sent after it.
OwnSettings ownSettings(SSL_CTX* shared, const std::string& certPEM, const std::string& keyPEM,
                        bool chain) {
  OwnSettings out;
  out.lib.reset(OSSL_LIB_CTX_new());
  if (!out.lib) return {};
  OSSL_LIB_CTX* lib = out.lib.get();
  {
    X509Ptr cert(X509_new_ex(lib, nullptr));
    BioPtr certBio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
    BioPtr keyBio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
    X509* certOut = cert.get();
    unsigned char keys[80];
    out.provider.reset(OSSL_PROVIDER_load(lib, "default"));
    if (out.provider && cert && certBio && keyBio &&
        PEM_read_bio_X509(certBio.get(), &certOut, noPassphrase, nullptr) &&
        SSL_CTX_get_tlsext_ticket_keys(shared, keys, sizeof keys) == 1) {
      EvpPkeyPtr key(
          PEM_read_bio_PrivateKey_ex(keyBio.get(), nullptr, noPassphrase, nullptr, lib, nullptr));
      out.ctx.reset(SSL_CTX_new_ex(lib, nullptr, TLS_server_method()));
      std::string error;
      if (!key || !out.ctx || !loadServerPair(out.ctx.get(), cert.get(), key.get(), &error) ||
          SSL_CTX_set_tlsext_ticket_keys(out.ctx.get(), keys, sizeof keys) != 1) {
        out.ctx.reset();
      }
      while (chain && out.ctx) {
        X509Ptr next(X509_new_ex(lib, nullptr));
        X509* nextOut = next.get();
        if (!next || !PEM_read_bio_X509(certBio.get(), &nextOut, noPassphrase, nullptr)) break;
        if (SSL_CTX_add1_chain_cert(out.ctx.get(), next.get()) != 1) out.ctx.reset();
      }
      OPENSSL_cleanse(keys, sizeof keys);
    }
    // The key and certificate were made in `lib`: they go here, before it.
  }
  if (!out.ctx || !applyServerSettings(out.ctx.get())) {
    ERR_clear_error();
    return {};
  }
  ERR_clear_error();
  return out;
}

// The listener's shared settings with `pair` loaded; null with *error set when OpenSSL
// refuses the pair, its chain or the settings.
SslCtxPtr sharedSettings(const CertAndKey& pair, std::string* error) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    fail(error, "tls: cannot make TLS settings");
    return nullptr;
  }
  bool loaded = pair.cert && pair.key
                    ? loadServerPair(ctx.get(), pair.cert.get(), pair.key.get(), error)
                    : loadServerPair(ctx.get(), pair.certPEM, pair.keyPEM, error);
  for (std::size_t i = 0; loaded && i < pair.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), pair.chain[i].get()) != 1) {
      loaded = fail(error, "tls: cannot use the chain's certificate " + std::to_string(i + 2));
    }
  }
  if (!loaded) return nullptr;
  if (!applyServerSettings(ctx.get())) {
    fail(error, "tls: cannot set the cipher suites and groups");
    return nullptr;
  }
  return ctx;
}

// Every signature algorithm a client may offer, and the groups: the check's client offers all
// of them, so that a handshake it cannot complete is one no client completes.
constexpr const char* kAnySigalg =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:rsa_pss_pss_sha256:"
    "rsa_pss_pss_sha384:rsa_pss_pss_sha512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA224:RSA+SHA224:"
    "DSA+SHA224:DSA+SHA256:DSA+SHA384:DSA+SHA512";
constexpr const char* kAnyGroup = "X25519:X448:P-256:P-384:P-521";

// Whether a handshake at `version` with the settings `server` completes, against a client in
// memory that accepts anything; false with the reason in *error otherwise.
bool handshakeCompletes(SSL_CTX* server, int version, std::string* error) {
  ERR_clear_error();
  SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  if (!clientCtx) return fail(error, "cannot make a client");
  SSL_CTX* c = clientCtx.get();
  SSL_CTX_set_security_level(c, 0);
  if (SSL_CTX_set_min_proto_version(c, version) != 1 ||
      SSL_CTX_set_max_proto_version(c, version) != 1 ||
      SSL_CTX_set_cipher_list(c, "ALL:@SECLEVEL=0") != 1 ||
      SSL_CTX_set_ciphersuites(
          c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
      SSL_CTX_set1_sigalgs_list(c, kAnySigalg) != 1 ||
      SSL_CTX_set1_groups_list(c, kAnyGroup) != 1) {
    return fail(error, "cannot set up a client");
  }
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  SslPtr client(SSL_new(c)), srv(SSL_new(server));
  BIO *clientEnd = nullptr, *serverEnd = nullptr;
  if (!client || !srv || BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0) != 1) {
    return fail(error, "cannot make a connection in memory");
  }
  SSL_set_bio(client.get(), clientEnd, clientEnd);
  SSL_set_bio(srv.get(), serverEnd, serverEnd);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(srv.get());
  // Each round moves the handshake one flight on; a full one takes three or four.
  for (int round = 0; round < 16; ++round) {
    int fromClient = SSL_do_handshake(client.get());
    int fromServer = SSL_do_handshake(srv.get());
    if (fromClient == 1 && fromServer == 1) return true;
    for (auto [ssl, rc] : {std::pair{srv.get(), fromServer}, std::pair{client.get(), fromClient}}) {
      const int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
      if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        if (error) *error = opensslError();
        ERR_clear_error();
        return false;
      }
    }
  }
  if (error) *error = "the handshake does not end";
  return false;
}

}  // namespace

bool checkServerPair(const CertAndKey& pair, std::string* error) {
  SslCtxPtr ctx = sharedSettings(pair, error);
  if (!ctx) return false;
  // A pair that loads may still sign no handshake the settings allow (a DSA key, an EC key on
  // another curve): every connection would fail. One version that works is enough.
  std::string tls13, tls12;
  if (handshakeCompletes(ctx.get(), TLS1_3_VERSION, &tls13) ||
      handshakeCompletes(ctx.get(), TLS1_2_VERSION, &tls12)) {
    return true;
  }
  if (error) {
    *error = "tls: no handshake completes with this pair (TLS 1.3: " + tls13 +
             "; TLS 1.2: " + tls12 + ")";
  }
  return false;
}

struct TlsContexts::Impl {
  SslCtxPtr shared;
  // One slot per pool thread, filled once by the maker thread; a slot still null means the
  // shared settings. `own` keeps what the slots point to.
  std::unique_ptr<std::atomic<SSL_CTX*>[]> slots;
  std::atomic<std::size_t> slotCount{0};  // slots made and published: 0 until then
  std::vector<OwnSettings> own;           // written by the maker thread only, until it is joined
  std::string certPEM, keyPEM;
  bool chain = false;  // the pair has certificates after the leaf
  std::atomic<bool> quit{false};
  std::thread maker;
};

TlsContexts::TlsContexts() : impl_(std::make_unique<Impl>()) {}

TlsContexts::~TlsContexts() {
  impl_->quit.store(true, std::memory_order_relaxed);
  if (impl_->maker.joinable()) impl_->maker.join();
}

bool TlsContexts::load(const CertAndKey& pair, std::string* error) {
  impl_->shared = sharedSettings(pair, error);
  if (!impl_->shared) return false;
  impl_->certPEM = pair.certPEM;
  impl_->keyPEM = pair.keyPEM;
  impl_->chain = !pair.chain.empty();
  return true;
}

void TlsContexts::makePerThread(std::size_t threads) {
  if (impl_->maker.joinable() || !impl_->shared) return;
  // Handshakes may already look at the slots: they see them once slotCount says so.
  impl_->slots = std::make_unique<std::atomic<SSL_CTX*>[]>(threads);
  impl_->own.reserve(threads);
  impl_->slotCount.store(threads, std::memory_order_release);
  impl_->maker = std::thread([impl = impl_.get(), threads] {
    // Only in time no other thread wants: start-up and the first requests come first.
    sched_param idle{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    for (std::size_t i = 0; i < threads && !impl->quit.load(std::memory_order_relaxed); ++i) {
      OwnSettings made = ownSettings(impl->shared.get(), impl->certPEM, impl->keyPEM, impl->chain);
      if (!made.ctx) return;  // the shared settings serve on
      impl->own.push_back(std::move(made));
      impl->slots[i].store(impl->own.back().ctx.get(), std::memory_order_release);
    }
  });
}

SSL_CTX* TlsContexts::shared() const { return impl_->shared.get(); }

SSL_CTX* TlsContexts::forThread(std::size_t thread) const {
  if (thread < impl_->slotCount.load(std::memory_order_acquire)) {
    if (SSL_CTX* own = impl_->slots[thread].load(std::memory_order_acquire)) return own;
  }
  return impl_->shared.get();
}

}  // namespace tarnwick
