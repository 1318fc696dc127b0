#include "http/pool.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "http/heap.h"
#include "http/log.h"

namespace tarnwick::http {

namespace asio = boost::asio;

ConnectionToken::ConnectionToken(ThreadPool* pool, std::size_t thread)
    : pool_(pool), thread_(thread) {
  pool_->live_.fetch_add(1, std::memory_order_relaxed);
  pool_->held_[thread_].fetch_add(1, std::memory_order_relaxed);
}

ConnectionToken& ConnectionToken::operator=(ConnectionToken&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::exchange(other.pool_, nullptr);
    thread_ = other.thread_;
    heldHeaderBytes_ = std::exchange(other.heldHeaderBytes_, 0);
    headerAllowance_ = std::exchange(other.headerAllowance_, 0);
  }
  return *this;
}

void ConnectionToken::reset() {
  if (!pool_) return;
  releaseHeaderBytes(heldHeaderBytes_);
  releaseHeaderAllowance();
  pool_->live_.fetch_sub(1, std::memory_order_relaxed);
  pool_->held_[thread_].fetch_sub(1, std::memory_order_relaxed);
  pool_ = nullptr;
}

bool ConnectionToken::stopping() const { return pool_ && pool_->stopping(); }

ConnectionToken::Request::Request(ThreadPool* pool) : pool_(pool) {
  if (pool_) pool_->inFlight_.fetch_add(1, std::memory_order_acq_rel);
}

ConnectionToken::Request& ConnectionToken::Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::exchange(other.pool_, nullptr);
  }
  return *this;
}

void ConnectionToken::Request::reset() {
  if (pool_) pool_->inFlight_.fetch_sub(1, std::memory_order_acq_rel);
  pool_ = nullptr;
}

ConnectionToken::Request ConnectionToken::beginRequest() const { return Request(pool_); }

bool ConnectionToken::holdHeaderBytes(std::size_t bytes) {
  if (!pool_) return true;
  if (bytes > headerAllowance_) {
    // The allowance falls short: take what is missing and up to a piece more, as much of it
    // as fits. Taken only when what is missing fits: a fetch_add undone on failure would
    // refuse, for a moment, other connections' fields that do fit.
    const std::size_t need = bytes - headerAllowance_;
    std::atomic<std::size_t>& held = pool_->heldHeaderBytes_;
    std::size_t now = held.load(std::memory_order_relaxed);
    std::size_t take = 0;
    do {
      const std::size_t room = ThreadPool::kMaxHeldHeaderBytes - now;
      if (need > room) return false;
      take = std::min(room, need + kHeaderPiece / 2);
    } while (!held.compare_exchange_weak(now, now + take, std::memory_order_relaxed));
    headerAllowance_ += take;
  }
  headerAllowance_ -= bytes;
  heldHeaderBytes_ += bytes;
  return true;
}

void ConnectionToken::releaseHeaderBytes(std::size_t bytes) {
  if (!pool_) return;
  bytes = std::min(bytes, heldHeaderBytes_);
  heldHeaderBytes_ -= bytes;
  headerAllowance_ += bytes;
  // Past a piece the allowance goes back whole, so that what a connection let go of (large
  // lists that ended) is there for the others to take.
  if (headerAllowance_ > kHeaderPiece) releaseHeaderAllowance();
}

void ConnectionToken::releaseHeaderAllowance() {
  if (!pool_ || headerAllowance_ == 0) return;
  pool_->heldHeaderBytes_.fetch_sub(std::exchange(headerAllowance_, 0), std::memory_order_relaxed);
}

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

ThreadPool::ThreadPool(unsigned threads) {
  unsigned n = threads ? threads : usableCpus();
  held_ = std::make_unique<std::atomic<long>[]>(n);
  for (unsigned i = 0; i < n; ++i) {
    // A concurrency hint of 1: each context is run by one thread, so Asio may skip locking.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Asio makes a context's reactor (an epoll set and two descriptors) on its first socket.
    // Make it now: when the process later runs out of descriptors, a new connection must not
    // be the one that needs them.
    asio::ip::tcp::socket warm(*contexts_.back());
    boost::system::error_code ignored;
    warm.open(asio::ip::tcp::v4(), ignored);
  }
}

ThreadPool::~ThreadPool() {
  stop();
  // The work still queued holds connections, and their tokens point here: the contexts go
  // first, while the counts they decrement still exist.
  contexts_.clear();
}

void ThreadPool::start() {
  if (started_) return;
  started_ = true;
  for (auto& c : contexts_) work_.push_back(asio::make_work_guard(*c));
  running_.store(true, std::memory_order_release);
  // The heap is the process's, not the pool's: it is trimmed only when the process's owner
  // chose the policy that goes with it.
  if (processMemoryTuned()) trimLater(0);
  for (auto& c : contexts_) {
    asio::io_context* ioc = c.get();
    threads_.emplace_back([ioc] {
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
}

void ThreadPool::stop() {
  if (!started_ || !running()) return;
  beginStop();
  work_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  running_.store(false, std::memory_order_release);
}

// glibc keeps freed memory in its per-thread arenas; after thousands of connections have come
// and gone, or a burst of large requests, the process would stay at its peak size. So once a
// second, on thread 0: hand free memory back when many connections have closed since the last
// look, or when much more is resident than in use.
void ThreadPool::trimLater(long peak) {
  auto timer = std::make_shared<asio::steady_timer>(*contexts_[0], std::chrono::seconds(1));
  timer->async_wait([this, timer, peak](boost::system::error_code ec) {
    if (ec || stopping()) return;
    long now = liveConnections();
    long next = std::max(peak, now);
    if (peak - now > 256) {
      trimHeap();
      next = now;
    } else {
      trimHeapIfMuchFree();
    }
    trimLater(next);
  });
}

ConnectionToken ThreadPool::countConnection(std::size_t i) { return ConnectionToken(this, i); }

std::size_t ThreadPool::placeConnection(std::size_t i) {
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

}  // namespace tarnwick::http
