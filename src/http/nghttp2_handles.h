// Move-only owners of nghttp2's handles: each frees its handle with the matching nghttp2 call
// when it goes, and an empty one frees nothing. Internal to the HTTP layer.
#pragma once

#include <nghttp2/nghttp2.h>

#include <memory>

namespace tarnwick::http {

struct Nghttp2SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct Nghttp2CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};
struct Nghttp2OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};

// A session frees, as it goes, into the nghttp2_mem it was made with: that memory must outlive
// the owner.
using Nghttp2SessionPtr = std::unique_ptr<nghttp2_session, Nghttp2SessionDeleter>;
using Nghttp2CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, Nghttp2CallbacksDeleter>;
using Nghttp2OptionPtr = std::unique_ptr<nghttp2_option, Nghttp2OptionDeleter>;

}  // namespace tarnwick::http
