// What an HTTP/2 session reads and writes: the TLS stream of an HTTPS connection, or, for the
// fuzzers and the session's in-process tests, one end of a local socket pair. Internal to the
// HTTP layer.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>
#include <variant>

#include "http/tls_stream.h"

namespace tarnwick::http {

// One of two concrete streams, told apart by one branch per call: a read is an attempt of up to
// 16 KiB and a write a whole batch of frames, so the branch costs nothing beside them, and the
// session's handlers keep their own types (no type-erased completion, no allocation for it).
//
// Owned by the session. Not thread-safe: every call on the stream's executor (the session's
// thread). At most one write and one wait may be pending at a time.
class SessionTransport {
 public:
  using executor_type = TlsServerStream::executor_type;

  explicit SessionTransport(TlsServerStream tls) : stream_(std::move(tls)) {}
  // Sets the socket non-blocking, which readNow needs; when that fails the socket is closed,
  // and the first read fails with bad_descriptor.
  explicit SessionTransport(boost::asio::local::stream_protocol::socket plain)
      : stream_(std::move(plain)) {
    auto& socket = std::get<Plain>(stream_);
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) socket.close(ec);
  }

  executor_type get_executor() {
    return std::visit([](auto& s) -> executor_type { return lowest(s).get_executor(); }, stream_);
  }

  // One read attempt that never waits: the bytes read (or the error, eof included) when done;
  // otherwise which readiness of the socket to wait for before trying again.
  tls_detail::Outcome readNow(void* data, std::size_t size) {
    if (TlsServerStream* tls = std::get_if<TlsServerStream>(&stream_))
      return tls->readNow(data, size);
    boost::system::error_code ec;
    std::size_t n = std::get<Plain>(stream_).read_some(boost::asio::buffer(data, size), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      return tls_detail::Outcome{tls_detail::Want::read, {}, 0};
    }
    return tls_detail::Outcome{tls_detail::Want::done, ec, n};
  }

  // Waits until the socket is readable or writable. Completion: void(error_code), with
  // operation_aborted once the transport is closed.
  template <class Handler>
  void asyncWaitReady(tls_detail::Want want, Handler&& handler) {
    const auto what = want == tls_detail::Want::write ? boost::asio::socket_base::wait_write
                                                      : boost::asio::socket_base::wait_read;
    std::visit([&](auto& s) { lowest(s).async_wait(what, std::forward<Handler>(handler)); },
               stream_);
  }

  // Writes all of `bytes`, which must stay untouched until the completion: void(error_code,
  // std::size_t).
  template <class Handler>
  void asyncWrite(boost::asio::const_buffer bytes, Handler&& handler) {
    std::visit([&](auto& s) { boost::asio::async_write(s, bytes, std::forward<Handler>(handler)); },
               stream_);
  }

  // Closes the socket, without a close_notify; errors are ignored. Pending waits and writes
  // complete with operation_aborted.
  void close() {
    boost::system::error_code ignored;
    std::visit([&](auto& s) { lowest(s).close(ignored); }, stream_);
  }

 private:
  using Plain = boost::asio::local::stream_protocol::socket;
  static boost::asio::ip::tcp::socket& lowest(TlsServerStream& s) { return s.socket(); }
  static Plain& lowest(Plain& s) { return s; }

  std::variant<TlsServerStream, Plain> stream_;
};

}  // namespace tarnwick::http
