// A listening TCP port, accepted from by every thread of the pool.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/pool.h"

namespace tarnwick::http {

class Acceptor;

// One listening socket, watched by every pool thread: whichever thread is free when a
// connection comes takes it, and serves it where it was accepted unless the pool places it on
// a less loaded thread. (A socket per thread on a shared port would leave each connection to
// a hash of its addresses, which queues handshakes on a busy thread while another sits idle.)
// The cost is that a new connection wakes every idle thread, of which one gets it.
//
// Opened, started and stopped by the pool's owner thread; the pool must outlive it.
class Listener {
 public:
  // Called on pool thread `thread` with a connection to serve there, and the peer's address.
  using OnAccept =
      std::function<void(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint& peer,
                         std::size_t thread)>;
  // Called once, on a pool thread, when accepting has stopped for good (not by stop()).
  using OnFailure = std::function<void(const std::string& text)>;

  // Opens, binds and listens on `addr`, with one acceptor per pool thread. A port that
  // anything else holds is refused. Returns nullptr and sets *error on failure, in the form
  // "listen tcp ADDR: STEP: REASON" ("listen tcp :8080: bind: address already in use").
  static std::unique_ptr<Listener> open(ThreadPool& pool, const std::string& addr,
                                        OnAccept onAccept, OnFailure onFailure, std::string* error);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The address bound (with the port the kernel chose for port 0).
  boost::asio::ip::tcp::endpoint localEndpoint() const { return local_; }

  // Starts accepting on every pool thread; the pool must be running.
  void start();
  // Closes the listening socket on every thread and waits until each has; connections already
  // accepted go on. Later calls do nothing.
  void stop();

 private:
  Listener(ThreadPool& pool) : pool_(pool) {}

  ThreadPool& pool_;
  std::vector<std::shared_ptr<Acceptor>> acceptors_;
  boost::asio::ip::tcp::endpoint local_;
  bool stopped_ = false;
};

}  // namespace tarnwick::http
