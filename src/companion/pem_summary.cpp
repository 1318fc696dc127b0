#include "companion/pem_summary.h"

#include <openssl/pem.h>

#include <cctype>
#include <ctime>

#include "http/openssl.h"

namespace tarnwick {

namespace {

std::string asn1TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string nameText(const X509_NAME* name) {
  http::BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

json::Value pemSummary(std::string_view bytes) {
  if (bytes.find("-----BEGIN ") == std::string_view::npos) return json::Value();
  auto bio = [&] {
    return http::BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  };
  if (http::X509Ptr cert{PEM_read_bio_X509(bio().get(), nullptr, http::noPassphrase, nullptr)}) {
    json::Array dns;
    auto* sans = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = g->d.dNSName;
      dns.emplace_back(std::string(reinterpret_cast<const char*>(s->data), s->length));
    }
    GENERAL_NAMES_free(sans);
    ERR_clear_error();
    return json::Object{{"kind", json::Value("certificate")},
                        {"subject", json::Value(nameText(X509_get_subject_name(cert.get())))},
                        {"dnsNames", json::Value(std::move(dns))},
                        {"notAfter", json::Value(asn1TimeText(X509_get0_notAfter(cert.get())))}};
  }
  ERR_clear_error();
  if (http::EvpPkeyPtr key{
          PEM_read_bio_PrivateKey(bio().get(), nullptr, http::noPassphrase, nullptr)}) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    return json::Object{{"kind", json::Value("private key")},
                        {"type", json::Value(type ? type : "unknown")},
                        {"bits", json::Value(EVP_PKEY_get_bits(key.get()))}};
  }
  ERR_clear_error();
  return json::Object{{"kind", json::Value("unreadable PEM")}};
}

std::string certificateFingerprint(const std::string& pem) {
  http::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  http::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, http::noPassphrase, nullptr)};
  if (!cert) {
    ERR_clear_error();
    return "";
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) {
    ERR_clear_error();
    return "";
  }
  const std::string hex =
      http::sha256Hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out.push_back(':');
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i]))));
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1]))));
  }
  return out;
}

}  // namespace tarnwick
