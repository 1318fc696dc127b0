// One HTTP/1.0 or HTTP/1.1 connection, plain or over TLS. Internal to the HTTP layer.
//
// Requests of a connection are served one after another: read the header, answer
// "Expect: 100-continue", read the whole body (bounded), take the request path both protocols
// share (request_path.h), write the reply in one gathered write, then either read the next
// request or close.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <type_traits>

#include "http/options.h"
#include "http/pool.h"
#include "http/reply_wire.h"
#include "http/request_path.h"
#include "http/tls_stream.h"

namespace tarnwick::http {

namespace beasthttp = boost::beast::http;

// The longest chunk-size line with its extensions that a chunked body may carry. Extensions
// mean nothing here; a line past this is refused with 400 and the connection closed.
inline constexpr std::size_t kMaxChunkLine = 4096;

// Beast's HTTP/1 grammar, filling our own Request as the parts arrive: each field is copied
// once, into storage the connection keeps from one request to the next, instead of into
// Beast's own field nodes first.
class RequestParser final : public beasthttp::basic_parser<true> {
 public:
  // `into` outlives the parser; the body is bounded by bodyTooLarge(options).
  RequestParser(Request& into, const ServerOptions& options) : req_(into), options_(options) {
    body_limit(boost::none);
  }

 private:
  // The body grows as bytes come; an announced length only reserves up to this much, so
  // that a claim of a large body costs nothing until the body is really sent.
  static constexpr std::uint64_t kReserveUpTo = 65536;

  void on_request_impl(beasthttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::system::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::system::error_code& ec) override {
    ec = beasthttp::error::bad_method;  // never called for a request parser
  }
  void on_field_impl(beasthttp::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    // Fields after the body (a chunked body's trailer section) are read, bounded like the
    // header section, and dropped: nothing here acts on a trailer, and a field sent after the
    // body must never pass for a header field (a token in a trailer would authenticate).
    if (headerDone_) {
      trailerBytes_ += name.size() + value.size() + 4;  // with ": " and CRLF
      if (trailerBytes_ > options_.maxHeaderBytes) ec = beasthttp::error::header_limit;
      return;
    }
    req_.headers.add({name.data(), name.size()}, {value.data(), value.size()});
  }
  // The framing rules that keep a body from being read as the next request: a
  // Transfer-Encoding must end in one "chunked" (anything else leaves the body's length
  // unknown), never comes with a Content-Length, and never comes in an HTTP/1.0 request (a
  // 1.0 hop before us knows no transfer codings, so it may have framed the body otherwise);
  // an HTTP/1.1 request names exactly one Host. A request that breaks them is answered 400 and
  // its connection closed, its body unread. (Beast refuses "chunked" with a Content-Length,
  // and two Content-Lengths that differ, on its own.)
  void on_header_impl(boost::system::error_code& ec) override {
    headerDone_ = true;
    if (req_.headers.has("Transfer-Encoding") &&
        (req_.version < 11 || !chunked() || req_.headers.has("Content-Length"))) {
      ec = beasthttp::error::bad_transfer_encoding;
      return;
    }
    if (req_.version >= 11) {
      int hosts = 0;
      for (const auto& field : req_.headers.fields()) {
        if (equalsIgnoreCase(field.first, "Host")) ++hosts;
      }
      if (hosts != 1) {
        ec = beasthttp::error::bad_value;
        return;
      }
    }
    if (const auto length = content_length(); length && bodyTooLarge(options_, *length)) {
      ec = beasthttp::error::body_limit;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code&) override {
    if (length) req_.body.reserve(static_cast<std::size_t>(std::min(*length, kReserveUpTo)));
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  // Called once a chunk's size line is in, before its data: a chunk that would take the body
  // past the bound is refused before any of it is kept.
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::system::error_code& ec) override {
    if (extensions.size() > kMaxChunkLine) {
      ec = beasthttp::error::bad_chunk_extension;
      return;
    }
    if (bodyTooLarge(options_, req_.body.size() + size)) ec = beasthttp::error::body_limit;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  Request& req_;
  const ServerOptions& options_;
  bool headerDone_ = false;
  std::size_t trailerBytes_ = 0;
};

// What a request line that did not parse still tells, for the report of its refusal: the
// method up to the first space, then the target up to the next space or the line's end, as
// far as `bytes` (what was buffered of it) go.
inline void takeRequestLine(std::string_view bytes, Request& into) {
  std::string_view line = bytes.substr(0, bytes.find_first_of("\r\n"));
  const std::size_t space = line.find(' ');
  into.method.assign(line.substr(0, space));
  if (space == std::string_view::npos) return;
  line.remove_prefix(space + 1);
  into.target.assign(line.substr(0, line.find(' ')));
}

// `Stream` is a TCP socket, a TLS stream over one, or (for in-process tests and fuzzing) any
// other connected stream socket. The session keeps itself alive (shared_from_this in every
// pending handler) until the connection ends, and runs only on the stream's executor.
//
// A connection has no idle time-out, on purpose: the appliance's server has none, and the
// test suites this mock serves keep pools of keep-alive connections that must not be cut
// between their tests. An idle connection costs a socket and a few small buffers.
template <class Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>>,
                     private RequestPath<Http1Session<Stream>> {
  friend class RequestPath<Http1Session<Stream>>;
  using Path = RequestPath<Http1Session<Stream>>;

 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsServerStream>;

  // `token` counts the connection in its pool; a default one (in-memory tests, fuzzing)
  // counts nothing.
  Http1Session(Stream stream, boost::beast::flat_buffer buffer, const Router& router,
               const ServerOptions& options, std::string remote, ConnectionToken token = {})
      : Path(router, options, std::move(token)),
        stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        remote_(std::move(remote)),
        timer_(stream_.get_executor()) {}

  void run() { doReadHeader(); }
  auto executor() { return stream_.get_executor(); }

 private:
  using Path::options_;

  void doReadHeader() {
    ex_.request.clear();
    ex_.clockStarted = false;
    ex_.reported = false;
    parser_.emplace(ex_.request, options_);
    parser_->header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
    // An idle keep-alive connection should cost little: give back a grown buffer.
    if (buffer_.size() == 0 && buffer_.capacity() > 16384) buffer_.shrink_to_fit();
    readingBody_ = false;
    parse();
  }

  // Feeds the buffered bytes to the parser until the header (or, once it is read, the whole
  // message) is complete, and reads more when it needs more. A pipelined next request stays
  // in the buffer for the next round.
  void parse() {
    while (buffer_.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == beasthttp::error::need_more) break;
      if (ec) return readingBody_ ? onReadBody(ec) : onReadHeader(ec);
      if (readingBody_ ? parser_->is_done() : parser_->is_header_done()) break;
      if (used == 0) break;
    }
    if (readingBody_ ? parser_->is_done() : parser_->is_header_done()) {
      return readingBody_ ? onReadBody({}) : onReadHeader({});
    }
    if (readingBody_ && parser_->chunked()) {
      if (auto ec = chunkFramingTooLong(); ec) return onReadBody(ec);
    }
    // Room for at least 512 bytes, and no more than 64 KiB read at once.
    std::size_t room = buffer_.capacity() - buffer_.size();
    room = std::min<std::size_t>(std::max<std::size_t>(room, 512), 65536);
    stream_.async_read_some(buffer_.prepare(room), [self = this->shared_from_this()](
                                                       boost::system::error_code ec,
                                                       std::size_t n) { self->onRead(ec, n); });
  }

  // Beast keeps a chunk-size line, and the last chunk's line with the trailer section after
  // it, in our buffer until they are whole, and bounds neither. So while a chunked body waits
  // for more, what is buffered (all of it unparsed: chunk data is taken as it comes) is held
  // to kMaxChunkLine for a chunk-size line, and to the header limit for a trailer section;
  // RequestParser holds whole ones to the same bounds.
  boost::system::error_code chunkFramingTooLong() const {
    std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (held.substr(0, 2) == "\r\n") held.remove_prefix(2);  // the end of the chunk before
    const std::size_t eol = held.find("\r\n");
    if (eol == std::string_view::npos ? held.size() > kMaxChunkLine : eol > kMaxChunkLine) {
      return beasthttp::error::bad_chunk_extension;
    }
    if (eol == std::string_view::npos) return {};
    // A whole line that Beast left in the buffer is the last chunk's: its trailers follow.
    if (held.size() - eol - 2 > options_.maxHeaderBytes) return beasthttp::error::header_limit;
    return {};
  }

  void onRead(boost::system::error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (ec == boost::asio::error::eof) {
      // The peer finished sending: a clean end between requests, or a message cut short.
      if (!parser_->got_some()) {
        ec = beasthttp::error::end_of_stream;
      } else {
        ec = {};
        parser_->put_eof(ec);
        if (!ec && !parser_->is_done()) ec = beasthttp::error::partial_message;
      }
    }
    if (ec) return readingBody_ ? onReadBody(ec) : onReadHeader(ec);
    parse();
  }

  void onReadHeader(boost::system::error_code ec) {
    if (ec) return failRead(ec);
    this->startClock(ex_);
    if (parser_->is_done()) return dispatch({});
    if (ex_.request.version >= 11 &&
        equalsIgnoreCase(ex_.request.headers.get("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::asio::async_write(
          stream_, boost::asio::buffer(kContinue.data(), kContinue.size()),
          [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->doReadBody();
          });
      return;
    }
    doReadBody();
  }

  void doReadBody() {
    readingBody_ = true;
    parser_->eager(true);
    parse();
  }

  void onReadBody(boost::system::error_code ec) {
    if (!ec) return dispatch({});
    // A client that stops mid-body still gets its request handled with what arrived and
    // the reason the body ended, so that nothing half-read is ever stored as whole.
    if (ec == beasthttp::error::partial_message || ec == beasthttp::error::end_of_stream ||
        ec == boost::asio::error::eof) {
      keepAlive_ = false;
      return dispatch("unexpected EOF");
    }
    failRead(ec);
  }

  // What a read failure means for the connection: the one place that decides it.
  void failRead(boost::system::error_code ec) {
    if (ec == beasthttp::error::body_limit) {
      writeBodyTooLarge(ex_.reply);
      return refuse();
    }
    if (ec == beasthttp::error::header_limit) {
      writeHeaderTooLarge(ex_.reply);
      return refuse();
    }
    if (ec.category() == boost::system::error_code(beasthttp::error::end_of_stream).category() &&
        ec != beasthttp::error::end_of_stream && ec != beasthttp::error::partial_message &&
        ec != beasthttp::error::need_more && ec != beasthttp::error::need_buffer) {
      // The bytes do not parse as HTTP/1.x.
      writeBadRequest(ex_.reply);
      return refuse();
    }
    // The peer went away or the transport failed: nobody to answer.
    close();
  }

  // Sends the layer's own reply (in ex_.reply) to a request it will not read on or could not
  // parse, and ends the connection. The hook hears of it with what was read: the fields the
  // parser took so far, or, when not even the request line parsed, what its bytes say.
  void refuse() {
    if (ex_.request.method.empty()) {
      // The parser takes nothing of a request line it refuses: it is still buffered.
      takeRequestLine({static_cast<const char*>(buffer_.data().data()), buffer_.size()},
                      ex_.request);
    }
    ex_.request.remoteAddr = remote_;
    this->reportRefused(ex_);
    keepAlive_ = false;
    // The client may still be sending the rest of a request we gave up on.
    linger_ = true;
    sendReply(11, /*head=*/false);
  }

  void dispatch(std::string bodyError) {
    ex_.request.bodyError = std::move(bodyError);
    ex_.request.remoteAddr = remote_;
    if (!parser_->keep_alive()) keepAlive_ = false;
    parser_.reset();
    ex_.reply = Reply();
    this->serve(ex_);
  }

  // The acts of the request path.

  void sendReply(Exchange& ex) {
    // A stopping server answers the request at hand and closes, saying so in the reply.
    if (ex.reply.closeConnection || this->stopping()) keepAlive_ = false;
    sendReply(ex.request.version, ex.request.method == "HEAD");
  }

  void closeConnection() { close(); }

  void resetRequest(Exchange&) {
    // Linger with a zero time-out: close() then sends a TCP reset instead of a FIN.
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream_).set_option(boost::asio::socket_base::linger(true, 0),
                                                       ignored);
    close();
  }

  void dropRequest(Exchange&) { close(); }

  void waitThenRoute(Exchange& ex, std::chrono::milliseconds delay) {
    timer_.expires_after(delay);
    timer_.async_wait(
        [self = this->shared_from_this()](boost::system::error_code) { self->route(self->ex_); });
  }

  void sendReply(int version, bool head) {
    const Reply& reply = ex_.reply;
    wire_.clear();
    appendHttp1Head(wire_, reply, version, keepAlive_);
    const std::string& body = reply.body();
    // A small body goes out in the same buffer as the head; a large one is not copied.
    constexpr std::size_t kCopyUpTo = 16384;
    if (!head && body.size() <= kCopyUpTo) wire_.append(body);
    auto done = [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->onWrite(ec);
    };
    // The last reply and the close_notify after it go out together.
    if constexpr (requires { stream_.holdLastWrite(); }) {
      if (!keepAlive_ && !linger_) stream_.holdLastWrite();
    }
    if (head || body.size() <= kCopyUpTo) {
      boost::asio::async_write(stream_, boost::asio::buffer(wire_), std::move(done));
      return;
    }
    std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(wire_),
                                                     boost::asio::buffer(body)};
    boost::asio::async_write(stream_, buffers, std::move(done));
  }

  void onWrite(boost::system::error_code ec) {
    ex_.inFlight.reset();
    ex_.reply = Reply();
    // What the next request will need again is kept; an idle connection keeps little.
    ex_.request.clear();
    ex_.request.shrink();
    if (wire_.capacity() > 16384) std::string().swap(wire_);
    if (!ec && linger_) return lingerThenClose();
    if (ec || !keepAlive_) return shutdown();
    doReadHeader();
  }

  // Ends the connection after the last reply: a TLS close_notify, or a FIN for plain TCP.
  void shutdown() {
    if constexpr (kTls) {
      stream_.async_shutdown(
          [self = this->shared_from_this()](boost::system::error_code) { self->close(); });
    } else {
      boost::system::error_code ignored;
      stream_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
      close();
    }
  }

  // Closing a socket with unread bytes in it makes the kernel send a reset, which can destroy
  // the reply before the client has read it. So after answering a request whose body we did
  // not read (too large, malformed), read and discard what still comes for a short while, and
  // close once the client stops or the time is up. What is discarded is never parsed.
  void lingerThenClose() {
    if constexpr (!kTls) {
      boost::system::error_code ignored;
      stream_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    }
    timer_.expires_after(std::chrono::seconds(2));
    timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->close();
    });
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(16384), [self = this->shared_from_this()](
                                                        boost::system::error_code ec, std::size_t) {
      if (ec) {
        self->timer_.cancel();
        return self->close();
      }
      self->drain();
    });
  }

  void close() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream_).close(ignored);
  }

  Stream stream_;
  boost::beast::flat_buffer buffer_;
  std::string remote_;
  std::optional<RequestParser> parser_;
  std::string wire_;  // the reply's head, and its body when small, while it is written
  Exchange ex_;       // the request being served and its reply, kept while a hook delays it
  boost::asio::steady_timer timer_;
  bool keepAlive_ = true;
  bool linger_ = false;
  bool readingBody_ = false;
};

}  // namespace tarnwick::http
