#include "http/server.h"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <future>

#include "http/http1.h"
#include "http/http2.h"
#include "http/log.h"
#include "http/session_common.h"
#include "http/sniff.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One thread per CPU this process may run on: under taskset or a container's CPU set that is
// fewer than the machine has.
unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Engine::Engine(unsigned threads) {
  unsigned n = threads ? threads : usableCpus();
  held_ = std::make_unique<std::atomic<long>[]>(n);
  for (unsigned i = 0; i < n; ++i) {
    // A concurrency hint of 1: each context is run by one thread, so Asio may skip locking.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
    // Asio makes a context's reactor (an epoll set and two descriptors) on its first socket.
    // Make it now: when the process later runs out of descriptors, a new connection must not
    // be the one that needs them.
    tcp::socket warm(*contexts_.back());
    boost::system::error_code ignored;
    warm.open(tcp::v4(), ignored);
  }
}

Engine::~Engine() {
  work_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
}

namespace {

// glibc keeps freed memory in its per-thread arenas; after thousands of connections have come
// and gone the process would stay at its peak size. So once many connections have closed
// since the last look, hand the free memory back. Checked once a second, on the first
// pool thread's context.
void trimWhenConnectionsDrop(std::shared_ptr<asio::steady_timer> timer, long peak) {
  timer->expires_after(std::chrono::seconds(1));
  timer->async_wait([timer, peak](boost::system::error_code ec) {
    if (ec) return;
    long now = ConnectionCount::live();
    long next = std::max(peak, now);
    if (peak - now > 256) {
      malloc_trim(0);
      next = now;
    }
    trimWhenConnectionsDrop(timer, next);
  });
}

}  // namespace

void Engine::start() {
  std::call_once(started_, [this] {
    trimWhenConnectionsDrop(std::make_shared<asio::steady_timer>(context()), 0);
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      asio::io_context* ioc = contexts_[i].get();
      std::atomic<long>* held = &held_[i];
      threads_.emplace_back([ioc, held] {
        ConnectionCount::countThisThreadIn(held);
        // A failure that escapes a completion handler must not end the process; the
        // connection it belonged to is lost, every other one goes on.
        for (;;) {
          try {
            ioc->run();
            return;
          } catch (const std::exception& e) {
            logLine(std::string("http: internal error: ") + e.what());
          } catch (...) {
            logLine("http: internal error");
          }
        }
      });
    }
  });
}

std::size_t Engine::placeConnection(std::size_t i) {
  std::size_t least = i;
  long leastHeld = held_[i].load(std::memory_order_relaxed);
  const long mine = leastHeld;
  for (std::size_t j = 0; j < contexts_.size(); ++j) {
    long h = held_[j].load(std::memory_order_relaxed);
    if (h < leastHeld) {
      least = j;
      leastHeld = h;
    }
  }
  // Moving a connection costs two epoll calls and a wake-up of the other thread. Short
  // connections come and go on every thread alike and leave the counts a few apart; a quarter
  // more than the least (or two) is left alone. Connections that stay (keep-alive clients
  // that connect at once) would pile up on the threads that woke first: those are moved.
  if (mine <= leastHeld + std::max(2L, leastHeld / 4)) return i;
  held_[least].fetch_add(1, std::memory_order_relaxed);
  return least;
}

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool parsePort(std::string_view text, unsigned short* port) {
  unsigned value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || value > 65535) {
    return false;
  }
  *port = static_cast<unsigned short>(value);
  return true;
}

// "5ms", "1s": the pause as people write it.
std::string formatPause(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Failures of accept() that say nothing about the listener itself: the connection died in
// the queue, or a signal interrupted the call. Accept again at once.
bool acceptRetryAtOnce(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::connection_reset || ec.value() == EPROTO;
}

// Resource exhaustion: it passes when connections close, so back off rather than spin.
bool acceptRetryLater(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == EPERM;
}

// Where a listener's acceptors report that accepting stopped for good: the first report ends
// serving, later ones are dropped.
class ListenFailure {
 public:
  void report(std::string text) {
    std::call_once(once_, [&] { promise_.set_value(std::move(text)); });
  }
  std::string wait() { return promise_.get_future().get(); }

 private:
  std::once_flag once_;
  std::promise<std::string> promise_;
};

// One listening socket and the loop that accepts on it, on one pool thread's context.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // The accepted socket, and its peer's address as accept() gave it.
  using OnAccept = std::function<void(tcp::socket, const tcp::endpoint&)>;

  // A connection is served on the context of thread `index`, which accepted it, unless the
  // engine places it on another.
  Listener(Engine& engine, std::size_t index, OnAccept onAccept,
           std::shared_ptr<ListenFailure> failure)
      : engine_(engine),
        index_(index),
        acceptor_(engine.context(index)),
        timer_(engine.context(index)),
        onAccept_(std::move(onAccept)),
        failure_(std::move(failure)) {}

  // Opens, binds and listens; on failure returns its text in the form
  // "listen tcp ADDR: STEP: REASON".
  std::string open(const std::string& addr, tcp::endpoint ep) {
    boost::system::error_code ec;
    auto fail = [&](const char* step) {
      return "listen tcp " + addr + ": " + step + ": " + lowerFirst(ec.message());
    };
    acceptor_.open(ep.protocol(), ec);
    if (ec && ep.address().is_v6() && ep.address().is_unspecified()) {
      // No IPv6 on this host: all interfaces then means all IPv4 interfaces.
      ep = tcp::endpoint(tcp::v4(), ep.port());
      acceptor_.open(ep.protocol(), ec);
    }
    if (ec) return fail("socket");
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.bind(ep, ec);
    if (ec) return fail("bind");
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    return {};
  }

  // Accepts from `other`'s listening socket, through a descriptor of its own (a dup): the same
  // queue of connections, watched by this listener's context too.
  std::string share(const std::string& addr, Listener& other) {
    boost::system::error_code ec;
    tcp::endpoint local = other.acceptor_.local_endpoint(ec);
    int fd = ec ? -1 : ::dup(other.acceptor_.native_handle());
    if (fd < 0) {
      if (!ec) ec.assign(errno, boost::system::system_category());
      return "listen tcp " + addr + ": dup: " + lowerFirst(ec.message());
    }
    acceptor_.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return "listen tcp " + addr + ": listen: " + lowerFirst(ec.message());
    }
    return {};
  }

  tcp::endpoint localEndpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
  }

  tcp::acceptor::executor_type executor() { return acceptor_.get_executor(); }

  void doAccept() {
    auto done = [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
      self->onAccept(ec, std::move(socket));
    };
    acceptor_.async_accept(peer_, std::move(done));
  }

 private:
  void onAccept(boost::system::error_code ec, tcp::socket socket) {
    if (!ec) {
      pause_ = std::chrono::milliseconds(0);
      boost::system::error_code ignored;
      // Every reply, and over TLS every record, goes out as its own send(): with Nagle's
      // algorithm a small one that follows another still unacknowledged (a session ticket,
      // then a reply) waits for the peer's delayed ACK, some 40 ms.
      socket.set_option(tcp::no_delay(true), ignored);
      // Whatever becomes of this connection, the listener goes on accepting.
      std::size_t place = engine_.placeConnection(index_);
      if (place != index_) {
        handOff(std::move(socket), place);
      } else {
        serveHere(std::move(socket), peer_);
      }
      // The next accept queues behind the work this one started, rather than taking every
      // connection waiting: a busy thread leaves them to the idle ones.
      return asio::post(acceptor_.get_executor(),
                        [self = shared_from_this()] { self->doAccept(); });
    }
    if (acceptRetryAtOnce(ec)) return doAccept();
    if (acceptRetryLater(ec)) {
      pause_ = pause_.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(pause_ * 2, std::chrono::milliseconds(1000));
      logLine("http: Accept error: accept: " + lowerFirst(ec.message()) + "; retrying in " +
              formatPause(pause_));
      timer_.expires_after(pause_);
      timer_.async_wait(
          [self = shared_from_this()](boost::system::error_code) { self->doAccept(); });
      return;
    }
    failure_->report("accept: " + lowerFirst(ec.message()));
  }

  void serveHere(tcp::socket socket, const tcp::endpoint& peer) {
    try {
      onAccept_(std::move(socket), peer);
    } catch (const std::exception& e) {
      logLine(std::string("http: dropping a connection: ") + e.what());
    }
  }

  // Moves the connection to thread `place`'s context and serves it there.
  void handOff(tcp::socket socket, std::size_t place) {
    boost::system::error_code ec;
    const auto protocol = peer_.protocol();
    const int fd = socket.release(ec);
    if (ec) {
      engine_.release(place);
      return;
    }
    asio::post(engine_.context(place),
               [self = shared_from_this(), fd, protocol, place, peer = peer_] {
                 self->engine_.release(place);
                 boost::system::error_code ec;
                 tcp::socket moved(self->engine_.context(place));
                 moved.assign(protocol, fd, ec);
                 if (ec) {
                   ::close(fd);
                   logLine("http: dropping a connection: " + lowerFirst(ec.message()));
                   return;
                 }
                 self->serveHere(std::move(moved), peer);
               });
  }

  Engine& engine_;
  const std::size_t index_;
  tcp::acceptor acceptor_;
  asio::steady_timer timer_;
  OnAccept onAccept_;
  tcp::endpoint peer_;  // filled by the one accept in progress
  std::chrono::milliseconds pause_{0};
  std::shared_ptr<ListenFailure> failure_;
};

// Listens on `addr` until accepting stops for good, and returns why.
//
// One listening socket, watched by every pool thread: whichever thread is free when a
// connection comes takes it, and serves it where it was accepted, with no hand-off from thread
// to thread. (A socket per thread on a shared port would leave each connection to a hash of
// its addresses, which queues handshakes on a busy thread while another sits idle.) The cost
// is that a new connection wakes every idle thread, of which one gets it.
std::string serve(Engine& engine, const std::string& addr, const ServerOptions& options,
                  Listener::OnAccept onAccept) {
  tcp::endpoint ep;
  std::string error;
  if (!parseListenAddress(addr, &ep, &error)) return "listen tcp " + addr + ": " + error;
  auto failure = std::make_shared<ListenFailure>();
  std::vector<std::shared_ptr<Listener>> listeners;
  for (std::size_t i = 0; i < engine.size(); ++i) {
    auto listener = std::make_shared<Listener>(engine, i, onAccept, failure);
    error = i == 0 ? listener->open(addr, ep) : listener->share(addr, *listeners.front());
    if (!error.empty()) return error;
    listeners.push_back(std::move(listener));
  }
  if (options.onListening) options.onListening(listeners.front()->localEndpoint());
  engine.start();
  for (auto& listener : listeners) {
    asio::post(listener->executor(), [listener] { listener->doAccept(); });
  }
  return failure->wait();
}

// The first bytes of a connection on the TLS port decide what it gets: a TLS handshake, a
// raw 400 for plain HTTP, or a logged refusal.
class TlsDetector : public std::enable_shared_from_this<TlsDetector> {
 public:
  TlsDetector(tcp::socket socket, std::string remote, const Router& router, asio::ssl::context& tls,
              const ServerOptions& options)
      : socket_(std::move(socket)),
        router_(router),
        tls_(tls),
        options_(options),
        remote_(std::move(remote)) {}

  void run() { doRead(); }
  tcp::socket::executor_type executor() { return socket_.get_executor(); }

 private:
  void doRead() {
    socket_.async_read_some(asio::buffer(head_.data() + headLen_, head_.size() - headLen_),
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(boost::system::error_code ec, std::size_t n) {
    headLen_ += n;
    std::string_view seen(head_.data(), headLen_);
    FirstBytes kind = classifyFirstBytes(seen);
    if (kind == FirstBytes::NeedMore) {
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
      stream_.emplace(std::move(socket_),
                      options_.tlsSettings ? options_.tlsSettings() : tls_.native_handle());
    } catch (const boost::system::system_error& e) {
      return handshakeError(e.code().message());
    }
    stream_->async_handshake(asio::ssl::stream_base::server, asio::buffer(head_.data(), headLen_),
                             [self = shared_from_this()](boost::system::error_code ec,
                                                         std::size_t) { self->onHandshake(ec); });
  }

  void onHandshake(boost::system::error_code ec) {
    if (ec) {
      std::string reason = ec.message();
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) reason = "EOF";
      logLine("http: TLS handshake error from " + remote_ + ": " + reason);
      boost::system::error_code ignored;
      stream_->lowest_layer().close(ignored);
      return;
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
    if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
      startHttp2(std::move(*stream_), router_, options_, remote_);
      return;
    }
    std::make_shared<Http1Session<TlsStream>>(std::move(*stream_), boost::beast::flat_buffer(),
                                              router_, options_, remote_)
        ->run();
  }

  ConnectionCount counted_;
  tcp::socket socket_;
  const Router& router_;
  asio::ssl::context& tls_;
  const ServerOptions& options_;
  std::string remote_;
  // A TLS record header is 5 bytes: type (0x16 for a handshake), version (2), length (2).
  // The whole ClientHello usually arrives in the first read, so read generously and hand
  // everything to the handshake.
  std::array<char, 4096> head_{};
  std::size_t headLen_ = 0;
  std::optional<TlsStream> stream_;
};

}  // namespace

bool parseListenAddress(std::string_view addr, tcp::endpoint* out, std::string* error) {
  std::string_view host, port;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      *error = "missing ']' in address";
      return false;
    }
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty() || rest[0] != ':') {
      *error = "missing port in address";
      return false;
    }
    port = rest.substr(1);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      *error = "missing port in address";
      return false;
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      *error = "too many colons in address";
      return false;
    }
  }
  unsigned short portNumber = 0;
  if (!parsePort(port, &portNumber)) {
    *error = "invalid port \"" + std::string(port) + "\"";
    return false;
  }
  if (host.empty()) {
    *out = tcp::endpoint(tcp::v6(), portNumber);
    return true;
  }
  boost::system::error_code ec;
  asio::ip::address a = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    *out = tcp::endpoint(a, portNumber);
    return true;
  }
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(std::string(host), std::string(port), ec);
  if (ec || results.empty()) {
    *error = "lookup " + std::string(host) + ": " + (ec ? ec.message() : "no such host");
    return false;
  }
  *out = results.begin()->endpoint();
  return true;
}

std::string servePlain(Engine& engine, const std::string& addr, const Router& router,
                       const ServerOptions& options) {
  return serve(
      engine, addr, options, [&router, &options](tcp::socket socket, const tcp::endpoint& peer) {
        std::string remote = formatEndpoint(peer);
        auto session = std::make_shared<Http1Session<tcp::socket>>(
            std::move(socket), boost::beast::flat_buffer(), router, options, std::move(remote));
        // Start on the connection's own thread: from here on only that thread touches it.
        asio::post(session->executor(), [session] { session->run(); });
      });
}

std::string serveTLS(Engine& engine, const std::string& addr, const Router& router,
                     asio::ssl::context& tls, const ServerOptions& options) {
  return serve(engine, addr, options,
               [&router, &tls, &options](tcp::socket socket, const tcp::endpoint& peer) {
                 auto detector = std::make_shared<TlsDetector>(
                     std::move(socket), formatEndpoint(peer), router, tls, options);
                 asio::post(detector->executor(), [detector] { detector->run(); });
               });
}

}  // namespace http
