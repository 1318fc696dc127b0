#include "http/tls_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarnwick::http {

namespace tls_detail {

namespace {

using BioMethodPtr = OsslPtr<BIO_METHOD, BIO_meth_free>;

Core* coreOf(BIO* bio) { return static_cast<Core*>(BIO_get_data(bio)); }

int bioReadFn(BIO* bio, char* out, int size) { return coreOf(bio)->bioRead(out, size); }
int bioWriteFn(BIO* bio, const char* data, int size) { return coreOf(bio)->bioWrite(data, size); }
long bioCtrlFn(BIO* bio, int cmd, long num, void* ptr) {
  return coreOf(bio)->bioCtrl(cmd, num, ptr);
}

// OpenSSL's own socket BIO would do, except that it writes with write(): a write to a peer
// that has reset the connection then raises SIGPIPE and ends the process. This one sends with
// MSG_NOSIGNAL, reads the handshake's first bytes from memory when they were read off the
// socket before, and, like the socket BIO, holds no buffer.
const BIO_METHOD* socketMethod() {
  static const BioMethodPtr method = [] {
    BioMethodPtr m(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnwick TLS socket"));
    if (m && (BIO_meth_set_read(m.get(), bioReadFn) != 1 ||
              BIO_meth_set_write(m.get(), bioWriteFn) != 1 ||
              BIO_meth_set_ctrl(m.get(), bioCtrlFn) != 1)) {
      m.reset();
    }
    return m;
  }();
  return method.get();
}

[[noreturn]] void throwOpenssl(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  throw boost::system::system_error(
      boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category()),
      what);
}

}  // namespace

Core::Core(boost::asio::ip::tcp::socket&& s, SSL_CTX* ctx) : socket(std::move(s)) {
  if (!socket.is_open()) {
    throw boost::system::system_error(boost::asio::error::bad_descriptor, "TlsServerStream");
  }
  // Usually set already, by an earlier asynchronous read on the socket; asking costs nothing.
  if (!socket.native_non_blocking()) socket.native_non_blocking(true);
  ERR_clear_error();
  ssl.reset(SSL_new(ctx));
  if (!ssl) throwOpenssl("SSL_new");
  const BIO_METHOD* method = socketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) throwOpenssl("BIO_new");
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL object owns the BIO from here
  // Partial writes: one SSL_write per record, so that a large write reports progress instead
  // of holding the caller's buffer until all of it is out. Moving buffers: a write retried
  // after a stall may come from a different address with the same bytes (Beast rebuilds its
  // buffer sequences). Released buffers: an idle connection holds no record buffers.
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
  // Read ahead: a record's header and body, and often the next records, in one recv()
  // instead of two per record. Every read here asks OpenSSL before it waits on the socket,
  // so bytes it holds are never left waiting.
  SSL_set_read_ahead(ssl.get(), 1);
  // A TLS 1.2 renegotiation would make a write wait for reads; nothing here needs one.
  SSL_set_options(ssl.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_set_accept_state(ssl.get());
}

Core::~Core() = default;

void Core::feed(std::string alreadyRead) {
  if (prefixUsed_ < prefix_.size()) {
    prefix_.erase(0, prefixUsed_);
    prefix_ += alreadyRead;
  } else {
    prefix_ = std::move(alreadyRead);
  }
  prefixUsed_ = 0;
}

void Core::begin() {
  // The pool threads are shared by all connections: an error another one left in this
  // thread's queue must not be read as ours.
  ERR_clear_error();
  lastErrno_ = 0;
}

Outcome Core::settle(int ret, std::size_t bytes) {
  Outcome out;
  if (ret > 0) {
    out.bytes = bytes;
    return out;
  }
  switch (SSL_get_error(ssl.get(), ret)) {
    case SSL_ERROR_WANT_READ:
      out.want = Want::read;
      break;
    case SSL_ERROR_WANT_WRITE:
      out.want = Want::write;
      break;
    case SSL_ERROR_ZERO_RETURN:
      out.ec = boost::asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (lastErrno_ != 0) {
        out.ec = boost::system::error_code(lastErrno_, boost::system::system_category());
      } else if (unsigned long code = ERR_peek_error(); code != 0) {
        out.ec = boost::system::error_code(static_cast<int>(code),
                                           boost::asio::error::get_ssl_category());
      } else {
        // The socket ended without a close_notify.
        out.ec = boost::asio::ssl::error::stream_truncated;
      }
      break;
    case SSL_ERROR_SSL: {
      unsigned long code = ERR_get_error();
      if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
          ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        out.ec = boost::asio::ssl::error::stream_truncated;
      } else if (ERR_SYSTEM_ERROR(code)) {
        out.ec = boost::system::error_code(ERR_GET_REASON(code), boost::system::system_category());
      } else {
        out.ec = boost::system::error_code(static_cast<int>(code),
                                           boost::asio::error::get_ssl_category());
      }
      break;
    }
    default:
      // Retries for callbacks (certificate lookup, client hello, async engines) that this
      // layer does not install: a context that asks for them is not supported.
      out.ec = boost::asio::error::operation_not_supported;
      break;
  }
  ERR_clear_error();
  return out;
}

Outcome Core::sendHeld() {
  std::size_t sent = 0;
  Outcome out;
  while (sent < held_.size()) {
    ssize_t n =
        ::send(socket.native_handle(), held_.data() + sent, held_.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      out.want = Want::write;
    } else {
      out.ec = boost::system::error_code(errno, boost::system::system_category());
    }
    break;
  }
  held_.erase(0, sent);
  if (held_.empty()) std::string().swap(held_);
  return out;
}

Outcome Core::handshake() {
  if (!held_.empty()) {
    if (Outcome sent = sendHeld(); sent.want != Want::done || sent.ec) return sent;
  }
  begin();
  holding_ = true;
  int ret = SSL_do_handshake(ssl.get());
  holding_ = false;
  Outcome out = settle(ret, 0);
  // Done over TLS 1.3: what it wrote last is the session ticket, which the peer does not wait
  // for; it waits for the connection's first write or wait. Anything else must be out first:
  // a TLS 1.2 peer waits for our last flight, and a failure's alert, or a step that waits on
  // the peer, must reach it.
  if (out.want == Want::done && !out.ec && SSL_version(ssl.get()) == TLS1_3_VERSION) return out;
  Outcome sent = sendHeld();
  if (out.ec) return out;
  if (sent.ec || sent.want == Want::write) return sent;
  return out;
}

Outcome Core::read(void* data, std::size_t size) {
  // While a record of ours is only partly out, OpenSSL cannot write anything else: a read
  // that must answer the peer (a TLS 1.3 key update asking for ours) would fail the whole
  // connection with "bad length". So the read waits until the write has gone on.
  if (writeStalled_) return Outcome{Want::write, {}, 0};
  begin();
  std::size_t n = 0;
  int ret = SSL_read_ex(ssl.get(), data, size, &n);
  Outcome out = settle(ret, n);
  // Before the read waits on the peer, the peer gets everything we still hold for it.
  if (out.want == Want::read && !held_.empty()) {
    Outcome sent = sendHeld();
    if (sent.ec || sent.want == Want::write) return sent;
  }
  return out;
}

Outcome Core::write(const void* data, std::size_t size, std::size_t burst) {
  const char* p = static_cast<const char*>(data);
  std::size_t total = 0;
  if (held_.size() > kJoinHeld) {
    // Left from a send the socket did not take whole: it goes out before any new record.
    if (Outcome sent = sendHeld(); sent.want != Want::done || sent.ec) return sent;
  }
  const bool last = std::exchange(holdLastWrite_, false) && size <= kRecordPayload;
  if (last || !held_.empty()) {
    // One record joins what is held: the last write's waits there for the close_notify that
    // the shutdown adds; otherwise what waited goes out with it, in one send.
    begin();
    holding_ = true;
    std::size_t n = 0;
    int ret = SSL_write_ex(ssl.get(), p, std::min(size, kRecordPayload), &n);
    holding_ = false;
    if (ret <= 0) {
      Outcome out = settle(ret, 0);
      Outcome sent = sendHeld();
      return sent.ec && !out.ec ? sent : out;
    }
    if (last) return Outcome{Want::done, {}, n};
    total = n;
    // The record is OpenSSL's to forget: its bytes count as written even while part of it
    // still waits here for the socket.
    Outcome sent = sendHeld();
    if (sent.ec || sent.want == Want::write) return Outcome{Want::done, {}, total};
  }
  while (total < size && total < burst) {
    begin();
    std::size_t n = 0;
    int ret = SSL_write_ex(ssl.get(), p + total, size - total, &n);
    if (ret > 0) {
      writeStalled_ = false;
      total += n;
      continue;
    }
    Outcome out = settle(ret, 0);
    writeStalled_ = out.want == Want::write;
    if (total == 0) return out;
    break;
  }
  return Outcome{Want::done, {}, total};
}

Outcome Core::shutdown() {
  if (!closeNotifyWritten_) {
    begin();
    // After what waits, in the same send.
    holding_ = !held_.empty();
    int ret = SSL_shutdown(ssl.get());
    holding_ = false;
    // 0: ours is written, the peer's not seen yet; 1: both. Either way our part is done.
    if (ret >= 0) {
      ERR_clear_error();
      closeNotifyWritten_ = true;
    } else {
      Outcome out = settle(ret, 0);
      // Only a repeated shutdown waits to read: ours went out the first time, and waiting for
      // the peer's close_notify is not this operation's job.
      if (out.want == Want::read) {
        closeNotifyWritten_ = true;
      } else {
        if (out.ec) sendHeld();  // what the peer can still take
        return out;
      }
    }
  }
  if (!held_.empty()) {
    if (Outcome sent = sendHeld(); sent.want != Want::done || sent.ec) return sent;
  }
  return {};
}

int Core::bioRead(char* out, int size) {
  BIO* bio = SSL_get_rbio(ssl.get());
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  if (prefixUsed_ < prefix_.size()) {
    std::size_t n = std::min(static_cast<std::size_t>(size), prefix_.size() - prefixUsed_);
    std::memcpy(out, prefix_.data() + prefixUsed_, n);
    prefixUsed_ += n;
    if (prefixUsed_ == prefix_.size()) {
      std::string().swap(prefix_);
      prefixUsed_ = 0;
    }
    return static_cast<int>(n);
  }
  for (;;) {
    // The descriptor is looked up each time: after close() it is -1, never a number some
    // other connection has been given since.
    ssize_t n = ::recv(socket.native_handle(), out, static_cast<std::size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      sawEof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
    } else {
      lastErrno_ = errno;
    }
    return -1;
  }
}

int Core::bioWrite(const char* data, int size) {
  BIO* bio = SSL_get_wbio(ssl.get());
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  // Held bytes go out before anything written after them.
  if (holding_ || !held_.empty()) {
    held_.append(data, static_cast<std::size_t>(size));
    return size;
  }
  for (;;) {
    ssize_t n = ::send(socket.native_handle(), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
    } else {
      lastErrno_ = errno;
    }
    return -1;
  }
}

long Core::bioCtrl(int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
      // Lets OpenSSL tell a connection that ended without close_notify from a failed read.
      return sawEof_ ? 1 : 0;
    case BIO_CTRL_PENDING:
      return static_cast<long>(prefix_.size() - prefixUsed_);
    case BIO_C_GET_FD: {
      int fd = socket.native_handle();
      if (ptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    default:
      return 0;
  }
}

}  // namespace tls_detail

TlsServerStream::TlsServerStream(boost::asio::ip::tcp::socket&& socket, SSL_CTX* ctx)
    : core_(std::make_unique<tls_detail::Core>(std::move(socket), ctx)) {}

TlsServerStream::~TlsServerStream() = default;

void TlsServerStream::close() noexcept {
  boost::system::error_code ignored;
  core_->socket.close(ignored);
}

}  // namespace tarnwick::http
