// The fixed pool of threads that runs every connection, and the counts it keeps of them.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::http {

class ThreadPool;

// One connection, counted on the pool thread that serves it for as long as the token lives:
// the pool spreads new connections by these counts, and gives memory back once many have
// closed. Move-only; a default-made token counts nothing (for sessions made outside a pool,
// as in the fuzzers and in-memory tests).
class ConnectionToken {
 public:
  ConnectionToken() = default;
  ConnectionToken(ConnectionToken&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)),
        thread_(other.thread_),
        heldHeaderBytes_(std::exchange(other.heldHeaderBytes_, 0)),
        headerAllowance_(std::exchange(other.headerAllowance_, 0)) {}
  ConnectionToken& operator=(ConnectionToken&& other) noexcept;
  ConnectionToken(const ConnectionToken&) = delete;
  ConnectionToken& operator=(const ConnectionToken&) = delete;
  ~ConnectionToken() { reset(); }

  // True once the pool is stopping: a connection then finishes the request at hand and closes
  // instead of waiting for another.
  bool stopping() const;

  // Counts one request of this connection as in flight until the returned token goes; a stop
  // waits (within its bound) until none is.
  class Request {
   public:
    Request() = default;
    Request(Request&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Request& operator=(Request&& other) noexcept;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request() { reset(); }
    void reset();

   private:
    friend class ConnectionToken;
    explicit Request(ThreadPool* pool);
    ThreadPool* pool_ = nullptr;
  };
  Request beginRequest() const;

  // Takes `bytes` of the pool's budget for HTTP/2 header lists (ThreadPool::kMaxHeldHeaderBytes)
  // for this connection and returns true; or returns false, taking nothing, when that would
  // pass the budget. What the connection still holds goes back when the token goes. A default
  // token has no budget to share: it always takes.
  //
  // The budget is shared by every pool thread, and one field of every request is counted, so
  // the pool's sum is not touched for each: the token takes the budget in pieces (up to
  // kHeaderPiece more than it needs at the time) and spends them locally; what it frees goes
  // back to its allowance, and to the pool once the allowance passes a piece. So the pool's
  // sum is at least what the connections hold and at most a piece more per connection.
  bool holdHeaderBytes(std::size_t bytes);
  // Gives back `bytes` of what holdHeaderBytes took (at most what it took).
  void releaseHeaderBytes(std::size_t bytes);
  // Gives back the allowance taken but not spent: for a connection gone idle, whose streams
  // hold nothing and may not for a long while.
  void releaseHeaderAllowance();

  // What a token takes of the pool's header budget beyond what it needs, at most. 64 KiB is a
  // few hundred fields of a usual request (name + value + 32 each), so a busy connection
  // touches the pool's sum once per a few hundred fields, not once per field; and it is 1/1024
  // of the budget, so the allowances of even a thousand busy connections could not spend it
  // all, where pieces of 1 MiB would let 64 of them do so.
  static constexpr std::size_t kHeaderPiece = std::size_t{64} << 10;

 private:
  friend class ThreadPool;
  ConnectionToken(ThreadPool* pool, std::size_t thread);
  void reset();

  ThreadPool* pool_ = nullptr;
  std::size_t thread_ = 0;
  // This connection's share of the pool's header budget: spent on its streams' header lists,
  // and taken but not yet spent (at most kHeaderPiece). The pool counts both.
  std::size_t heldHeaderBytes_ = 0;
  std::size_t headerAllowance_ = 0;
};

// One io_context per thread, each run by that thread alone. A connection lives on one context
// for its whole life, so its steps never run at the same time and need no strand; and work
// handed from thread to thread is rare, which keeps wake-ups (and their kernel cost) off the
// request path. Never one thread per connection.
//
// Made, started and stopped by one owner thread; the other calls are safe from any thread.
class ThreadPool {
 public:
  // `threads` 0 means one per CPU this process may run on.
  explicit ThreadPool(unsigned threads = 0);
  // Stops the threads, then destroys every context with the work still queued on it, which
  // closes the connections that work holds. Whatever those connections refer to (routers,
  // options, TLS settings) must outlive the pool.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Thread `i`'s context, 0 to size() - 1.
  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  std::size_t size() const { return contexts_.size(); }
  // True between start() and stop(): posted work runs.
  bool running() const { return running_.load(std::memory_order_acquire); }

  // Starts the threads and, when the process owner has set the process's memory policy
  // (tuneProcessMemory, http/heap.h), once a second on thread 0 the check that gives freed
  // memory back. Later calls do nothing.
  void start();
  // Marks the pool as stopping: connections close after the request at hand. Thread-safe.
  void beginStop() { stopping_.store(true, std::memory_order_release); }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Stops every context and joins every thread; work still queued stays queued until the
  // pool is destroyed. Never from a pool thread. Later calls do nothing.
  void stop();

  // Counts a connection on thread `i` (see ConnectionToken).
  ConnectionToken countConnection(std::size_t i);
  long liveConnections() const { return live_.load(std::memory_order_relaxed); }
  long requestsInFlight() const { return inFlight_.load(std::memory_order_acquire); }

  // Where a connection that thread `i` accepted is best served: on `i`, unless `i` holds
  // far more connections than the thread that holds the fewest, which is then returned
  // (counted as holding one more until release(j) says the connection arrived).
  std::size_t placeConnection(std::size_t i);
  void release(std::size_t i) { held_[i].fetch_sub(1, std::memory_order_relaxed); }

  // What all the pool's HTTP/2 connections together may hold of header lists on their open
  // streams. Each connection is held to four header bounds (4 MiB) on its own, but HPACK lets
  // a client send those 4 MiB as about 1.3 KB of frames and leave the streams open, on as many
  // connections as the descriptor limit allows: unbounded, 100 such connections hold 400 MiB. Past
  // this, a stream that would need more is refused (see onHeader in http2_session.cpp); 64 MiB is
  // 16 connections at their own bound, or 64 header lists of the largest size allowed. The
  // connections take it in pieces (ConnectionToken::kHeaderPiece), so what they hold of it may
  // fall short of it by a piece per connection.
  static constexpr std::size_t kMaxHeldHeaderBytes = std::size_t{64} << 20;
  // What the connections have taken of the budget: what they hold and their allowances.
  std::size_t heldHeaderBytes() const { return heldHeaderBytes_.load(std::memory_order_relaxed); }

 private:
  friend class ConnectionToken;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  void trimLater(long peak);

  // Set at construction, read without a lock.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  // Touched by the owner thread only.
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  // Atomic, touched from any thread. Connections alive on each thread, and those on their way
  // to it; connections and requests alive in the whole pool.
  std::unique_ptr<std::atomic<long>[]> held_;
  std::atomic<long> live_{0};
  std::atomic<long> inFlight_{0};
  std::atomic<std::size_t> heldHeaderBytes_{0};  // taken by ConnectionToken::holdHeaderBytes
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace tarnwick::http
