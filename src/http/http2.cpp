#include "http/http2.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "http/reply_wire.h"
#include "http/session_common.h"

namespace http {
namespace {

// One request/response exchange. Shared between the connection and the pool task running
// its handler; `closed` tells a returning task that nobody waits for its reply any more.
struct Stream {
  int32_t id = 0;
  Request request;
  bool rejected = false;    // answered by the layer (body too large); the handler never runs
  bool dispatched = false;  // handed to a pool task
  bool closed = false;
  bool active = false;  // launched, and its reply not yet wholly taken by nghttp2
  std::chrono::steady_clock::time_point began;
  std::chrono::system_clock::time_point beganWall;
  // The reply once it is submitted; nghttp2 reads the body from here.
  std::string replyBody;
  size_t replyOffset = 0;
};

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(TlsStream stream, const Router& router, const ServerOptions& options,
               std::string remote)
      : stream_(std::move(stream)),
        router_(router),
        options_(options),
        remote_(std::move(remote)) {}

  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunkRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // A field value with blanks at either end is malformed to HTTP/2, and nghttp2 would reset
    // the stream. HTTP/1.x trims such blanks, so do the same here: a client's
    // "Authorization: Bearer " then gets the same 401 on both protocols, not a reset.
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
    nghttp2_session* raw = nullptr;
    int rv = nghttp2_session_server_new2(&raw, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    session_.reset(raw);

    // Windows well above the 64 KiB default, so uploads are not held back by round trips;
    // nghttp2 sends the WINDOW_UPDATEs as we consume data.
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 20},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options_.maxHeaderBytes)},
    };
    if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings,
                                sizeof settings / sizeof settings[0]) != 0) {
      return false;
    }
    nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, 16u << 20);
    return true;
  }

  void start() {
    signalWrite();
    doRead();
  }

 private:
  static Http2Session* self(void* user) { return static_cast<Http2Session*>(user); }

  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    s->request.version = 20;
    s->request.remoteAddr = self(user)->remote_;
    if (self(user)->options_.onServed) {
      s->began = std::chrono::steady_clock::now();
      s->beganWall = std::chrono::system_clock::now();
    }
    self(user)->streams_[s->id] = std::move(s);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Stream* s = self(user)->find(frame->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Handlers see values without surrounding blanks and tabs, as HTTP/1.x delivers them.
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    Request& r = s->request;
    if (n == ":method") {
      r.method = v;
    } else if (n == ":path") {
      r.target = v;
    } else if (n == ":authority") {
      r.headers.add("host", v);
    } else if (!n.empty() && n[0] != ':') {
      r.headers.add(n, v);
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Http2Session* me = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = me->find(frame->hd.stream_id);
    if (!s || s->rejected) return 0;
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // nghttp2 has already checked that content-length is a number.
      std::string_view length = s->request.headers.get("content-length");
      unsigned long long declared = 0;
      auto [end_, err] = std::from_chars(length.data(), length.data() + length.size(), declared);
      if (!length.empty() && (err != std::errc() || declared > me->options_.maxBodyBytes)) {
        me->reject(*s, 413, "request body too large");
        return 0;
      }
      if (!end && equalsIgnoreCase(s->request.headers.get("expect"), "100-continue")) {
        const nghttp2_nv cont[] = {
            {(uint8_t*)":status", (uint8_t*)"100", 7, 3, NGHTTP2_NV_FLAG_NONE}};
        nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, s->id, nullptr, cont, 1, nullptr);
      }
    }
    if (end) me->dispatch(me->streams_[s->id]);
    return 0;
  }

  static int onDataChunkRecv(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                             void* user) {
    Http2Session* me = self(user);
    Stream* s = me->find(id);
    if (!s || s->rejected) return 0;
    if (s->request.body.size() + len > me->options_.maxBodyBytes) {
      me->reject(*s, 413, "request body too large");
      return 0;
    }
    s->request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Http2Session* me = self(user);
    auto it = me->streams_.find(id);
    if (it == me->streams_.end()) return 0;
    // A pool task that still runs this stream's handler holds its own reference; its reply
    // is dropped when it comes back.
    Stream& s = *it->second;
    s.closed = true;
    me->queuedReplyBytes_ -= s.replyBody.size() - s.replyOffset;
    me->replyDone(s);
    me->streams_.erase(it);
    return 0;
  }

  static ssize_t readReplyBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                               uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto* s = static_cast<Stream*>(source->ptr);
    size_t n = std::min(length, s->replyBody.size() - s->replyOffset);
    std::memcpy(buf, s->replyBody.data() + s->replyOffset, n);
    s->replyOffset += n;
    self(user)->queuedReplyBytes_ -= n;
    if (s->replyOffset == s->replyBody.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      self(user)->replyDone(*s);
    }
    return static_cast<ssize_t>(n);
  }

  // The layer answers by itself and the handler never runs; later DATA is dropped.
  void reject(Stream& s, int status, std::string_view text) {
    s.rejected = true;
    s.request.body.clear();
    Reply reply;
    writePlainError(reply, status, text);
    submitReply(s, reply, /*head=*/false);
  }

  void dispatch(std::shared_ptr<Stream> s) {
    if (s->dispatched) return;
    s->dispatched = true;
    // A client that asks and never reads would have every reply held here at once: past a
    // bound, further requests wait until the replies before them have gone out.
    if (!roomForAnother()) {
      waiting_.push_back(std::move(s));
      return;
    }
    launch(s);
  }

  bool roomForAnother() const {
    return queuedReplyBytes_ < kMaxQueuedReplyBytes && activeReplies_ < kMaxActiveReplies;
  }

  // A stream's reply is done with once nghttp2 has taken its last byte or the stream closed.
  void replyDone(Stream& s) {
    if (!s.active) return;
    s.active = false;
    --activeReplies_;
  }

  void launch(const std::shared_ptr<Stream>& s) {
    s->active = true;
    ++activeReplies_;
    // A task of its own on the connection's thread: it runs once the frames at hand are
    // read, and nothing crosses threads. Handlers never wait for long (the store's lock
    // guards only in-memory work; delays are timers), so no stream holds up the others.
    boost::asio::post(stream_.get_executor(),
                      [self = shared_from_this(), s] { self->runStream(s); });
  }

  // The stream's request is complete: hooks, then the handler.
  void runStream(const std::shared_ptr<Stream>& s) {
    auto reply = std::make_shared<Reply>();
    if (!prepareRequest(s->request, *reply)) return finishStream(s, reply);
    Intercept hook = options_.intercept ? options_.intercept(s->request) : Intercept{};
    switch (hook.kind) {
      case Intercept::Kind::Pass:
        return routeStream(s, reply);
      case Intercept::Kind::Reply:
        writePlainError(*reply, hook.status, hook.text);
        return finishStream(s, reply);
      case Intercept::Kind::Delay: {
        auto timer =
            std::make_shared<boost::asio::steady_timer>(stream_.get_executor(), hook.delay);
        timer->async_wait([self = shared_from_this(), s, reply, timer](boost::system::error_code) {
          self->routeStream(s, reply);
        });
        return;
      }
      case Intercept::Kind::Close:
        report(*s, 0, 0);
        return boost::asio::post(stream_.get_executor(),
                                 [self = shared_from_this()] { self->terminate(); });
      case Intercept::Kind::Reset:
        report(*s, 0, 0);
        return boost::asio::post(stream_.get_executor(), [self = shared_from_this(), s] {
          if (s->closed || self->dead_) return;
          nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
          self->signalWrite();
        });
    }
  }

  void routeStream(const std::shared_ptr<Stream>& s, const std::shared_ptr<Reply>& reply) {
    if (!serveRequest(router_, s->request, *reply)) {
      report(*s, 0, 0);
      return boost::asio::post(stream_.get_executor(), [self = shared_from_this(), s] {
        if (s->closed || self->dead_) return;
        nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, s->id,
                                  NGHTTP2_INTERNAL_ERROR);
        self->signalWrite();
      });
    }
    finishStream(s, reply);
  }

  // Hands the finished reply back to the connection's strand, which alone touches nghttp2.
  void finishStream(const std::shared_ptr<Stream>& s, const std::shared_ptr<Reply>& reply) {
    report(*s, reply->status(), reply->body().size());
    boost::asio::post(stream_.get_executor(), [self = shared_from_this(), s, reply] {
      if (s->closed || self->dead_) return;
      self->submitReply(*s, *reply, s->request.method == "HEAD");
      self->signalWrite();
    });
  }

  void report(const Stream& s, int status, std::size_t replyBytes) {
    if (options_.onServed) {
      options_.onServed(s.request,
                        servedNow(options_, s.request, status, replyBytes, s.began, s.beganWall));
    }
  }

  void submitReply(Stream& s, Reply& reply, bool head) {
    // nghttp2 copies every name and value (and lower-cases the names) before
    // nghttp2_submit_response returns, so they need to live only until then. The values are
    // copied here because one of them, the length, is formatted in a buffer of the call that
    // hands it over.
    const std::size_t most = reply.header().fields().size() + 3;
    const std::string status = std::to_string(reply.status());
    std::vector<std::string> values;
    values.reserve(most);
    std::vector<nghttp2_nv> nva;
    nva.reserve(1 + most);
    auto push = [&nva](std::string_view n, const std::string& v) {
      nva.push_back(
          {(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    push(":status", status);
    forEachReplyField(reply, [&](std::string_view name, std::string_view value) {
      // Connection-specific fields have no meaning in HTTP/2 and are a protocol error there.
      for (std::string_view banned :
           {"connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection"}) {
        if (equalsIgnoreCase(name, banned)) return;
      }
      values.emplace_back(value);
      push(name, values.back());
    });
    s.replyBody = head ? std::string() : std::move(reply.mutableBody());
    s.replyOffset = 0;
    queuedReplyBytes_ += s.replyBody.size();
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = readReplyBody;
    bool withBody = !s.replyBody.empty();
    if (!withBody) replyDone(s);
    nghttp2_submit_response(session_.get(), s.id, nva.data(), nva.size(),
                            withBody ? &provider : nullptr);
  }

  void doRead() {
    stream_.async_read_some(boost::asio::buffer(readBuf_),
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(boost::system::error_code ec, std::size_t n) {
    if (dead_) return;
    if (ec) return terminate();
    ssize_t rv = nghttp2_session_mem_recv(session_.get(), readBuf_.data(), n);
    if (rv < 0) {
      // nghttp2 has queued a GOAWAY where the protocol asks for one; flush it, then end. A
      // peer that floods us need not read either, so give the flush a second at most.
      readDone_ = true;
      signalWrite();
      closeTimer_.expires_after(std::chrono::seconds(1));
      closeTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->terminate();
      });
      return;
    }
    signalWrite();
    if (!dead_) doRead();
  }

  // The one place that starts writes; never called from inside an nghttp2 callback.
  void signalWrite() {
    if (writing_ || dead_) return;
    writeBuf_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) return terminate();
      if (n == 0) break;
      writeBuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (writeBuf_.size() >= 64 * 1024) break;
    }
    while (roomForAnother() && !waiting_.empty()) {
      std::shared_ptr<Stream> next = std::move(waiting_.front());
      waiting_.pop_front();
      if (!next->closed) launch(next);
    }
    if (writeBuf_.empty()) {
      if (readDone_ || (!nghttp2_session_want_read(session_.get()) &&
                        !nghttp2_session_want_write(session_.get()))) {
        terminate();
      }
      return;
    }
    writing_ = true;
    boost::asio::async_write(
        stream_, boost::asio::buffer(writeBuf_),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
          self->writing_ = false;
          if (ec) return self->terminate();
          self->signalWrite();
        });
  }

  void terminate() {
    if (dead_) return;
    dead_ = true;
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  ConnectionCount counted_;
  TlsStream stream_;
  const Router& router_;
  const ServerOptions& options_;
  std::string remote_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::array<uint8_t, 16384> readBuf_{};
  std::string writeBuf_;
  // Reply bytes submitted and not yet handed to nghttp2, and the requests held back meanwhile.
  static constexpr size_t kMaxQueuedReplyBytes = 8u << 20;
  static constexpr int kMaxActiveReplies = 32;
  size_t queuedReplyBytes_ = 0;
  int activeReplies_ = 0;
  boost::asio::steady_timer closeTimer_{stream_.get_executor()};
  std::deque<std::shared_ptr<Stream>> waiting_;
  bool writing_ = false;
  bool readDone_ = false;
  bool dead_ = false;
};

}  // namespace

void startHttp2(TlsStream stream, const Router& router, const ServerOptions& options,
                std::string remote) {
  auto session =
      std::make_shared<Http2Session>(std::move(stream), router, options, std::move(remote));
  if (!session->init()) return;
  session->start();
}

}  // namespace http
