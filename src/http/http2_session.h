// One HTTP/2 connection, driven by nghttp2. Internal to the HTTP layer: the HTTPS listener
// starts one over the TLS stream of each connection whose handshake chose "h2" (startHttp2,
// http2.h); the fuzzer and the session's tests start one over a local socket pair.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/id_queue.h"
#include "http/nghttp2_handles.h"
#include "http/options.h"
#include "http/pool.h"
#include "http/request_path.h"
#include "http/router.h"
#include "http/session_memory.h"
#include "http/session_transport.h"

namespace tarnwick::http {

// Serves one connection until it ends: reads frames, runs each complete request through the
// request path (request_path.h) and writes the replies, within the bounds on what a client can
// make it hold (header lists and bodies per connection, header lists of all connections
// through the ConnectionToken, replies queued).
//
// Ownership: the session owns the transport, the nghttp2 session and every stream's request
// and reply. It keeps itself alive (shared_from_this, held by its pending reads, writes and
// timers) until the connection has ended and the last of them has completed; whoever started
// it need not hold it. `router` and `options` are the listener's and must outlive it.
//
// Threads: everything runs on the thread of the transport's executor, which must be an
// io_context run by one thread (or a strand): nghttp2's callbacks, the handlers, the timers
// and the loops. Nothing locks, nothing waits for another thread. serve() must be called on
// that thread, or before the context runs.
//
// Failure: a transport error, a protocol error of the peer (after the GOAWAY is flushed,
// within a second) or nghttp2's failure closes the socket; the streams' requests are then
// dropped unserved, their shares of the budgets go back, and the session is freed once its
// pending operations have completed. Like HTTP/1.x, a connection has no idle time-out, on
// purpose (see http1.h).
class Http2Session : public std::enable_shared_from_this<Http2Session>,
                     private RequestPath<Http2Session> {
  struct Private {};  // the constructor's key: only serve() makes sessions

 public:
  // Makes the session, queues our SETTINGS and starts its loops. Returns the session (which
  // keeps itself alive; the caller may drop it or keep a weak_ptr to watch it end); or nullptr
  // when nghttp2 cannot make a session, the transport then closed and nothing left running.
  // `token` counts the connection in its pool and holds its share of the pool's header
  // budget (a default one counts nothing and has no budget to share).
  static std::shared_ptr<Http2Session> serve(SessionTransport transport, const Router& router,
                                             const ServerOptions& options, std::string remote,
                                             ConnectionToken token);

  // Made by serve() only (public for make_shared).
  Http2Session(Private, SessionTransport transport, const Router& router,
               const ServerOptions& options, std::string remote, ConnectionToken token);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

 private:
  friend class RequestPath<Http2Session>;
  using Path = RequestPath<Http2Session>;
  using Path::options_;
  using Path::token_;
  // One request/response exchange; defined with the session's code.
  struct Stream;
  // nghttp2's callbacks, with access to the session.
  struct Callbacks;

  bool init();
  void start();

  Stream* find(int32_t id);

  // Answering and refusing, and the connection's totals of what its streams hold.
  void refuse(Stream& s, void (*write)(Reply&));
  void refuseStream(Stream& s);
  void release(Stream& s);
  void forgetHeaders(Stream& s);
  void forgetBody(Stream& s);
  std::size_t maxHeldHeaderBytes() const { return 4 * options_.maxHeaderBytes; }
  std::size_t maxHeldBodyBytes() const { return 2 * options_.maxBodyBytes; }

  // Admission of complete requests to their handlers.
  bool roomForAnother() const;
  void admitWaiting();
  void replyDone(Stream& s);

  // The acts of the request path.
  void sendReply(Stream& s);
  void closeConnection() { terminate(); }
  void resetRequest(Stream& s);
  void dropRequest(Stream& s);
  void waitThenRoute(Stream& s, std::chrono::milliseconds delay);
  void resetStream(Stream& s, uint32_t code);
  bool forgotten(Stream& s);
  void submitReply(Stream& s, bool head);

  // The read loop.
  void doRead();
  void awaitReady(tls_detail::Want want);
  bool onRead(const uint8_t* data, std::size_t n);

  // The write loop: one write in flight at a time.
  enum class Collected { All, Full, Failed };
  void signalWrite();
  void doWrite();
  void onWrite(boost::system::error_code ec);
  Collected collectFrames();
  void awaitQuiet();
  void terminate();

  // Set at construction.
  SessionTransport stream_;
  std::string remote_;
  SessionMemory memory_;  // before session_: nghttp2 frees into it as the session goes
  Nghttp2SessionPtr session_;

  // Everything below is touched on the session's thread only.
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::string writeBuf_;
  static constexpr size_t kMaxWriteBytes = 64 * 1024;
  // What the write buffer may keep between writes: a few small replies' frames.
  static constexpr size_t kKeptWriteBytes = 2048;
  // Reply bytes submitted and not yet handed to nghttp2, and the replies not yet wholly taken:
  // past either bound, complete requests wait in waiting_ (by stream id).
  static constexpr size_t kMaxQueuedReplyBytes = 8u << 20;
  static constexpr int kMaxActiveReplies = 32;
  size_t queuedReplyBytes_ = 0;
  int activeReplies_ = 0;
  // What the open streams hold of their requests; see maxHeldHeaderBytes. token_ holds the
  // same share of the pool's budget for header lists (and an allowance it took beyond it), and
  // gives back what is left when the session goes.
  std::size_t heldHeaderBytes_ = 0;
  std::size_t heldBodyBytes_ = 0;
  // The last-stream-id of the GOAWAY sent, if any.
  int32_t lastServedStreamId_ = std::numeric_limits<int32_t>::max();
  IdQueue waiting_;
  // The highest stream id the client has used in a HEADERS, and the ranges of ids below it
  // that it skipped (inclusive, odd ids only); see Callbacks::onBeginFrame.
  int32_t highestStreamId_ = -1;
  static constexpr std::size_t kMaxSkippedRanges = 16;
  std::vector<std::pair<int32_t, int32_t>> skippedIds_;
  bool protocolError_ = false;  // the peer broke the protocol: flush, GOAWAY, end
  bool goawayQueued_ = false;   // the GOAWAY for protocolError_ is queued
  boost::asio::steady_timer closeTimer_;
  // Frames collected for writing, ever; their count when the timer was armed and when the
  // frame buffer was last released. See awaitQuiet.
  static constexpr std::chrono::milliseconds kQuietAfter{250};
  boost::asio::steady_timer quietTimer_;
  std::uint64_t framesCollected_ = 0;
  std::uint64_t framesAtArm_ = 0;
  std::uint64_t framesAtRelease_ = 0;
  bool quietTimerArmed_ = false;
  bool writing_ = false;        // a write of writeBuf_ is in flight
  bool writeSignaled_ = false;  // a doWrite is posted
  bool inWriteLoop_ = false;    // doWrite is collecting and serving
  bool readDone_ = false;       // nghttp2 refused the peer's bytes: flush and end
  bool closed_ = false;         // the socket is closed
};

}  // namespace tarnwick::http
