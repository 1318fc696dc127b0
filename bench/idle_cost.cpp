// idle_cost: what one idle server-side TLS connection costs in this process, with tarnwick's
// TlsServerStream and with Asio's ssl::stream for comparison.
//
//   idle_cost tls-socket|asio [COUNT]
//
// A child process opens COUNT (default 2000) loopback TLS connections one after another, each
// sending one request and reading its reply, and holds them all. This process serves them on
// one thread (handshake, one request, one reply, then idle with a read pending, as a keep-alive
// connection waits for its next request) and prints one line:
//
//   STREAM COUNT connections: RSS +N KiB (X KiB each), heap in use Y KiB each
//
// measured from before the first accept to when the last connection went idle. Run each stream
// in a process of its own (bench/idle_cost.sh does) so that neither inherits the other's pages.
// Built by bench/idle_cost.sh; not part of the CMake build.
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "http/openssl.h"
#include "http/tls_stream.h"

using namespace tarnwick;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using http::TlsServerStream;
using AsioStream = ssl::stream<tcp::socket>;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "idle_cost: %s\n", what);
  std::exit(1);
}

// A throwaway P-256 key and self-signed certificate for "localhost".
void useSelfSignedIdentity(SSL_CTX* ctx) {
  http::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  http::X509Ptr cert(X509_new());
  if (!key || !cert) die("no key or certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) die("cannot sign the certificate");
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    die("cannot load the certificate");
  }
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kOurs[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The server settings as the application makes them: certificate, TLS 1.2 at least, ALPN,
// released buffers.
void configureServer(SSL_CTX* ctx) {
  useSelfSignedIdentity(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
}

long vmRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// In a child process, so that the clients' memory is not counted: opens `count` TLS
// connections one after another, each sending one request and reading its reply, then holds
// them all open, says so on `ready`, and waits for `release` to close.
[[noreturn]] void runIdleClients(tcp::endpoint server, int count, int ready, int release) {
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::vector<SSL*> held;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, server.data(), server.size()) != 0) _exit(2);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* s = SSL_new(ctx);
    SSL_set_fd(s, fd);
    if (SSL_connect(s) != 1) _exit(3);
    static constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (SSL_write(s, kRequest, sizeof kRequest - 1) <= 0) _exit(4);
    std::string reply;
    char buf[512];
    while (reply.find("\r\n\r\nok") == std::string::npos) {
      int n = SSL_read(s, buf, sizeof buf);
      if (n <= 0) _exit(5);
      reply.append(buf, static_cast<std::size_t>(n));
    }
    held.push_back(s);
  }
  char one = 1;
  if (::write(ready, &one, 1) != 1) _exit(6);
  while (::read(release, &one, 1) > 0) {
  }
  _exit(0);
}

// One server connection: handshake, one request, one reply, then idle with a read pending.
template <class Stream>
struct IdleConnection {
  IdleConnection(tcp::socket&& socket, SSL_CTX* ctx, ssl::context& asioCtx)
      : stream(makeStream(std::move(socket), ctx, asioCtx)) {}

  static Stream makeStream(tcp::socket&& socket, SSL_CTX* ctx, ssl::context& asioCtx) {
    if constexpr (std::is_same_v<Stream, TlsServerStream>) {
      return TlsServerStream(std::move(socket), ctx);
    } else {
      return Stream(std::move(socket), asioCtx);
    }
  }

  void start(std::function<void()> onIdle) {
    auto onHandshake = [this, onIdle](error_code ec) {
      if (ec) return fail(ec);
      stream.async_read_some(asio::buffer(buf), [this, onIdle](error_code ec, std::size_t) {
        if (ec) return fail(ec);
        static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        asio::async_write(stream, asio::buffer(kReply), [this, onIdle](error_code ec, std::size_t) {
          if (ec) return fail(ec);
          stream.async_read_some(asio::buffer(buf), [](error_code, std::size_t) {});
          onIdle();
        });
      });
    };
    // tarnwick's stream is server-side only and takes no handshake type.
    if constexpr (std::is_same_v<Stream, TlsServerStream>) {
      stream.async_handshake(std::move(onHandshake));
    } else {
      stream.async_handshake(ssl::stream_base::server, std::move(onHandshake));
    }
  }

  void fail(error_code ec) {
    std::fprintf(stderr, "idle_cost: idle connection: %s\n", ec.message().c_str());
    std::exit(1);
  }

  Stream stream;
  std::array<char, 256> buf{};
};

struct IdleCost {
  long rssKiB;
  std::size_t heapBytes;
};

template <class Stream>
IdleCost measureIdle(int count) {
  asio::io_context ioc;
  ssl::context tls(ssl::context::tls_server);
  configureServer(tls.native_handle());
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen(asio::socket_base::max_listen_connections);

  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) die("pipe");
  pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    runIdleClients(acceptor.local_endpoint(), count, ready[1], release[0]);
  }
  ::close(ready[1]);
  ::close(release[0]);

  std::vector<std::unique_ptr<IdleConnection<Stream>>> connections;
  connections.reserve(static_cast<std::size_t>(count));
  int idle = 0;
  IdleCost before{vmRssKiB(), heapInUse()}, after{};
  // Runs on this (the main) thread only, so that every allocation lands in the main malloc
  // arena, which is the one mallinfo2 reports.
  std::function<void()> onIdle = [&] {
    if (++idle < count) return;
    after = {vmRssKiB(), heapInUse()};
    for (auto& c : connections) beast::get_lowest_layer(c->stream).close();
  };
  std::function<void()> acceptOne = [&] {
    acceptor.async_accept([&](error_code ec, tcp::socket socket) {
      if (ec) die("accept failed");
      socket.set_option(tcp::no_delay(true));  // as the listener does
      connections.push_back(
          std::make_unique<IdleConnection<Stream>>(std::move(socket), tls.native_handle(), tls));
      connections.back()->start(onIdle);
      if (static_cast<int>(connections.size()) < count) acceptOne();
    });
  };
  acceptOne();
  ioc.run();

  char one = 0;
  if (::read(ready[0], &one, 1) != 1) die("the clients did not get ready");
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the client process failed");
  ::close(ready[0]);
  return {after.rssKiB - before.rssKiB,
          after.heapBytes > before.heapBytes ? after.heapBytes - before.heapBytes : 0};
}

template <class Stream>
void report(const char* label, int count) {
  IdleCost cost = measureIdle<Stream>(count);
  double rssPer = static_cast<double>(cost.rssKiB) / count;
  double heapPer = static_cast<double>(cost.heapBytes) / 1024.0 / count;
  std::printf("%s %d connections: RSS %+ld KiB (%.1f KiB each), heap in use %.1f KiB each\n", label,
              count, cost.rssKiB, rssPer, heapPer);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view which = argc > 1 ? argv[1] : "";
  const int count = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (count <= 0 || (which != "tls-socket" && which != "asio")) {
    std::fprintf(stderr, "usage: idle_cost tls-socket|asio [COUNT]\n");
    return 2;
  }
  if (which == "tls-socket") {
    report<TlsServerStream>("TlsServerStream", count);
  } else {
    report<AsioStream>("boost::asio::ssl::stream", count);
  }
  return 0;
}
