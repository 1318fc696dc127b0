// A server-side TLS stream over a TCP socket that keeps no buffers of its own.
//
// The SSL object reads and writes the socket's file descriptor directly, so an idle connection
// costs the SSL object and the socket, not the four record-sized buffers a memory-BIO design
// keeps per connection; and each record is copied once less. It offers what the HTTP layer
// needs of a TLS stream: the server handshake (optionally with bytes already read off the
// socket), Asio-style reads and writes that Beast's HTTP operations and
// `boost::asio::async_write` take, a read attempt that never waits (for HTTP/2), close_notify,
// the SSL* for ALPN, and moving the stream into the session after the handshake. It never
// acts as a client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "http/openssl.h"

namespace tarnwick::http {

namespace tls_detail {

// What one step of an operation left to do: nothing (finished, with `ec` and `bytes`), or
// wait until the socket is readable or writable and try again.
enum class Want : unsigned char { done, read, write };

struct Outcome {
  Want want = Want::done;
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// One connection's socket and SSL object. Held behind a unique_ptr so that its address, which
// the SSL object's BIO and every pending operation keep, survives moves of the TlsServerStream.
// Touched only on the socket's executor, except construction and destruction.
class Core {
 public:
  // Throws boost::system::system_error when the socket is closed or cannot be made
  // non-blocking, or when OpenSSL cannot make the SSL object.
  Core(boost::asio::ip::tcp::socket&& socket, SSL_CTX* ctx);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Bytes that arrived before the handshake: OpenSSL reads them before the socket.
  void feed(std::string alreadyRead);

  // One attempt each, never blocking. `write` goes on record after record until `size` bytes
  // or `burst` bytes are out or the socket is full; bytes that went out are reported as
  // done even if the next record stalled or failed (that shows on the next call).
  Outcome handshake();
  Outcome read(void* data, std::size_t size);
  Outcome write(const void* data, std::size_t size, std::size_t burst);
  Outcome shutdown();
  // The next write is the last before shutdown(): when it fits in one record, its record
  // waits to go out with the close_notify, in one send.
  void holdLastWrite() { holdLastWrite_ = true; }

  // Used by the BIO that connects the SSL object to the socket.
  int bioRead(char* out, int size);
  int bioWrite(const char* data, int size);
  long bioCtrl(int cmd, long num, void* ptr);

  boost::asio::ip::tcp::socket socket;
  SslPtr ssl;

 private:
  void begin();
  Outcome settle(int ret, std::size_t bytes);

  Outcome sendHeld();

  std::string prefix_;  // fed bytes; freed once OpenSSL has read them all
  std::size_t prefixUsed_ = 0;
  // Bytes OpenSSL wrote that have not gone to the socket yet: a handshake's last flight (in
  // TLS 1.3 the session ticket) waits for what the connection sends next, so that both go out
  // in one send; it goes out alone before anything waits on the peer.
  std::string held_;
  bool holding_ = false;  // the BIO adds what OpenSSL writes to held_
  bool holdLastWrite_ = false;
  bool closeNotifyWritten_ = false;
  // Held bytes up to this are joined by the next write's first record; more (what a stalled
  // send left) must go out before it.
  static constexpr std::size_t kJoinHeld = 4096;
  int lastErrno_ = 0;          // errno of the last failed socket call of the current step
  bool sawEof_ = false;        // the peer's FIN has been read
  bool writeStalled_ = false;  // the socket took only part of a record; the write goes on later
};

// The payload of one TLS record: what SSL_write puts in one record at most.
inline constexpr std::size_t kRecordPayload = 16384;
// How much one async_write_some sends at most before it reports back, so that one large
// write cannot keep the connection's thread (and its reads) busy for long.
inline constexpr std::size_t kWriteBurst = 16 * kRecordPayload;

struct ReadStep {
  static constexpr bool kReportsBytes = true;
  boost::asio::mutable_buffer buffer;
  Outcome operator()(Core& core) { return core.read(buffer.data(), buffer.size()); }
};

struct WriteStep {
  static constexpr bool kReportsBytes = true;
  const void* data = nullptr;
  std::size_t size = 0;
  std::unique_ptr<char[]> gathered;  // owns `data` when small buffers were joined
  Outcome operator()(Core& core) { return core.write(data, size, kWriteBurst); }
};

template <bool ReportsBytes>
struct HandshakeStep {
  static constexpr bool kReportsBytes = ReportsBytes;
  std::string alreadyRead;  // handed to the core on the first attempt
  std::size_t fed = 0;
  Outcome operator()(Core& core) {
    if (!alreadyRead.empty()) {
      fed = alreadyRead.size();
      core.feed(std::move(alreadyRead));
      alreadyRead.clear();
    }
    Outcome out = core.handshake();
    // The buffered form reports how much of the caller's buffer it used: all of it.
    if (out.want == Want::done) out.bytes = fed;
    return out;
  }
};

struct ShutdownStep {
  static constexpr bool kReportsBytes = false;
  Outcome operator()(Core& core) { return core.shutdown(); }
};

template <class Buffers>
boost::asio::mutable_buffer firstNonEmpty(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    boost::asio::mutable_buffer b(*it);
    if (b.size() != 0) return b;
  }
  return {};
}

template <class Buffers>
boost::asio::const_buffer firstNonEmptyConst(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    boost::asio::const_buffer b(*it);
    if (b.size() != 0) return b;
  }
  return {};
}

// A write of several buffers whose first is short (an HTTP header before its body) joins
// them, up to one record, so that they go out as one record and one send rather than a tiny
// record per buffer.
template <class Buffers>
WriteStep makeWriteStep(const Buffers& buffers) {
  WriteStep step;
  boost::asio::const_buffer first = firstNonEmptyConst(buffers);
  std::size_t total = boost::asio::buffer_size(buffers);
  if (first.size() < kRecordPayload && total > first.size()) {
    std::size_t n = std::min(total, kRecordPayload);
    step.gathered = std::make_unique_for_overwrite<char[]>(n);
    boost::asio::buffer_copy(boost::asio::buffer(step.gathered.get(), n), buffers);
    step.data = step.gathered.get();
    step.size = n;
  } else {
    step.data = first.data();
    step.size = first.size();
  }
  return step;
}

// Calls `handler` through its associated executor (the socket's when it has none), never
// from inside the initiating call.
template <bool ReportsBytes, class Handler>
void postCompletion(const boost::asio::any_io_executor& ioExecutor, Handler&& handler,
                    boost::system::error_code ec, std::size_t bytes) {
  auto ex = boost::asio::get_associated_executor(handler, ioExecutor);
  if constexpr (ReportsBytes) {
    boost::asio::post(ex,
                      boost::beast::bind_front_handler(std::forward<Handler>(handler), ec, bytes));
  } else {
    boost::asio::post(ex, boost::beast::bind_front_handler(std::forward<Handler>(handler), ec));
  }
}

// Runs `Step` on the socket's executor until it is done, waiting for readiness between
// attempts, then completes `Handler` on the handler's associated executor. Intermediate
// completions are bound to the socket's executor whatever executor the handler carries, so
// that SSL calls of the read and the write side never overlap.
template <class Step, class Handler>
class SslOp {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using allocator_type = boost::asio::associated_allocator_t<Handler>;
  using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;

  SslOp(Core& core, Step step, Handler handler)
      : core_(&core),
        step_(std::move(step)),
        handler_(std::move(handler)),
        work_(boost::asio::prefer(
            boost::asio::get_associated_executor(handler_, core.socket.get_executor()),
            boost::asio::execution::outstanding_work.tracked)) {}

  SslOp(SslOp&&) = default;

  executor_type get_executor() const noexcept { return core_->socket.get_executor(); }
  allocator_type get_allocator() const noexcept {
    return boost::asio::get_associated_allocator(handler_);
  }
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

  // First attempt, dispatched to the socket's executor.
  void operator()() { resume(); }

  // The socket became ready, or the wait was cancelled.
  void operator()(boost::system::error_code ec) {
    // close() may come after the wait finished but before this ran: the operation was still
    // pending then, and must not go on on a closed (possibly reused) descriptor.
    if (!ec && !core_->socket.is_open()) ec = boost::asio::error::operation_aborted;
    if (ec) return finish(Outcome{Want::done, ec, 0});
    resume();
  }

 private:
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler, executor_type>>(),
      boost::asio::execution::outstanding_work.tracked))>;

  void resume() {
    // After close() the SSL object must not be touched: its descriptor is gone.
    if (!core_->socket.is_open()) {
      return finish(Outcome{Want::done, boost::asio::error::bad_descriptor, 0});
    }
    Outcome out = step_(*core_);
    if (out.want == Want::done) return finish(std::move(out));
    waited_ = true;
    core_->socket.async_wait(out.want == Want::read ? boost::asio::socket_base::wait_read
                                                    : boost::asio::socket_base::wait_write,
                             std::move(*this));
  }

  void finish(Outcome out) {
    auto ex = boost::asio::get_associated_executor(handler_, core_->socket.get_executor());
    auto call = [&](auto&& bound) {
      // Done without ever waiting means this may still be inside the initiating call. And a
      // handler with an executor of its own is posted to it: dispatched, it would run nested
      // in this step, still inside the socket's strand.
      if (waited_ && ex == core_->socket.get_executor()) {
        boost::asio::dispatch(ex, std::move(bound));
      } else {
        boost::asio::post(ex, std::move(bound));
      }
    };
    if constexpr (Step::kReportsBytes) {
      call(boost::beast::bind_front_handler(std::move(handler_), out.ec, out.bytes));
    } else {
      call(boost::beast::bind_front_handler(std::move(handler_), out.ec));
    }
  }

  Core* core_;
  Step step_;
  Handler handler_;
  WorkExecutor work_;  // keeps the handler's execution context running until it is called
  bool waited_ = false;
};

template <class Step, class Handler>
void start(Core& core, Step step, Handler&& handler) {
  // Every SSL call runs on the socket's executor: inline when the caller is already there.
  boost::asio::dispatch(
      core.socket.get_executor(),
      SslOp<Step, std::decay_t<Handler>>(core, std::move(step), std::forward<Handler>(handler)));
}

}  // namespace tls_detail

// A server-side TLS stream owning a TCP socket and an SSL object.
//
// Threads: like an Asio socket, one object is not safe for concurrent use. Call its member
// functions on the socket's executor, which must be a strand (or an io_context run by one
// thread). At most one read (async_read_some) and one write (async_write_some) may be
// outstanding at the same time, plus at most one handshake or shutdown, never alongside
// another operation of its own kind. All SSL calls and all intermediate steps run on the
// socket's executor; each completion handler runs on its associated executor (the socket's
// when it has none) and never inside the initiating call.
//
// Lifetime: the object must outlive its pending operations (the session holding it keeps
// itself alive through its handlers). It may be moved while no operation is pending; a
// moved-from object may only be destroyed or assigned to.
//
// Writes: async_write_some may report fewer bytes than offered. After a partial write the
// next write must start with the bytes not yet reported written (asio::async_write and
// beast::http::async_write do): OpenSSL may hold part of them in a record under way.
class TlsServerStream {
  // Tells the buffered handshake from the unbuffered one given a completion token.
  template <class T>
  static constexpr bool kIsConstBuffers = boost::asio::is_const_buffer_sequence<T>::value;

 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  // The socket under it, for boost::beast::get_lowest_layer.
  using next_layer_type = boost::asio::ip::tcp::socket;

  // Takes the connected socket and makes a server-side SSL object from `ctx` (which it
  // references, so `ctx` may be freed by its other owners). Sets the socket non-blocking and
  // TCP_NODELAY and, on the SSL object, partial writes, moving write buffers, released idle
  // buffers and no renegotiation; the context needs none of them. Throws
  // boost::system::system_error when the socket is not open or a socket option or OpenSSL
  // fails; `socket` is then closed.
  TlsServerStream(boost::asio::ip::tcp::socket&& socket, SSL_CTX* ctx);
  TlsServerStream(TlsServerStream&&) noexcept = default;
  TlsServerStream& operator=(TlsServerStream&&) noexcept = default;
  ~TlsServerStream();

  executor_type get_executor() noexcept { return core_->socket.get_executor(); }
  // The socket, to wait on or to close; reading or writing it bypasses TLS.
  boost::asio::ip::tcp::socket& socket() noexcept { return core_->socket; }
  next_layer_type& next_layer() noexcept { return core_->socket; }
  const next_layer_type& next_layer() const noexcept { return core_->socket; }
  // The SSL object, to read what the handshake agreed (ALPN, version).
  SSL* ssl() noexcept { return core_->ssl.get(); }

  // Closes the socket without a close_notify; errors are ignored. Pending operations complete
  // with boost::asio::error::operation_aborted; later ones fail with bad_descriptor.
  void close() noexcept;

  // Says that the next write is the connection's last, and async_shutdown follows it: the
  // write then completes at once when it fits in one record, and its record goes out with
  // the close_notify in one send (or before a read waits, or with a later write).
  void holdLastWrite() noexcept { core_->holdLastWrite(); }

  // The server handshake. Completion: void(error_code).
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_handshake(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        InitiateHandshake{{core_.get()}}, token);
  }

  // The server handshake over a connection whose first bytes were already read off the
  // socket (to tell TLS from plain text): OpenSSL reads `alreadyRead` first. Completion:
  // void(error_code, std::size_t used), `used` being all of `alreadyRead`.
  template <class ConstBufferSequence,
            class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_handshake(const ConstBufferSequence& alreadyRead,
                       Token&& token = {}) requires kIsConstBuffers<ConstBufferSequence> {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        InitiateBufferedHandshake{{core_.get()}}, token, alreadyRead);
  }

  // Reads at most one record's worth of plain text into the first non-empty buffer.
  // Completion: void(error_code, std::size_t). An empty buffer completes at once with 0.
  // The peer's close_notify gives boost::asio::error::eof; the connection ending without
  // one gives boost::asio::ssl::error::stream_truncated; a TLS failure an error in
  // boost::asio::error::get_ssl_category() naming OpenSSL's reason; a socket failure the
  // system error.
  template <class MutableBufferSequence,
            class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        InitiateRead{core_.get()}, token, buffers);
  }

  // One read attempt that never waits, on the calling thread (the socket's executor), for a
  // caller that holds no buffer while it waits: at most one record's worth of plain text into
  // `data`. Done with the bytes or an error (as for async_read_some); or Want::read or
  // Want::write, when the socket must become readable or writable (socket().async_wait)
  // before the next attempt. Not while an async_read_some is pending.
  tls_detail::Outcome readNow(void* data, std::size_t size) {
    if (!core_->socket.is_open()) {
      return tls_detail::Outcome{tls_detail::Want::done, boost::asio::error::bad_descriptor, 0};
    }
    return core_->read(data, size);
  }

  // Writes some of `buffers` (at most kWriteBurst bytes; small leading buffers are joined
  // into one record). Completion: void(error_code, std::size_t). Empty buffers complete at
  // once with 0. Errors as for async_read_some.
  template <class ConstBufferSequence,
            class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        InitiateWrite{core_.get()}, token, buffers);
  }

  // Sends close_notify and completes once it is out, or on failure; it does not wait for the
  // peer's. Completion: void(error_code). The socket stays open: close() it afterwards.
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_shutdown(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        InitiateShutdown{core_.get()}, token);
  }

 private:
  struct InitiateBase {
    tls_detail::Core* core;
    using executor_type = TlsServerStream::executor_type;
    executor_type get_executor() const noexcept { return core->socket.get_executor(); }
  };

  struct InitiateHandshake : InitiateBase {
    template <class Handler>
    void operator()(Handler&& handler) const {
      tls_detail::start(*this->core, tls_detail::HandshakeStep<false>{},
                        std::forward<Handler>(handler));
    }
  };

  struct InitiateBufferedHandshake : InitiateBase {
    template <class Handler, class ConstBufferSequence>
    void operator()(Handler&& handler, const ConstBufferSequence& alreadyRead) const {
      std::string bytes(boost::asio::buffer_size(alreadyRead), '\0');
      boost::asio::buffer_copy(boost::asio::buffer(bytes), alreadyRead);
      tls_detail::start(*this->core, tls_detail::HandshakeStep<true>{std::move(bytes)},
                        std::forward<Handler>(handler));
    }
  };

  struct InitiateRead : InitiateBase {
    template <class Handler, class MutableBufferSequence>
    void operator()(Handler&& handler, const MutableBufferSequence& buffers) const {
      boost::asio::mutable_buffer first = tls_detail::firstNonEmpty(buffers);
      if (first.size() == 0) {
        return tls_detail::postCompletion<true>(this->get_executor(),
                                                std::forward<Handler>(handler), {}, 0);
      }
      tls_detail::start(*this->core, tls_detail::ReadStep{first}, std::forward<Handler>(handler));
    }
  };

  struct InitiateWrite : InitiateBase {
    template <class Handler, class ConstBufferSequence>
    void operator()(Handler&& handler, const ConstBufferSequence& buffers) const {
      if (boost::asio::buffer_size(buffers) == 0) {
        return tls_detail::postCompletion<true>(this->get_executor(),
                                                std::forward<Handler>(handler), {}, 0);
      }
      tls_detail::start(*this->core, tls_detail::makeWriteStep(buffers),
                        std::forward<Handler>(handler));
    }
  };

  struct InitiateShutdown : InitiateBase {
    template <class Handler>
    void operator()(Handler&& handler) const {
      tls_detail::start(*this->core, tls_detail::ShutdownStep{}, std::forward<Handler>(handler));
    }
  };

  std::unique_ptr<tls_detail::Core> core_;
};

}  // namespace tarnwick::http
