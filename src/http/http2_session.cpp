#include "http/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "http/reply_wire.h"

namespace tarnwick::http {

// Everything runs on the thread of the connection's executor: nghttp2's callbacks (from
// mem_recv and mem_send), the handlers, the timers and the write loop. So nothing locks, and
// nothing waits for another thread.
//
// Requests are never served inside an nghttp2 callback. A stream whose request is complete
// joins `waiting_`; the write loop (doWrite) admits waiting streams once nghttp2 has had its
// say, runs their handlers and sends what they made. Requests that arrive together in one
// read are thus served in one batch, and their replies leave in one write. A write is asked
// for with signalWrite, which coalesces many asks into one post.

// One request/response exchange. Owned by the session's stream map from the HEADERS that
// open it until nghttp2 closes the stream; nghttp2 reads the reply body from it meanwhile.
struct Http2Session::Stream : Exchange {
  explicit Stream(int32_t streamId) : id(streamId) {}

  int32_t id;
  bool refused = false;  // answered or reset by the layer; the handler never runs
  // The header list as the protocol counts it (name + value + 32 per field), and the body
  // bytes held: what this stream adds to the connection's totals.
  std::size_t headerBytes = 0;
  std::size_t bodyBytes = 0;
  bool headerTooLarge = false;  // past the bound: nothing more is kept, 431 at its end
  bool complete = false;        // the request has been read whole
  bool active = false;          // started, and its reply not yet wholly taken by nghttp2
  // The hook's delay. A delayed request is served when the delay is over even if its stream
  // closed meanwhile, as a slow server would still serve it; `closed` then says that nghttp2
  // has forgotten the stream and its reply goes nowhere.
  std::optional<boost::asio::steady_timer> delay;
  bool delaying = false;
  bool closed = false;
  // The reply once it is submitted.
  std::string replyBody;
  size_t replyOffset = 0;
};

// nghttp2's callbacks. They record what arrived, may queue frames and may tell the hook of a
// request refused; they never write, serve a request or close the connection.
struct Http2Session::Callbacks {
  static Http2Session* self(void* user) { return static_cast<Http2Session*>(user); }

  // A client opens its streams in rising order; an id it skipped is closed for good, and a
  // HEADERS that opens one is a connection error (PROTOCOL_ERROR). nghttp2 drops such a
  // HEADERS silently, since a HEADERS on a lower id may also be a trailer on a stream it has
  // already closed (reset while the client was still sending): so only ids the client never
  // used are refused here. The skipped ranges are kept (the most recent few: a client that
  // keeps skipping ids gets nghttp2's behaviour for the oldest). What the peer sent after
  // the frame is not read; the replies in flight go out, then GOAWAY (see doWrite).
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;
    Http2Session* me = self(user);
    const int32_t id = hd->stream_id;
    if (id > me->highestStreamId_) {
      if (id > me->highestStreamId_ + 2) {
        if (me->skippedIds_.size() == kMaxSkippedRanges) {
          me->skippedIds_.erase(me->skippedIds_.begin());
        }
        me->skippedIds_.push_back({me->highestStreamId_ + 2, id - 2});
      }
      me->highestStreamId_ = id;
      return 0;
    }
    for (const auto& [low, high] : me->skippedIds_) {
      if (id >= low && id <= high) {
        me->protocolError_ = true;
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
    }
    return 0;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    Http2Session* me = self(user);
    auto s = std::make_unique<Stream>(frame->hd.stream_id);
    s->request.version = 20;
    s->request.remoteAddr = me->remote_;
    me->startClock(*s);
    me->streams_[s->id] = std::move(s);
    return 0;
  }

  // Each field is counted as decoded, before anything is kept: HPACK lets a few bytes on
  // the wire stand for a long field (a one-byte reference to a large table entry), so the
  // wire size bounds nothing. Past the advertised SETTINGS_MAX_HEADER_LIST_SIZE the stream
  // keeps nothing more and is answered 431 once its header block ends; past the connection's
  // total over all open streams (a client may open 250), or past what the pool's connections
  // together may hold (ConnectionToken::holdHeaderBytes), it is reset with REFUSED_STREAM.
  // Trailer fields (a HEADERS after the body) are dropped unread: nothing here acts on a
  // trailer, and a field sent after the body must never pass for a header field.
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session* me = self(user);
    Stream* s = me->find(frame->hd.stream_id);
    if (!s || s->refused || s->headerTooLarge) return 0;
    const std::size_t bytes = namelen + valuelen + 32;
    if (s->headerBytes + bytes > me->options_.maxHeaderBytes) {
      me->forgetHeaders(*s);
      s->headerTooLarge = true;
      return 0;
    }
    if (me->heldHeaderBytes_ + bytes > me->maxHeldHeaderBytes() ||
        !me->token_.holdHeaderBytes(bytes)) {
      me->forgetHeaders(*s);
      me->refuseStream(*s);
      return 0;
    }
    s->headerBytes += bytes;
    me->heldHeaderBytes_ += bytes;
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

  // Records the last-stream-id of every GOAWAY that goes out: no stream above it is served.
  // A RST_STREAM on a request not yet served nor refused is nghttp2's own refusal of a
  // malformed request (a field it does not allow, a body unlike its content-length):
  // HTTP/2's 400, told to the hook as a request dropped. Our own resets are told of where
  // they are made; REFUSED_STREAM says the request was never processed, and is not told of.
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Session* me = self(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      Stream* s = me->find(frame->hd.stream_id);
      if (s && !s->refused && !s->active && !s->reported &&
          frame->rst_stream.error_code != NGHTTP2_REFUSED_STREAM) {
        s->refused = true;
        me->reportRefused(*s, /*replied=*/false);
      }
      return 0;
    }
    if (frame->hd.type != NGHTTP2_GOAWAY) return 0;
    me->lastServedStreamId_ = std::min(me->lastServedStreamId_, frame->goaway.last_stream_id);
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Http2Session* me = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = me->find(frame->hd.stream_id);
    if (!s || s->refused) return 0;
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (s->headerTooLarge) {
        me->refuse(*s, writeHeaderTooLarge);
        return 0;
      }
      // nghttp2 has already checked that content-length is a number.
      std::string_view length = s->request.headers.get("content-length");
      unsigned long long declared = 0;
      auto [end_, err] = std::from_chars(length.data(), length.data() + length.size(), declared);
      if (!length.empty() && (err != std::errc() || bodyTooLarge(me->options_, declared))) {
        me->refuse(*s, writeBodyTooLarge);
        return 0;
      }
      if (!end && equalsIgnoreCase(s->request.headers.get("expect"), "100-continue")) {
        const nghttp2_nv cont[] = {
            {(uint8_t*)":status", (uint8_t*)"100", 7, 3, NGHTTP2_NV_FLAG_NONE}};
        nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, s->id, nullptr, cont, 1, nullptr);
      }
    }
    if (end && !s->complete) {
      s->complete = true;
      me->waiting_.push_back(s->id);
    }
    return 0;
  }

  static int onDataChunkRecv(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                             void* user) {
    Http2Session* me = self(user);
    Stream* s = me->find(id);
    if (!s || s->refused) return 0;
    if (bodyTooLarge(me->options_, s->request.body.size() + len)) {
      me->refuse(*s, writeBodyTooLarge);
      return 0;
    }
    if (me->heldBodyBytes_ + len > me->maxHeldBodyBytes()) {
      me->refuseStream(*s);
      return 0;
    }
    s->request.body.append(reinterpret_cast<const char*>(data), len);
    s->bodyBytes += len;
    me->heldBodyBytes_ += len;
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Http2Session* me = self(user);
    auto it = me->streams_.find(id);
    if (it == me->streams_.end()) return 0;
    Stream& s = *it->second;
    me->queuedReplyBytes_ -= s.replyBody.size() - s.replyOffset;
    me->replyDone(s);
    me->release(s);
    if (s.delaying) {
      s.closed = true;  // kept until the delay is over and the request served
      return 0;
    }
    // A stream still in waiting_ is skipped there by its id.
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
};

std::shared_ptr<Http2Session> Http2Session::serve(SessionTransport transport, const Router& router,
                                                  const ServerOptions& options, std::string remote,
                                                  ConnectionToken token) {
  auto session = std::make_shared<Http2Session>(Private{}, std::move(transport), router, options,
                                                std::move(remote), std::move(token));
  if (!session->init()) {
    session->terminate();
    return nullptr;
  }
  session->start();
  return session;
}

Http2Session::Http2Session(Private, SessionTransport transport, const Router& router,
                           const ServerOptions& options, std::string remote, ConnectionToken token)
    : Path(router, options, std::move(token)),
      stream_(std::move(transport)),
      remote_(std::move(remote)),
      closeTimer_(stream_.get_executor()),
      quietTimer_(stream_.get_executor()) {}

Http2Session::~Http2Session() = default;

Http2Session::Stream* Http2Session::find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Makes the nghttp2 session and queues our SETTINGS; false when nghttp2 cannot.
bool Http2Session::init() {
  nghttp2_session_callbacks* rawCallbacks = nullptr;
  if (nghttp2_session_callbacks_new(&rawCallbacks) != 0) return false;
  Nghttp2CallbacksPtr callbacks(rawCallbacks);
  nghttp2_session_callbacks_set_on_begin_frame_callback(rawCallbacks, Callbacks::onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(rawCallbacks, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(rawCallbacks, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(rawCallbacks, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(rawCallbacks,
                                                            Callbacks::onDataChunkRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(rawCallbacks, Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(rawCallbacks, Callbacks::onFrameSend);

  nghttp2_option* rawOption = nullptr;
  if (nghttp2_option_new(&rawOption) != 0) return false;
  Nghttp2OptionPtr option(rawOption);
  // A field value with blanks at either end is malformed to HTTP/2, and nghttp2 would reset
  // the stream. HTTP/1.x trims such blanks, so do the same here: a client's
  // "Authorization: Bearer " then gets the same 401 on both protocols, not a reset.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(rawOption, 1);

  nghttp2_session* rawSession = nullptr;
  memory_.watchFrameBuffer(true);
  const int made =
      nghttp2_session_server_new3(&rawSession, rawCallbacks, this, rawOption, memory_.mem());
  memory_.watchFrameBuffer(false);
  if (made != 0) return false;
  session_.reset(rawSession);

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

void Http2Session::start() {
  doWrite();
  doRead();
}

// The layer answers by itself (`write` makes the 413 or 431) and the handler never runs;
// later DATA is dropped. The hook hears of it with the body read so far.
void Http2Session::refuse(Stream& s, void (*write)(Reply&)) {
  s.refused = true;
  s.reply = Reply();
  write(s.reply);
  this->reportRefused(s);
  forgetBody(s);
  submitReply(s, /*head=*/false);
}

// The connection holds too much for all its streams together: this one is reset with
// REFUSED_STREAM, which tells the client it was not processed and may be sent again.
void Http2Session::refuseStream(Stream& s) {
  s.refused = true;
  forgetBody(s);
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
}

// Takes a stream's share out of the connection's totals, keeping what it holds (a delayed
// request is still served after its stream closed; an erased stream frees it all).
void Http2Session::release(Stream& s) {
  token_.releaseHeaderBytes(s.headerBytes);
  heldHeaderBytes_ -= s.headerBytes;
  heldBodyBytes_ -= s.bodyBytes;
  s.headerBytes = 0;
  s.bodyBytes = 0;
}
// Gives back what a refused stream's header fields or body hold, with their share.
void Http2Session::forgetHeaders(Stream& s) {
  token_.releaseHeaderBytes(s.headerBytes);
  heldHeaderBytes_ -= s.headerBytes;
  s.headerBytes = 0;
  s.request.headers.shrink();
}
void Http2Session::forgetBody(Stream& s) {
  heldBodyBytes_ -= s.bodyBytes;
  s.bodyBytes = 0;
  std::string().swap(s.request.body);
}

// What one connection may hold of requests not yet served, over all its streams. Each
// request is bounded on its own (maxHeaderBytes, maxBodyBytes), but a client may keep up
// to 250 streams open at once: unbounded, that is 250 header lists of 1 MiB (from a few
// bytes each, through HPACK) and 250 bodies of 64 MiB, about 16 GiB. Bounded, a connection
// holds at most four header lists and two bodies of the largest size allowed.

// Admission. A client that asks and never reads would have every reply held here at once:
// past a bound, further requests wait until the replies before them have gone out.

bool Http2Session::roomForAnother() const {
  return queuedReplyBytes_ < kMaxQueuedReplyBytes && activeReplies_ < kMaxActiveReplies;
}

// Serves waiting requests, in the order they were completed, while there is room. Streams
// that closed meanwhile are skipped.
void Http2Session::admitWaiting() {
  while (!closed_ && roomForAnother() && !waiting_.empty()) {
    Stream* s = find(waiting_.front());
    waiting_.pop_front();
    if (!s || s->refused) continue;
    // After a GOAWAY, a stream above its last-stream-id is one the client may send again
    // elsewhere: serving it too would do the work twice.
    if (s->id > lastServedStreamId_) continue;
    s->active = true;
    ++activeReplies_;
    // Handlers never wait for long (the store's lock guards only in-memory work; delays
    // are timers), so serving here holds up no other connection of the thread for long.
    this->Path::serve(*s);
  }
}

// A stream's reply is done with once nghttp2 has taken its last byte or the stream closed.
void Http2Session::replyDone(Stream& s) {
  if (!s.active) return;
  s.active = false;
  --activeReplies_;
}

// The acts of the request path.

void Http2Session::sendReply(Stream& s) {
  if (forgotten(s)) return;
  submitReply(s, s.request.method == "HEAD");
  signalWrite();
}

void Http2Session::resetRequest(Stream& s) { resetStream(s, NGHTTP2_CANCEL); }

void Http2Session::dropRequest(Stream& s) { resetStream(s, NGHTTP2_INTERNAL_ERROR); }

void Http2Session::waitThenRoute(Stream& s, std::chrono::milliseconds delay) {
  s.delaying = true;
  s.delay.emplace(stream_.get_executor(), delay);
  s.delay->async_wait([self = this->shared_from_this(), id = s.id](boost::system::error_code) {
    Stream* s = self->find(id);
    if (!s) return;
    s->delaying = false;
    self->route(*s);
  });
}

void Http2Session::resetStream(Stream& s, uint32_t code) {
  if (forgotten(s)) return;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, code);
  signalWrite();
}

// True, and the stream dropped, when a delayed request's stream closed (or the connection
// did) before it was served: there is nobody left to answer.
bool Http2Session::forgotten(Stream& s) {
  if (!s.closed && !closed_) return false;
  if (s.closed) streams_.erase(s.id);
  return true;
}

// Hands the reply to nghttp2, which takes the body from the stream as the windows allow.
void Http2Session::submitReply(Stream& s, bool head) {
  Reply& reply = s.reply;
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
  // The date changes every second, so an entry for it in the connection's HPACK table would
  // serve a second's replies at most, and a long-lived connection would fill its table with
  // past dates: it is sent as a literal that no table keeps.
  auto push = [&nva](std::string_view n, const std::string& v) {
    const uint8_t flags =
        equalsIgnoreCase(n, "date") ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
    nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), flags});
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
  provider.read_callback = Callbacks::readReplyBody;
  bool withBody = !s.replyBody.empty();
  if (!withBody) replyDone(s);
  nghttp2_submit_response(session_.get(), s.id, nva.data(), nva.size(),
                          withBody ? &provider : nullptr);
}

// The read loop. An idle connection holds no read buffer: the session waits until the
// socket is readable, then reads without waiting into its thread's buffer, and nghttp2 takes
// every byte (copying what it keeps) before anything else runs on the thread. It reads until
// the transport has nothing more, so that no bytes are left in the TLS layer while the
// socket wait sleeps, and at most kReadsPerTurn times before the thread's other connections
// get their turn.

namespace {

constexpr int kReadsPerTurn = 4;
constexpr std::size_t kReadBytes = 16384;

uint8_t* readBuffer() {
  thread_local std::array<uint8_t, kReadBytes> buffer;
  return buffer.data();
}

}  // namespace

void Http2Session::doRead() {
  for (int i = 0; i < kReadsPerTurn; ++i) {
    tls_detail::Outcome got = stream_.readNow(readBuffer(), kReadBytes);
    if (got.want != tls_detail::Want::done) return awaitReady(got.want);
    if (got.ec) return terminate();
    if (!onRead(readBuffer(), got.bytes) || closed_) return;
  }
  boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
    if (!self->closed_) self->doRead();
  });
}

void Http2Session::awaitReady(tls_detail::Want want) {
  stream_.asyncWaitReady(want, [self = this->shared_from_this()](boost::system::error_code ec) {
    if (self->closed_) return;
    if (ec) return self->terminate();
    self->doRead();
  });
}

// Hands bytes read to nghttp2 and sends what they asked for; false when no more are to be
// read.
bool Http2Session::onRead(const uint8_t* data, std::size_t n) {
  ssize_t rv = nghttp2_session_mem_recv(session_.get(), data, n);
  if (rv < 0) {
    // nghttp2 has queued a GOAWAY where the protocol asks for one; flush it, then end. A
    // peer that floods us need not read either, so give the flush a second at most.
    readDone_ = true;
    doWrite();
    closeTimer_.expires_after(std::chrono::seconds(1));
    closeTimer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->terminate();
    });
    return false;
  }
  // What the frames just read asked for: acknowledgements, window updates, and the
  // requests they completed, with their replies.
  doWrite();
  return true;
}

// The write loop: one write in flight at a time.

// Asks for a doWrite soon. Many asks before it runs make one post and one write. Never acts
// at once, so it may be called from anywhere; within the write loop it is not needed, since
// doWrite looks again after serving.
void Http2Session::signalWrite() {
  if (writeSignaled_ || inWriteLoop_ || closed_) return;
  writeSignaled_ = true;
  boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
    self->writeSignaled_ = false;
    self->doWrite();
  });
}

// Collects what nghttp2 has to send (up to 64 KiB), serves the waiting requests there is
// room for and collects their frames too, then writes it all at once. Called only outside
// nghttp2's callbacks.
void Http2Session::doWrite() {
  if (writing_ || closed_) return;
  writeBuf_.clear();
  inWriteLoop_ = true;
  Collected got = collectFrames();
  // Requests are served only once nghttp2 has nothing more to send, so that a GOAWAY it
  // queued has gone out and set the last stream to serve.
  if (got == Collected::All && !waiting_.empty() && roomForAnother()) {
    admitWaiting();
    got = collectFrames();
  }
  // After the peer's protocol error, the GOAWAY that ends the connection follows the
  // replies in flight, or goes now if they cannot move (nothing else to send).
  if (got == Collected::All && protocolError_ && !goawayQueued_ &&
      ((activeReplies_ == 0 && waiting_.empty()) || writeBuf_.empty())) {
    goawayQueued_ = true;
    nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR);
    got = collectFrames();
  }
  inWriteLoop_ = false;
  if (got == Collected::Failed) return terminate();
  if (closed_) return;
  if (writeBuf_.empty()) {
    // Nothing to send: a buffer that grew for large replies is not kept while idle.
    if (writeBuf_.capacity() > kKeptWriteBytes) std::string().swap(writeBuf_);
    if (readDone_ || (!nghttp2_session_want_read(session_.get()) &&
                      !nghttp2_session_want_write(session_.get()))) {
      return terminate();
    }
    awaitQuiet();
    return;
  }
  writing_ = true;
  stream_.asyncWrite(boost::asio::buffer(writeBuf_),
                     [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                       self->onWrite(ec);
                     });
}

void Http2Session::onWrite(boost::system::error_code ec) {
  writing_ = false;
  if (ec) return terminate();
  doWrite();
}

enum class Collected { All, Full, Failed };

// Appends nghttp2's pending frames to writeBuf_ until it has none (All) or 64 KiB are
// collected (Full); Failed when nghttp2 fails.
Http2Session::Collected Http2Session::collectFrames() {
  while (writeBuf_.size() < kMaxWriteBytes) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) return Collected::Failed;
    if (n == 0) return Collected::All;
    writeBuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    ++framesCollected_;
  }
  return Collected::Full;
}

// Once the connection has sent nothing for kQuietAfter, the frame buffer's pages go back to
// the system (see SessionMemory): an idle connection does not keep them. Called whenever
// the write loop finds nothing to send; a busy connection wakes its timer once per
// kQuietAfter at most.
void Http2Session::awaitQuiet() {
  if (quietTimerArmed_ || framesCollected_ == framesAtRelease_) return;
  quietTimerArmed_ = true;
  framesAtArm_ = framesCollected_;
  quietTimer_.expires_after(kQuietAfter);
  quietTimer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
    self->quietTimerArmed_ = false;
    // Still sending: the write loop asks again once it has nothing to send.
    if (ec || self->closed_ || self->writing_ || self->inWriteLoop_) return;
    if (self->framesCollected_ != self->framesAtArm_) return self->awaitQuiet();
    // Nothing is under way in nghttp2: the write loop collected until it had no frame left.
    self->memory_.releaseFrameBuffer();
    // Nor is anything held for a write or waiting to be served.
    std::string().swap(self->writeBuf_);
    self->waiting_.release();
    // Nor is the header budget it took beyond what its streams hold needed by it now.
    self->token_.releaseHeaderAllowance();
    self->framesAtRelease_ = self->framesCollected_;
  });
}

// Closes the connection. Reads, writes and timers still pending then complete on a closed
// session and stop at closed_; nothing reaches nghttp2 or the socket after this. The flush
// bound and the quiet timer are cancelled, so that a session that ended is freed at once
// rather than up to a second later.
void Http2Session::terminate() {
  if (closed_) return;
  closed_ = true;
  waiting_.clear();
  closeTimer_.cancel();
  quietTimer_.cancel();
  stream_.close();
}

}  // namespace tarnwick::http
