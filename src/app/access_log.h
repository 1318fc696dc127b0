// The access log: one line per request the appliance listeners finished, answered or dropped,
// those the HTTP layer refused by itself included, on standard error through the process
// log, for a person watching a run.
#pragma once

#include <string>

#include "companion/redact.h"
#include "http/message.h"
#include "http/options.h"

namespace tarnwick {

class AccessLog {
 public:
  // The most of a target a line shows; the rest is cut, and "cut=N" after the target says
  // how many bytes were.
  static constexpr std::size_t kTargetBytes = 2048;

  // The target is shown as redactTarget (companion/redact.h) makes it of `secrets`, as the journal
  // shows it.
  explicit AccessLog(Secrets secrets);

  // The line for one request, without the process log's date prefix:
  //   access time=2026-12-20T20:41:07.123Z listener=https proto=HTTP/2 method=GET
  //   target=/mgmt/tm/sys [cut=N] status=200 in=0 out=57 ms=0.412 [fault=3]
  // (one line). `time` is when the request's header arrived (UTC; for a request refused
  // before its header was whole, when it was refused), `method` and `target` "-" when the
  // layer refused the request before they were read, `status` 0 when no reply was sent,
  // `in` and `out` the body sizes (`in` what was read of a refused request), `ms` the time
  // to the reply, `fault` the id of the fault rule that took the request. Never a header
  // value or a body. In the method and
  // the target every byte outside the printable ASCII range, and the space and the backslash,
  // is written as \xHH, so a line is always one line and splits on spaces.
  std::string line(const http::Request& request, const http::Served& served) const;

  // Logs line(request, served) in one write. Thread-safe.
  void write(const http::Request& request, const http::Served& served) const;

 private:
  const Secrets secrets_;  // set once, read without a lock
};

}  // namespace tarnwick
