/*
 * Builds each message into one complete string, line end included, then hands it to a shared loop
 * that writes it to standard error.
 */
#include "http/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace tarnwick::http {
namespace {

void writeAll(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    // A write may take only part of the bytes: after 10 of 25, the next call starts at offset 10
    // with 15 left.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeAll(line);
}

void writeStderr(std::string_view message) {
  std::string line(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeAll(line);
}

}  // namespace tarnwick::http
