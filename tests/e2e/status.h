// A reply's HTTP status as the end-to-end helpers return it, with the transport error beside
// it. It compares and converts as the plain number, and prints as "0 (Failed to connect to
// 127.0.0.1 port 41234 after 0 ms: Connection refused)", so that a failed
// EXPECT_EQ(r.status, 200) says why no reply came instead of only "0".
#pragma once

#include <ostream>
#include <string>

namespace e2e {

struct Status {
  long code = 0;
  std::string error;  // the client's transport error; "" when the exchange completed

  Status() = default;
  Status(long c) : code(c) {}  // NOLINT(google-explicit-constructor): stands for the number
  operator long() const { return code; }  // NOLINT(google-explicit-constructor)
};

inline std::ostream& operator<<(std::ostream& os, const Status& s) {
  os << s.code;
  if (!s.error.empty()) os << " (" << s.error << ")";
  return os;
}

}  // namespace e2e
