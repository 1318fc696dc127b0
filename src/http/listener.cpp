#include "http/listener.h"

#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <mutex>

#include "http/address.h"
#include "http/log.h"

namespace tarnwick::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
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

// A descriptor on its way from one thread to another; closed if it never arrives (the pool
// stopped with the hand-off still queued).
class PendingFd {
 public:
  explicit PendingFd(int fd) : fd_(fd) {}
  PendingFd(PendingFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PendingFd(const PendingFd&) = delete;
  ~PendingFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// The first report that accepting stopped for good goes to the owner; later ones are dropped.
class ListenFailure {
 public:
  explicit ListenFailure(Listener::OnFailure onFailure) : onFailure_(std::move(onFailure)) {}
  void report(const std::string& text) {
    std::call_once(once_, [&] {
      if (onFailure_) onFailure_(text);
    });
  }

 private:
  std::once_flag once_;
  Listener::OnFailure onFailure_;
};

// The listening socket as one pool thread watches it, and the loop that accepts on it. Lives
// on that thread's context: every step, closing included, runs there.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(ThreadPool& pool, std::size_t index, std::shared_ptr<const Listener::OnAccept> onAccept,
           std::shared_ptr<ListenFailure> failure)
      : pool_(pool),
        index_(index),
        acceptor_(pool.context(index)),
        timer_(pool.context(index)),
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
  // queue of connections, watched by this acceptor's context too.
  std::string share(const std::string& addr, Acceptor& other) {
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
    if (closed_) return;
    acceptor_.async_accept(
        peer_, [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
          self->onAccept(ec, std::move(socket));
        });
  }

  // On this acceptor's thread, or while the pool runs no thread.
  void close() {
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    timer_.cancel();
  }

 private:
  void onAccept(boost::system::error_code ec, tcp::socket socket) {
    if (closed_) return;
    if (!ec) {
      pause_ = std::chrono::milliseconds(0);
      boost::system::error_code ignored;
      // Every reply, and over TLS every record, goes out as its own send(): with Nagle's
      // algorithm a small one that follows another still unacknowledged (a session ticket,
      // then a reply) waits for the peer's delayed ACK, some 40 ms.
      socket.set_option(tcp::no_delay(true), ignored);
      // Whatever becomes of this connection, the listener goes on accepting.
      std::size_t place = pool_.placeConnection(index_);
      if (place != index_) {
        handOff(std::move(socket), place);
      } else {
        serve(*onAccept_, std::move(socket), peer_, index_);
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
      timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->doAccept();
      });
      return;
    }
    failure_->report("accept: " + lowerFirst(ec.message()));
  }

  static void serve(const Listener::OnAccept& onAccept, tcp::socket socket,
                    const tcp::endpoint& peer, std::size_t thread) {
    try {
      onAccept(std::move(socket), peer, thread);
    } catch (const std::exception& e) {
      logLine(std::string("http: dropping a connection: ") + e.what());
    }
  }

  // Moves the connection to thread `place`'s context and serves it there. The hand-off holds
  // the callback, not this acceptor: should the pool stop with it still queued, it is
  // destroyed with thread `place`'s context, and this acceptor belongs to another one.
  void handOff(tcp::socket socket, std::size_t place) {
    boost::system::error_code ec;
    const auto protocol = peer_.protocol();
    PendingFd fd(socket.release(ec));
    if (ec) {
      pool_.release(place);
      return;
    }
    asio::post(pool_.context(place), [pool = &pool_, onAccept = onAccept_, fd = std::move(fd),
                                      protocol, place, peer = peer_]() mutable {
      pool->release(place);
      boost::system::error_code ec;
      tcp::socket moved(pool->context(place));
      const int raw = fd.release();
      moved.assign(protocol, raw, ec);
      if (ec) {
        ::close(raw);
        logLine("http: dropping a connection: " + lowerFirst(ec.message()));
        return;
      }
      serve(*onAccept, std::move(moved), peer, place);
    });
  }

  ThreadPool& pool_;
  const std::size_t index_;
  tcp::acceptor acceptor_;
  asio::steady_timer timer_;
  std::shared_ptr<const Listener::OnAccept> onAccept_;
  tcp::endpoint peer_;  // filled by the one accept in progress
  std::chrono::milliseconds pause_{0};
  std::shared_ptr<ListenFailure> failure_;
  bool closed_ = false;
};

std::unique_ptr<Listener> Listener::open(ThreadPool& pool, const std::string& addr,
                                         OnAccept onAccept, OnFailure onFailure,
                                         std::string* error) {
  tcp::endpoint ep;
  if (!parseListenAddress(addr, &ep, error)) {
    *error = "listen tcp " + addr + ": " + *error;
    return nullptr;
  }
  std::unique_ptr<Listener> listener(new Listener(pool));
  auto accepted = std::make_shared<const OnAccept>(std::move(onAccept));
  auto failure = std::make_shared<ListenFailure>(std::move(onFailure));
  for (std::size_t i = 0; i < pool.size(); ++i) {
    auto acceptor = std::make_shared<Acceptor>(pool, i, accepted, failure);
    *error = i == 0 ? acceptor->open(addr, ep) : acceptor->share(addr, *listener->acceptors_[0]);
    if (!error->empty()) {
      listener->acceptors_.push_back(std::move(acceptor));  // closed by stop()
      return nullptr;
    }
    listener->acceptors_.push_back(std::move(acceptor));
  }
  listener->local_ = listener->acceptors_[0]->localEndpoint();
  return listener;
}

Listener::~Listener() { stop(); }

void Listener::start() {
  for (auto& a : acceptors_) {
    asio::post(a->executor(), [a] { a->doAccept(); });
  }
}

void Listener::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (!pool_.running()) {
    for (auto& a : acceptors_) a->close();
    return;
  }
  std::vector<std::future<void>> closed;
  for (auto& a : acceptors_) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    asio::post(a->executor(), [a, done] {
      a->close();
      done->set_value();
    });
  }
  for (auto& f : closed) f.wait();
}

}  // namespace tarnwick::http
