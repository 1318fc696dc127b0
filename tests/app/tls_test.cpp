// The self-signed certificate read back field by field, the key's SEC 1 form, the
// loading of the pair, and real in-memory TLS handshakes against a server context set up with
// loadServerPair and enableAlpn (ALPN, protocol versions, host-name checks, alerts).
#include "app/tls.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/alpn.h"
#include "http/openssl.h"

using namespace tarnwick;

namespace {

using namespace http;

// 2026-01-01 00:00:00 UTC.
constexpr std::time_t kNow = 1767225600;

CertAndKey makePair(std::time_t now = kNow) {
  std::string error;
  std::optional<CertAndKey> pair = makeSelfSignedCert(now, &error);
  EXPECT_TRUE(pair.has_value()) << error;
  return pair.value_or(CertAndKey{});
}

X509Ptr parseCert(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

EvpPkeyPtr parseKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string asString(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::time_t asTime(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

// The DER of an extension's value (the OCTET STRING's content).
std::string extValue(X509_EXTENSION* ext) { return asString(X509_EXTENSION_get_data(ext)); }

std::vector<std::string> pemLines(const std::string& pem) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    std::size_t nl = pem.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(pem.substr(pos));
      break;
    }
    lines.push_back(pem.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// One PEM block with `label`, no headers, base64 in lines of 64 (the last may be shorter),
// ending with a line end.
void expectPemBlock(const std::string& pem, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  ASSERT_FALSE(pem.empty());
  EXPECT_EQ(pem.back(), '\n');
  std::vector<std::string> lines = pemLines(pem);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), begin);
  EXPECT_EQ(lines.back(), end);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    EXPECT_EQ(l.find(':'), std::string::npos) << "header line " << l;
    EXPECT_EQ(
        l.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos)
        << l;
    if (i + 2 < lines.size()) {
      EXPECT_EQ(l.size(), 64u) << "line " << i;
    } else {
      EXPECT_GE(l.size(), 1u);
      EXPECT_LE(l.size(), 64u);
    }
  }
  EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos) << "more than one block";
}

// ---------------------------------------------------------------------------------------------
// The certificate, field by field.

class SelfSignedCert : public testing::Test {
 protected:
  void SetUp() override {
    pair_ = makePair();
    cert_ = parseCert(pair_.certPEM);
    ASSERT_TRUE(cert_) << pair_.certPEM;
  }
  CertAndKey pair_;
  X509Ptr cert_;
};

TEST_F(SelfSignedCert, CertPemIsOneCertificateBlock) {
  expectPemBlock(pair_.certPEM, "CERTIFICATE");
}

TEST_F(SelfSignedCert, VersionSerialSignature) {
  EXPECT_EQ(X509_get_version(cert_.get()), X509_VERSION_3);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert_.get());
  EXPECT_EQ(ASN1_INTEGER_get(serial), 1);
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // positive
  EXPECT_EQ(X509_get_signature_nid(cert_.get()), NID_ecdsa_with_SHA256);
  // The signature algorithm inside the signed part agrees, without parameters.
  const X509_ALGOR* inner = X509_get0_tbs_sigalg(cert_.get());
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  X509_ALGOR_get0(&oid, &ptype, nullptr, inner);
  EXPECT_EQ(OBJ_obj2nid(oid), NID_ecdsa_with_SHA256);
  EXPECT_EQ(ptype, V_ASN1_UNDEF);
  // Signed with its own key.
  EVP_PKEY* pub = X509_get0_pubkey(cert_.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(X509_verify(cert_.get(), pub), 1);
}

TEST_F(SelfSignedCert, SubjectAndIssuerAreOnlyCommonNameTarnwick) {
  for (const X509_NAME* name :
       {X509_get_subject_name(cert_.get()), X509_get_issuer_name(cert_.get())}) {
    ASSERT_EQ(X509_NAME_entry_count(name), 1);
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), NID_commonName);
    EXPECT_EQ(asString(X509_NAME_ENTRY_get_data(e)), "tarnwick");
    // A printable string, the form certificate makers choose for such a name.
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(e)), V_ASN1_PRINTABLESTRING);
    char buf[256];
    X509_NAME_oneline(name, buf, sizeof buf);
    EXPECT_STREQ(buf, "/CN=tarnwick");
  }
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert_.get()), X509_get_issuer_name(cert_.get())),
            0);
}

TEST_F(SelfSignedCert, ValidityIsAnHourBeforeTo8760HoursAfter) {
  EXPECT_EQ(asTime(X509_get0_notBefore(cert_.get())), kNow - 3600);
  EXPECT_EQ(asTime(X509_get0_notAfter(cert_.get())), kNow + 8760L * 3600);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert_.get()), kNow - 3600), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert_.get()), kNow + 365L * 24 * 3600), 0);
  // Dates before 2050 as UTCTime (RFC 5280).
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert_.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(asString(X509_get0_notBefore(cert_.get())), "251231230000Z");
  EXPECT_EQ(asString(X509_get0_notAfter(cert_.get())), "270101000000Z");
}

TEST(SelfSignedCertTime, DatesFrom2050AreGeneralizedTime) {
  constexpr std::time_t k2050 = 2524608000;  // 2050-01-01 00:00:00 UTC
  CertAndKey pair = makePair(k2050 + 1800);
  X509Ptr cert = parseCert(pair.certPEM);
  ASSERT_TRUE(cert);
  // Half an hour into 2050, minus one hour: still 2049.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(asString(X509_get0_notBefore(cert.get())), "491231233000Z");
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(asString(X509_get0_notAfter(cert.get())), "20510101003000Z");
}

TEST(SelfSignedCertTime, UsesTheClock) {
  std::time_t before = std::time(nullptr);
  std::string error;
  std::optional<CertAndKey> made = selfSignedCert(&error);
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(made) << error;
  const CertAndKey& pair = *made;
  X509Ptr cert = parseCert(pair.certPEM);
  ASSERT_TRUE(cert);
  std::time_t nb = asTime(X509_get0_notBefore(cert.get()));
  std::time_t na = asTime(X509_get0_notAfter(cert.get()));
  EXPECT_GE(nb, before - 3600);
  EXPECT_LE(nb, after - 3600);
  EXPECT_GE(na, before + 8760L * 3600);
  EXPECT_LE(na, after + 8760L * 3600);
  EXPECT_EQ(pair.keyPEM.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
}

TEST_F(SelfSignedCert, ExtensionsAreKeyUsageExtKeyUsageSanInThatOrder) {
  ASSERT_EQ(X509_get_ext_count(cert_.get()), 3);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert_.get(), 0))), NID_key_usage);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert_.get(), 1))),
            NID_ext_key_usage);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert_.get(), 2))),
            NID_subject_alt_name);
}

TEST_F(SelfSignedCert, KeyUsageIsCriticalDigitalSignatureAndKeyEncipherment) {
  X509_EXTENSION* ext =
      X509_get_ext(cert_.get(), X509_get_ext_by_NID(cert_.get(), NID_key_usage, -1));
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  // BIT STRING, 5 unused bits, 1010 0000: bits 0 and 2 (flag value 5) and nothing else.
  EXPECT_EQ(extValue(ext), std::string("\x03\x02\x05\xa0", 4));
  EXPECT_EQ(X509_get_key_usage(cert_.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
}

TEST_F(SelfSignedCert, ExtendedKeyUsageIsServerAuthOnly) {
  int idx = X509_get_ext_by_NID(cert_.get(), NID_ext_key_usage, -1);
  ASSERT_GE(idx, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert_.get(), idx)), 0);
  ExtendedKeyUsagePtr eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert_.get(), NID_ext_key_usage, nullptr, nullptr)));
  ASSERT_TRUE(eku);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku.get()), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)), NID_server_auth);
  EXPECT_EQ(X509_get_extended_key_usage(cert_.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
}

TEST_F(SelfSignedCert, SanIsExactlyDnsTarnwickThenDnsLocalhost) {
  int idx = X509_get_ext_by_NID(cert_.get(), NID_subject_alt_name, -1);
  ASSERT_GE(idx, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert_.get(), idx)), 0);
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_TRUE(names);
  ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 2);
  const char* want[] = {"tarnwick", "localhost"};
  for (int i = 0; i < 2; ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    int type = -1;
    void* value = GENERAL_NAME_get0_value(gn, &type);
    ASSERT_EQ(type, GEN_DNS) << i;
    EXPECT_EQ(asString(static_cast<ASN1_IA5STRING*>(value)), want[i]);
  }
  // The exact DER: SEQUENCE { [2] "tarnwick", [2] "localhost" }.
  EXPECT_EQ(extValue(X509_get_ext(cert_.get(), idx)),
            std::string("\x30\x15\x82\x08tarnwick\x82\x09localhost", 23));
}

TEST_F(SelfSignedCert, NoBasicConstraintsNoKeyIdentifiers) {
  EXPECT_EQ(X509_get_ext_by_NID(cert_.get(), NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(cert_.get(), NID_subject_key_identifier, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(cert_.get(), NID_authority_key_identifier, -1), -1);
  EXPECT_EQ(X509_get0_subject_key_id(cert_.get()), nullptr);
  EXPECT_EQ(X509_get0_authority_key_id(cert_.get()), nullptr);
  EXPECT_EQ(X509_check_ca(cert_.get()), 0);
  const ASN1_BIT_STRING* issuerUid = nullptr;
  const ASN1_BIT_STRING* subjectUid = nullptr;
  X509_get0_uids(cert_.get(), &issuerUid, &subjectUid);
  EXPECT_EQ(issuerUid, nullptr);
  EXPECT_EQ(subjectUid, nullptr);
}

TEST_F(SelfSignedCert, PublicKeyIsP256) {
  EVP_PKEY* pub = X509_get0_pubkey(cert_.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  ASSERT_EQ(
      EVP_PKEY_get_utf8_string_param(pub, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr),
      1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 256);
}

// ---------------------------------------------------------------------------------------------
// The key: a traditional SEC 1 block, read here with a small DER walker so that the structure
// itself, not just OpenSSL's acceptance of it, is checked.

struct Tlv {
  unsigned tag = 0;
  std::string_view body;
};

// Reads one DER TLV from the front of `in` (short or long length form) and advances `in`.
bool readTlv(std::string_view* in, Tlv* out) {
  if (in->size() < 2) return false;
  out->tag = static_cast<unsigned char>((*in)[0]);
  std::size_t len = static_cast<unsigned char>((*in)[1]);
  std::size_t head = 2;
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    if (n == 0 || n > 2 || in->size() < 2 + n) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>((*in)[2 + i]);
    head += n;
  }
  if (in->size() < head + len) return false;
  out->body = in->substr(head, len);
  in->remove_prefix(head + len);
  return true;
}

TEST(SelfSignedKey, IsTraditionalEcPrivateKeyInSec1Form) {
  CertAndKey pair = makePair();
  EXPECT_EQ(pair.keyPEM.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  expectPemBlock(pair.keyPEM, "EC PRIVATE KEY");
  EXPECT_EQ(pair.keyPEM.find("Proc-Type"), std::string::npos);

  BioPtr bio(BIO_new_mem_buf(pair.keyPEM.data(), static_cast<int>(pair.keyPEM.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &len), 1);
  std::string label = name, headers = header;
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  EXPECT_EQ(label, "EC PRIVATE KEY");
  EXPECT_EQ(headers, "");

  // ECPrivateKey ::= SEQUENCE { version INTEGER (1), privateKey OCTET STRING,
  //   parameters [0] ECParameters OPTIONAL, publicKey [1] BIT STRING OPTIONAL }
  std::string_view in = der;
  Tlv seq;
  ASSERT_TRUE(readTlv(&in, &seq));
  EXPECT_EQ(seq.tag, 0x30u);
  EXPECT_TRUE(in.empty()) << "bytes after the structure";
  std::string_view body = seq.body;
  Tlv version, priv, params, pub;
  ASSERT_TRUE(readTlv(&body, &version));
  EXPECT_EQ(version.tag, 0x02u);
  EXPECT_EQ(version.body, std::string_view("\x01", 1));
  ASSERT_TRUE(readTlv(&body, &priv));
  EXPECT_EQ(priv.tag, 0x04u);
  EXPECT_EQ(priv.body.size(), 32u);
  ASSERT_TRUE(readTlv(&body, &params));
  EXPECT_EQ(params.tag, 0xa0u);
  // OBJECT IDENTIFIER 1.2.840.10045.3.1.7 (prime256v1).
  EXPECT_EQ(params.body, std::string_view("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10));
  ASSERT_TRUE(readTlv(&body, &pub));
  EXPECT_EQ(pub.tag, 0xa1u);
  std::string_view pubBody = pub.body;
  Tlv bits;
  ASSERT_TRUE(readTlv(&pubBody, &bits));
  EXPECT_EQ(bits.tag, 0x03u);
  ASSERT_EQ(bits.body.size(), 66u);  // no unused bits, then an uncompressed point 04 || X || Y
  EXPECT_EQ(bits.body[0], '\0');
  EXPECT_EQ(bits.body[1], '\x04');
  EXPECT_TRUE(body.empty());

  // That public key is the certificate's.
  X509Ptr cert = parseCert(pair.certPEM);
  ASSERT_TRUE(cert);
  unsigned char point[80];
  size_t pointLen = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(X509_get0_pubkey(cert.get()),
                                            OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                            &pointLen),
            1);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(point), pointLen), bits.body.substr(1));
}

TEST(SelfSignedKey, IsAP256KeyMatchingTheCertificate) {
  CertAndKey pair = makePair();
  EvpPkeyPtr key = parseKey(pair.keyPEM);
  X509Ptr cert = parseCert(pair.certPEM);
  ASSERT_TRUE(key);
  ASSERT_TRUE(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                           sizeof group, nullptr),
            1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
}

TEST(SelfSignedKey, TwoCallsGiveDifferentKeysAndCertificatesAlike) {
  CertAndKey a = makePair();
  CertAndKey b = makePair();
  EXPECT_NE(a.keyPEM, b.keyPEM);
  EXPECT_NE(a.certPEM, b.certPEM);
  X509Ptr ca = parseCert(a.certPEM);
  X509Ptr cb = parseCert(b.certPEM);
  ASSERT_TRUE(ca);
  ASSERT_TRUE(cb);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(ca.get()), X509_get0_pubkey(cb.get())), 1);
  EXPECT_EQ(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())),
            0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(ca.get()), X509_get_subject_name(cb.get())), 0);
  EXPECT_EQ(X509_check_host(cb.get(), "tarnwick", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cb.get(), "localhost", 0, 0, nullptr), 1);
  EvpPkeyPtr kb = parseKey(b.keyPEM);
  ASSERT_TRUE(kb);
  EXPECT_NE(X509_check_private_key(ca.get(), kb.get()), 1);
  ERR_clear_error();
}

// ---------------------------------------------------------------------------------------------
// Loading the pair.

SslCtxPtr serverCtx() { return SslCtxPtr(SSL_CTX_new(TLS_server_method())); }

TEST(LoadServerPair, AcceptsTheMadePairWithTheTlsSettings) {
  CertAndKey pair = makePair();
  // Start-up loads the objects the pair was made from rather than its PEM text: both ways
  // must end in the same settings.
  for (bool fromObjects : {false, true}) {
    SCOPED_TRACE(fromObjects ? "from the objects" : "from the PEM text");
    SslCtxPtr ctx = serverCtx();
    ASSERT_TRUE(ctx);
    std::string error;
    if (fromObjects) {
      ASSERT_TRUE(pair.cert && pair.key);
      ASSERT_TRUE(loadServerPair(ctx.get(), pair.cert.get(), pair.key.get(), &error)) << error;
      EXPECT_EQ(EVP_PKEY_eq(SSL_CTX_get0_privatekey(ctx.get()), parseKey(pair.keyPEM).get()), 1)
          << "the key object is the key of the PEM text";
    } else {
      ASSERT_TRUE(loadServerPair(ctx.get(), pair.certPEM, pair.keyPEM, &error)) << error;
    }
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
    // Both ends set, so that a host's OpenSSL configuration cannot move them.
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx.get()), kTlsSecurityLevel);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_NONE);
    X509Ptr cert = parseCert(pair.certPEM);
    ASSERT_NE(SSL_CTX_get0_certificate(ctx.get()), nullptr);
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx.get()), cert.get()), 0);
    STACK_OF(X509)* chain = nullptr;
    ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx.get(), &chain), 1);
    EXPECT_EQ(chain == nullptr ? 0 : sk_X509_num(chain), 0);  // a chain of one: the leaf alone
    EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
  }
}

TEST(LoadServerPair, RejectsAMismatchedPair) {
  CertAndKey a = makePair();
  CertAndKey b = makePair();
  for (bool fromObjects : {false, true}) {
    SCOPED_TRACE(fromObjects ? "from the objects" : "from the PEM text");
    SslCtxPtr ctx = serverCtx();
    std::string error;
    EXPECT_FALSE(fromObjects ? loadServerPair(ctx.get(), a.cert.get(), b.key.get(), &error)
                             : loadServerPair(ctx.get(), a.certPEM, b.keyPEM, &error));
    EXPECT_NE(error.find("private key does not match public key"), std::string::npos) << error;
    // Nothing was loaded.
    EXPECT_EQ(SSL_CTX_get0_certificate(ctx.get()), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(LoadServerPair, RejectsGarbageWithATextNamingThePart) {
  CertAndKey pair = makePair();
  struct Case {
    const char* desc;
    std::string cert, key;
    const char* mention;
  };
  std::string truncated = pair.certPEM.substr(0, pair.certPEM.size() / 2);
  std::string corrupted = pair.certPEM;
  corrupted[40] = corrupted[40] == 'A' ? 'B' : 'A';
  corrupted[41] = corrupted[41] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"garbage certificate", "not a certificate", pair.keyPEM, "certificate"},
      {"empty certificate", "", pair.keyPEM, "certificate"},
      {"truncated certificate", truncated, pair.keyPEM, "certificate"},
      {"key given as certificate", pair.keyPEM, pair.keyPEM, "certificate"},
      {"garbage key", pair.certPEM,
       "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", "private key"},
      {"empty key", pair.certPEM, "", "private key"},
      {"certificate given as key", pair.certPEM, pair.certPEM, "private key"},
      {"swapped", pair.keyPEM, pair.certPEM, "certificate"},
  };
  for (const auto& c : cases) {
    SslCtxPtr ctx = serverCtx();
    std::string error;
    EXPECT_FALSE(loadServerPair(ctx.get(), c.cert, c.key, &error)) << c.desc;
    EXPECT_NE(error.find(c.mention), std::string::npos) << c.desc << ": " << error;
    EXPECT_GT(error.size(), std::strlen(c.mention) + 10) << c.desc << ": " << error;
    EXPECT_EQ(SSL_CTX_get0_certificate(ctx.get()), nullptr) << c.desc;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.desc << ": the error queue is drained";
  }
  // A corrupted body either fails to parse or yields a certificate that the key does not fit.
  SslCtxPtr ctx = serverCtx();
  std::string error;
  EXPECT_FALSE(loadServerPair(ctx.get(), corrupted, pair.keyPEM, &error));
  EXPECT_FALSE(error.empty());
}

TEST(LoadServerPair, AnEncryptedKeyFailsWithoutAskingForAPassphrase) {
  CertAndKey pair = makePair();
  EvpPkeyPtr key = parseKey(pair.keyPEM);
  ASSERT_TRUE(key);
  BioPtr bio(BIO_new(BIO_s_mem()));
  static char pass[] = "secret";
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), key.get(), EVP_aes_128_cbc(),
                                     reinterpret_cast<unsigned char*>(pass), 6, nullptr, nullptr),
            1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string encrypted(data, static_cast<std::size_t>(len));
  SslCtxPtr ctx = serverCtx();
  std::string error;
  EXPECT_FALSE(loadServerPair(ctx.get(), pair.certPEM, encrypted, &error));
  EXPECT_NE(error.find("private key"), std::string::npos) << error;
}

TEST(OpensslError, DrainsTheQueueIntoOneLine) {
  ERR_clear_error();
  EXPECT_EQ(opensslError(), "unknown OpenSSL error");
  BioPtr bio(BIO_new_mem_buf("garbage", 7));
  EXPECT_EQ(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), nullptr);
  std::string text = opensslError();
  EXPECT_NE(text.find("no start line"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Real handshakes in memory: a client SSL and a server SSL over a BIO pair.

// Alerts seen by an SSL object, as (level << 8) | description.
struct Alerts {
  std::vector<int> sent, received;
};

void recordAlerts(const SSL* ssl, int where, int ret) {
  if (!(where & SSL_CB_ALERT)) return;
  auto* alerts = static_cast<Alerts*>(SSL_get_app_data(ssl));
  if (!alerts) return;
  ((where & SSL_CB_READ) ? alerts->received : alerts->sent).push_back(ret & 0xff);
}

bool has(const std::vector<int>& v, int x) {
  for (int e : v)
    if (e == x) return true;
  return false;
}

std::string alpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

struct ClientOptions {
  std::vector<std::string> alpn;  // empty offers no ALPN
  int minVersion = 0, maxVersion = 0;
  bool legacyAllowed = false;             // security level 0, so that TLS 1.0/1.1 may be offered
  const std::string* trustPEM = nullptr;  // verify the server against this certificate
  std::string host;                       // checked name, with trustPEM; also sent as SNI
  std::string ip;                         // checked IP address, with trustPEM
  std::string sni;                        // server name sent
  bool offerClientCert = false;           // watch for a certificate request

  ClientOptions& setAlpn(std::vector<std::string> v) {
    alpn = std::move(v);
    return *this;
  }
  ClientOptions& setMinVersion(int v) {
    minVersion = v;
    return *this;
  }
  ClientOptions& setMaxVersion(int v) {
    maxVersion = v;
    return *this;
  }
  ClientOptions& setLegacyAllowed(bool v) {
    legacyAllowed = v;
    return *this;
  }
  ClientOptions& setTrustPEM(const std::string* v) {
    trustPEM = v;
    return *this;
  }
  ClientOptions& setHost(std::string v) {
    host = std::move(v);
    return *this;
  }
  ClientOptions& setIp(std::string v) {
    ip = std::move(v);
    return *this;
  }
  ClientOptions& setSni(std::string v) {
    sni = std::move(v);
    return *this;
  }
  ClientOptions& setOfferClientCert(bool v) {
    offerClientCert = v;
    return *this;
  }
};

struct Outcome {
  bool clientOk = false, serverOk = false;
  std::string alpn;
  int version = 0;
  long verifyResult = X509_V_OK;
  Alerts client, server;
  bool certificateRequested = false;
  bool serverSawPeerCert = false;
  X509Ptr presented;  // the server's certificate as the client got it
  int presentedChainLength = 0;
};

int noteCertRequest(SSL* ssl, X509**, EVP_PKEY**) {
  *static_cast<bool*>(SSL_get_ex_data(ssl, 1)) = true;
  return 0;  // send no certificate
}

class Handshake : public testing::Test {
 protected:
  void SetUp() override {
    pair_ = makePair();
    server_ = serverCtx();
    ASSERT_TRUE(server_);
    std::string error;
    ASSERT_TRUE(loadServerPair(server_.get(), pair_.certPEM, pair_.keyPEM, &error)) << error;
    enableAlpn(server_.get());
  }

  SslCtxPtr clientCtx(const ClientOptions& o) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (o.legacyAllowed) {
      SSL_CTX_set_security_level(ctx.get(), 0);
      SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    }
    if (o.minVersion) SSL_CTX_set_min_proto_version(ctx.get(), o.minVersion);
    if (o.maxVersion) SSL_CTX_set_max_proto_version(ctx.get(), o.maxVersion);
    if (!o.alpn.empty()) {
      std::string wire = alpnWire(o.alpn);
      EXPECT_EQ(
          SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                  static_cast<unsigned>(wire.size())),
          0);
    }
    if (o.trustPEM) {
      X509Ptr trusted = parseCert(*o.trustPEM);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), trusted.get());
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      // The pair was made at kNow: it is verified then, not against the wall clock, which
      // leaves its validity a year later.
      X509_VERIFY_PARAM_set_time(SSL_CTX_get0_param(ctx.get()), kNow);
    } else {
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    if (o.offerClientCert) SSL_CTX_set_client_cert_cb(ctx.get(), noteCertRequest);
    return ctx;
  }

  Outcome run(const ClientOptions& o) {
    Outcome out;
    SslCtxPtr cctx = clientCtx(o);
    SslPtr client(SSL_new(cctx.get()));
    SslPtr server(SSL_new(server_.get()));
    SSL_set_app_data(client.get(), &out.client);
    SSL_set_app_data(server.get(), &out.server);
    SSL_set_ex_data(client.get(), 1, &out.certificateRequested);
    SSL_set_info_callback(client.get(), recordAlerts);
    SSL_set_info_callback(server.get(), recordAlerts);
    if (!o.host.empty()) {
      EXPECT_EQ(SSL_set1_host(client.get(), o.host.c_str()), 1);
      SSL_set_tlsext_host_name(client.get(), o.host.c_str());
    }
    if (!o.sni.empty()) SSL_set_tlsext_host_name(client.get(), o.sni.c_str());
    if (!o.ip.empty()) {
      EXPECT_EQ(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client.get()), o.ip.c_str()), 1);
    }
    BIO* cb = nullptr;
    BIO* sb = nullptr;
    EXPECT_EQ(BIO_new_bio_pair(&cb, 0, &sb, 0), 1);
    SSL_set_bio(client.get(), cb, cb);
    SSL_set_bio(server.get(), sb, sb);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());

    bool clientFailed = false, serverFailed = false;
    auto step = [](SSL* ssl, bool* ok, bool* failed) {
      if (*ok || *failed) return;
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *ok = true;
        return;
      }
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) *failed = true;
    };
    for (int i = 0; i < 20; ++i) {
      step(client.get(), &out.clientOk, &clientFailed);
      step(server.get(), &out.serverOk, &serverFailed);
      if ((out.clientOk || clientFailed) && (out.serverOk || serverFailed)) break;
    }
    ERR_clear_error();
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(client.get(), &proto, &len);
    out.alpn.assign(reinterpret_cast<const char*>(proto), len);
    const unsigned char* sproto = nullptr;
    unsigned slen = 0;
    SSL_get0_alpn_selected(server.get(), &sproto, &slen);
    EXPECT_EQ(out.alpn, std::string(reinterpret_cast<const char*>(sproto), slen))
        << "both ends agree on ALPN";
    out.version = out.clientOk ? SSL_version(client.get()) : 0;
    out.verifyResult = SSL_get_verify_result(client.get());
    out.serverSawPeerCert = SSL_get0_peer_certificate(server.get()) != nullptr;
    if (X509* p = SSL_get0_peer_certificate(client.get())) {
      X509_up_ref(p);
      out.presented.reset(p);
    }
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get());
    out.presentedChainLength = chain ? sk_X509_num(chain) : 0;
    return out;
  }

  CertAndKey pair_;
  SslCtxPtr server_;
};

// Alert descriptions (RFC 8446 6).
constexpr int kProtocolVersion = 70;
constexpr int kDecodeError = 50;
constexpr int kNoApplicationProtocol = 120;
constexpr int kBadCertificate = 42;
constexpr int kUnknownCa = 48;

// The server prefers h2, then http/1.1, whatever order the client offers them in; an offer
// with neither is refused with no_application_protocol instead of falling back to no ALPN,
// and a client that offers no ALPN at all gets none.
TEST_F(Handshake, AlpnOffersGetTheServersChoiceOrARefusal) {
  struct Case {
    const char* name;
    std::vector<std::string> offer;  // empty: no ALPN extension
    const char* alpn;                // nullptr: the handshake is refused
  };
  const Case cases[] = {
      {"h2 and http/1.1 get h2", {"h2", "http/1.1"}, "h2"},
      {"the server's preference wins over the client's order", {"http/1.1", "h2"}, "h2"},
      {"http/1.1 only gets http/1.1", {"http/1.1"}, "http/1.1"},
      {"no ALPN gets none", {}, ""},
      {"an unsupported protocol plus http/1.1 gets http/1.1", {"spdy/3", "http/1.1"}, "http/1.1"},
      {"spdy/3 only is refused", {"spdy/3"}, nullptr},
      {"h2c only is refused", {"h2c"}, nullptr},
      {"http/1.0 and h3 are refused", {"http/1.0", "h3"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(ClientOptions().setAlpn(c.offer));
    if (!c.alpn) {
      EXPECT_FALSE(o.clientOk);
      EXPECT_FALSE(o.serverOk);
      EXPECT_TRUE(has(o.server.sent, kNoApplicationProtocol));
      EXPECT_TRUE(has(o.client.received, kNoApplicationProtocol));
      continue;
    }
    EXPECT_TRUE(o.clientOk);
    EXPECT_TRUE(o.serverOk);
    EXPECT_EQ(o.alpn, c.alpn);
    EXPECT_TRUE(o.server.sent.empty()) << "the server sent an alert";
  }
}

TEST_F(Handshake, Tls12AndTls13Succeed) {
  Outcome o12 = run(ClientOptions().setAlpn({"h2", "http/1.1"}).setMaxVersion(TLS1_2_VERSION));
  EXPECT_TRUE(o12.clientOk && o12.serverOk);
  EXPECT_EQ(o12.version, TLS1_2_VERSION);
  EXPECT_EQ(o12.alpn, "h2");
  Outcome o13 = run(ClientOptions().setAlpn({"http/1.1"}).setMinVersion(TLS1_3_VERSION));
  EXPECT_TRUE(o13.clientOk && o13.serverOk);
  EXPECT_EQ(o13.version, TLS1_3_VERSION);
  EXPECT_EQ(o13.alpn, "http/1.1");
  Outcome def = run(ClientOptions());
  EXPECT_EQ(def.version, TLS1_3_VERSION) << "the highest version is TLS 1.3";
}

TEST_F(Handshake, ClientsCappedBelowTls12Fail) {
  for (int max : {TLS1_1_VERSION, TLS1_VERSION}) {
    Outcome o = run(ClientOptions().setMaxVersion(max).setLegacyAllowed(true));
    EXPECT_FALSE(o.clientOk) << max;
    EXPECT_FALSE(o.serverOk) << max;
    // The server is the one refusing: the client did offer the old version.
    EXPECT_TRUE(has(o.server.sent, kProtocolVersion)) << max;
  }
}

TEST_F(Handshake, NoClientCertificateIsRequested) {
  Outcome o = run(ClientOptions().setOfferClientCert(true));
  EXPECT_TRUE(o.clientOk && o.serverOk);
  EXPECT_FALSE(o.certificateRequested);
  EXPECT_FALSE(o.serverSawPeerCert);
  Outcome o12 = run(ClientOptions().setMaxVersion(TLS1_2_VERSION).setOfferClientCert(true));
  EXPECT_TRUE(o12.clientOk && o12.serverOk);
  EXPECT_FALSE(o12.certificateRequested);
}

TEST_F(Handshake, TrustingClientAcceptsLocalhostAndTarnwick) {
  for (const char* host : {"localhost", "tarnwick", "LOCALHOST"}) {
    Outcome o = run(ClientOptions().setAlpn({"h2"}).setTrustPEM(&pair_.certPEM).setHost(host));
    EXPECT_TRUE(o.clientOk) << host << ": " << X509_verify_cert_error_string(o.verifyResult);
    EXPECT_TRUE(o.serverOk) << host;
    EXPECT_EQ(o.verifyResult, X509_V_OK) << host;
  }
}

TEST_F(Handshake, TrustingClientRejectsOtherNamesAndIpAddresses) {
  Outcome ip = run(ClientOptions().setTrustPEM(&pair_.certPEM).setIp("127.0.0.1"));
  EXPECT_FALSE(ip.clientOk);
  EXPECT_EQ(ip.verifyResult, X509_V_ERR_IP_ADDRESS_MISMATCH);
  EXPECT_TRUE(has(ip.server.received, kBadCertificate));
  Outcome ip6 = run(ClientOptions().setTrustPEM(&pair_.certPEM).setIp("::1"));
  EXPECT_FALSE(ip6.clientOk);
  EXPECT_EQ(ip6.verifyResult, X509_V_ERR_IP_ADDRESS_MISMATCH);
  for (const char* host : {"example.com", "www.localhost", "tarnwick.local", "localhos"}) {
    Outcome o = run(ClientOptions().setTrustPEM(&pair_.certPEM).setHost(host));
    EXPECT_FALSE(o.clientOk) << host;
    EXPECT_EQ(o.verifyResult, X509_V_ERR_HOSTNAME_MISMATCH) << host;
  }
}

TEST_F(Handshake, VerifyingClientWithoutTheCertificateRefusesIt) {
  // Trusts another start's certificate, as a client with only other roots would.
  CertAndKey other = makePair();
  Outcome o = run(ClientOptions().setTrustPEM(&other.certPEM).setHost("localhost"));
  EXPECT_FALSE(o.clientOk);
  EXPECT_FALSE(o.serverOk);
  EXPECT_EQ(o.verifyResult, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_TRUE(has(o.server.received, kUnknownCa));
}

TEST_F(Handshake, TheOneCertificateIsPresentedWhateverTheServerName) {
  X509Ptr mine = parseCert(pair_.certPEM);
  for (const char* sni : {"", "example.com", "tarnwick", "localhost"}) {
    Outcome o = run(ClientOptions().setSni(sni));
    EXPECT_TRUE(o.clientOk && o.serverOk) << sni;
    ASSERT_TRUE(o.presented) << sni;
    EXPECT_EQ(X509_cmp(o.presented.get(), mine.get()), 0) << sni;
    EXPECT_EQ(o.presentedChainLength, 1) << sni;
  }
}

// ---------------------------------------------------------------------------------------------
// Hand-made ClientHellos: a malformed ALPN list is refused with decode_error.

// The bytes a fresh client sends first (its ClientHello record), offering `alpn`.
std::string clientHello(const std::vector<std::string>& alpn) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  std::string wire = alpnWire(alpn);
  SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  SslPtr ssl(SSL_new(ctx.get()));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), rbio, wbio);
  SSL_set_connect_state(ssl.get());
  EXPECT_EQ(SSL_do_handshake(ssl.get()), -1);
  char* data = nullptr;
  long len = BIO_get_mem_data(wbio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The offset of the ALPN extension's data (its 2-byte list length) in a ClientHello record.
std::size_t alpnOffset(const std::string& rec) {
  auto u8 = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(rec.at(i)));
  };
  auto u16 = [&](std::size_t i) { return (u8(i) << 8) | u8(i + 1); };
  std::size_t p = 5 + 4 + 2 + 32;  // record header, handshake header, version, random
  p += 1 + u8(p);                  // session id
  p += 2 + u16(p);                 // cipher suites
  p += 1 + u8(p);                  // compression methods
  std::size_t end = p + 2 + u16(p);
  p += 2;
  while (p + 4 <= end) {
    std::size_t type = u16(p), len = u16(p + 2);
    if (type == 0x0010) return p + 4;
    p += 4 + len;
  }
  return std::string::npos;
}

// Feeds `hello` to a fresh server SSL and returns the alerts it sent.
Alerts serverAnswer(SSL_CTX* ctx, const std::string& hello, bool* ok) {
  Alerts alerts;
  SslPtr ssl(SSL_new(ctx));
  SSL_set_app_data(ssl.get(), &alerts);
  SSL_set_info_callback(ssl.get(), recordAlerts);
  // A writable memory BIO: once drained it asks to retry, like a socket without data, where
  // a read-only one would report the end of the stream.
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO_write(rbio, hello.data(), static_cast<int>(hello.size()));
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), rbio, wbio);
  SSL_set_accept_state(ssl.get());
  int r = SSL_do_handshake(ssl.get());
  *ok = r == 1 || SSL_get_error(ssl.get(), r) == SSL_ERROR_WANT_READ;
  ERR_clear_error();
  return alerts;
}

TEST_F(Handshake, HandMadeClientHelloAlerts) {
  const std::string hello = clientHello({"h2"});
  const std::size_t at = alpnOffset(hello);
  ASSERT_NE(at, std::string::npos);
  // Extension data: list length 3, then name length 2, "h2".
  ASSERT_EQ(hello.substr(at, 5), std::string("\x00\x03\x02h2", 5));

  bool ok = false;
  Alerts plain = serverAnswer(server_.get(), hello, &ok);
  EXPECT_TRUE(ok) << "the unmodified hello is accepted";
  EXPECT_TRUE(plain.sent.empty());

  struct Case {
    const char* desc;
    std::string patch;  // replaces the 5 bytes of extension data
    int alert;
  };
  const Case cases[] = {
      {"zero-length name", std::string("\x00\x03\x00h2", 5), kDecodeError},
      {"name length past the end", std::string("\x00\x03\x03h2", 5), kDecodeError},
      {"list length short of the names", std::string("\x00\x02\x02h2", 5), kDecodeError},
      {"unknown name", std::string("\x00\x03\x02x2", 5), kNoApplicationProtocol},
      {"h2 in capitals", std::string("\x00\x03\x02H2", 5), kNoApplicationProtocol},
  };
  for (const auto& c : cases) {
    std::string bad = hello;
    bad.replace(at, 5, c.patch);
    Alerts a = serverAnswer(server_.get(), bad, &ok);
    EXPECT_FALSE(ok) << c.desc;
    EXPECT_TRUE(has(a.sent, c.alert)) << c.desc << ": sent " << testing::PrintToString(a.sent);
  }
}

}  // namespace
