/*
 * Makes one TLS connection to a local port, on the terms a probe sets, and reports what was
 * negotiated. A failed TCP connect or handshake comes back as text in the outcome's error, with
 * connected left false. The certificate and protocol details are filled in only after a successful
 * handshake, and both paths then share the same clean-up.
 */
#include "tls_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"

namespace e2e {

TlsOutcome probeTls(int port, const TlsProbe& probe) {
  TlsOutcome out;
  int fd = connectTo(port);
  if (fd < 0) {
    out.error = "connect failed";
    return out;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Old protocol versions are only offered at security level 0 in OpenSSL 3.
  SSL_CTX_set_security_level(ctx, 0);
  if (probe.minVersion) SSL_CTX_set_min_proto_version(ctx, probe.minVersion);
  if (probe.maxVersion) SSL_CTX_set_max_proto_version(ctx, probe.maxVersion);
  if (!probe.alpn.empty()) {
    // ALPN's wire format puts a length byte before each name, so "h2" becomes the bytes 2, 'h',
    // '2'. A name must therefore be 1 to 255 bytes long.
    std::string wire;
    for (const auto& p : probe.alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!probe.sni.empty()) SSL_set_tlsext_host_name(ssl, probe.sni.c_str());
  if (SSL_connect(ssl) == 1) {
    out.connected = true;
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &p, &len);
    out.alpn.assign(reinterpret_cast<const char*>(p), len);
    out.version = SSL_get_version(ssl);
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) out.chainLength = sk_X509_num(chain);
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(bio, cert);
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      // The memory belongs to the BIO, so the text is copied out before the BIO is freed.
      out.certPEM.assign(data, static_cast<size_t>(n));
      BIO_free(bio);
      X509_free(cert);
    }
    SSL_shutdown(ssl);
  } else {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    out.error = buf;
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

}  // namespace e2e
