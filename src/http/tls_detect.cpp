/*
 * Reads from a newly accepted socket until classifyFirstBytes reaches a decision, then answers and
 * closes, logs and closes, or runs a TLS handshake that ends in an HTTP/2 or HTTP/1.x session.
 * Bytes read while deciding are kept in head_ and passed to the handshake, because the socket will
 * not deliver them again. Each pending operation holds a shared_ptr to the detector, which keeps
 * its buffers and members alive until the handler has run. Ownership moves along the path: the
 * socket into stream_, then the stream and token into the session.
 */
#include "http/tls_detect.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <memory>
#include <optional>

#include "http/http1.h"
#include "http/http2.h"
#include "http/log.h"
#include "http/sniff.h"

namespace tarnwick::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The first bytes of a connection on the TLS port decide what it gets: a TLS handshake, a
// raw 400 for plain HTTP, or a logged refusal.
class TlsDetector : public std::enable_shared_from_this<TlsDetector> {
 public:
  TlsDetector(tcp::socket socket, std::string remote, ConnectionToken token, const Router& router,
              SSL_CTX* tls, const ServerOptions& options)
      : token_(std::move(token)),
        socket_(std::move(socket)),
        router_(router),
        tls_(tls),
        options_(options),
        remote_(std::move(remote)) {}

  void run() { doRead(); }
  tcp::socket::executor_type executor() { return socket_.get_executor(); }

 private:
  void doRead() {
    // Appends after the bytes already held. NeedMore is returned only below 5 bytes, so at least
    // 4092 of the 4096 are still free and the buffer is never empty.
    socket_.async_read_some(asio::buffer(head_.data() + headLen_, head_.size() - headLen_),
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(boost::system::error_code ec, std::size_t n) {
    headLen_ += n;
    std::string_view seen(head_.data(), headLen_);
    FirstBytes kind = classifyFirstBytes(seen);
    if (kind == FirstBytes::NeedMore) {
      // The error counts only while undecided: a failed read adds 0 bytes, so the loop must end
      // here instead of reading again.
      if (ec) return handshakeError(ec == asio::error::eof ? "EOF" : ec.message());
      return doRead();
    }
    if (kind == FirstBytes::PlainHttp) return answerPlainHttp();
    if (kind == FirstBytes::Other) {
      return handshakeError("first record does not look like a TLS handshake");
    }
    startHandshake();
  }

  void answerPlainHttp() {
    static constexpr std::string_view kReply =
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    logLine("http: TLS handshake error from " + remote_ +
            ": client sent an HTTP request to an HTTPS server");
    // kReply is static, so its bytes outlast the asynchronous write. The handler closes the socket
    // whether or not the write succeeded.
    asio::async_write(socket_, asio::buffer(kReply.data(), kReply.size()),
                      [self = shared_from_this()](boost::system::error_code, std::size_t) {
                        boost::system::error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->socket_.close(ignored);
                      });
  }

  void handshakeError(const std::string& reason) {
    logLine("http: TLS handshake error from " + remote_ + ": " + reason);
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  void startHandshake() {
    try {
      stream_.emplace(std::move(socket_), tls_);
    } catch (const boost::system::system_error& e) {
      return handshakeError(e.code().message());
    }
    // The buffered bytes may be only part of the ClientHello, even the single byte 0x16; the
    // handshake takes the rest from the socket.
    stream_->async_handshake(asio::buffer(head_.data(), headLen_),
                             [self = shared_from_this()](boost::system::error_code ec,
                                                         std::size_t) { self->onHandshake(ec); });
  }

  void onHandshake(boost::system::error_code ec) {
    if (ec) {
      std::string reason = ec.message();
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) reason = "EOF";
      logLine("http: TLS handshake error from " + remote_ + ": " + reason);
      boost::system::error_code ignored;
      // The socket now belongs to stream_, so it is closed there; handshakeError would close
      // socket_ instead.
      stream_->socket().close(ignored);
      return;
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_->ssl(), &proto, &len);
    // ALPN names are not null-terminated, so the length is checked first. With no protocol
    // selected len is 0, and the connection falls through to HTTP/1.x.
    if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
      startHttp2(std::move(*stream_), router_, options_, remote_, std::move(token_));
      return;
    }
    std::make_shared<Http1Session<TlsServerStream>>(std::move(*stream_),
                                                    boost::beast::flat_buffer(), router_, options_,
                                                    remote_, std::move(token_))
        ->run();
  }

  ConnectionToken token_;
  tcp::socket socket_;
  const Router& router_;
  SSL_CTX* tls_;
  const ServerOptions& options_;
  std::string remote_;
  // A TLS record header is 5 bytes: type (0x16 for a handshake), version (2), length (2).
  // The whole ClientHello usually arrives in the first read, so read generously and hand
  // everything to the handshake.
  std::array<char, 4096> head_{};
  std::size_t headLen_ = 0;
  // Empty until the first bytes call for TLS, since building it takes over the socket.
  std::optional<TlsServerStream> stream_;
};

}  // namespace

void detectTls(tcp::socket socket, std::string remote, ConnectionToken token, const Router& router,
               SSL_CTX* tls, const ServerOptions& options) {
  // A shared_ptr must own the detector before run(), because doRead calls shared_from_this.
  auto detector = std::make_shared<TlsDetector>(std::move(socket), std::move(remote),
                                                std::move(token), router, tls, options);
  // Start on the connection's own thread: from here on only that thread touches it.
  asio::post(detector->executor(), [detector] { detector->run(); });
}

}  // namespace tarnwick::http
