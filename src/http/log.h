// The process log: standard error, one whole line per entry, each prefixed with the local
// date and time ("2026/12/20 03:07:07 message").
#pragma once

#include <string_view>

namespace tarnwick::http {

// Writes one entry. Safe from any thread: each entry goes out in a single write(2), so lines
// of concurrent tasks never interleave. A line end is added when the message has none.
void logLine(std::string_view message);

// Writes `message` to standard error without the date prefix (for failures that must not look
// like log entries), then a line end when it has none.
void writeStderr(std::string_view message);

}  // namespace tarnwick::http
