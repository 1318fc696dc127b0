// A certificate authority of the test's own: keys and certificates made in memory, signed by an
// issuer made the same way, valid for hours counted from the clock the test runs under (so a
// faked clock moves them too). OpenSSL and the standard library only, so that the library's
// tests, which see nothing of src/, can use it as well as the end-to-end tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>

namespace test_pki {

struct Made {
  std::string certPEM, keyPEM;
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

struct Spec {
  const char* cn;
  const char* san = nullptr;     // subjectAltName of a leaf ("DNS:localhost"); none when null
  const Made* issuer = nullptr;  // signed by itself when null
  long fromHours = -1;           // valid from now + fromHours to now + toHours
  long toHours = 24;
  bool ca = false;
  bool rsa = false;  // an RSA-2048 key; an EC P-256 one otherwise
};

inline std::string pemText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

inline Made makeCert(const Spec& spec) {
  Made m;
  m.key.reset(spec.rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
              EVP_PKEY_free);
  m.cert.reset(X509_new(), X509_free);
  X509* c = m.cert.get();
  X509* issuer = spec.issuer ? spec.issuer->cert.get() : c;
  X509_set_version(c, X509_VERSION_3);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.cn), -1, -1, 0);
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  const std::time_t now = std::time(nullptr);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> from(
      ASN1_TIME_set(nullptr, now + spec.fromHours * 3600), ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> to(
      ASN1_TIME_set(nullptr, now + spec.toHours * 3600), ASN1_TIME_free);
  X509_set1_notBefore(c, from.get());
  X509_set1_notAfter(c, to.get());
  X509_set_pubkey(c, m.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (spec.ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
    add(NID_ext_key_usage, "serverAuth");
    if (spec.san) add(NID_subject_alt_name, spec.san);
  }
  X509_sign(c, spec.issuer ? spec.issuer->key.get() : m.key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(certBio.get(), c);
  m.certPEM = pemText(certBio.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(keyBio.get(), m.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  m.keyPEM = pemText(keyBio.get());
  return m;
}

}  // namespace test_pki
