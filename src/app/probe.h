// `tarnwick probe [URL]`: asks a running tarnwick whether it serves, for a container's health
// check or a test's wait, using nothing but this binary.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"

namespace tarnwick {

// Where a probe goes: the host and port to connect to, and what the request names.
struct ProbeTarget {
  std::string host;  // a name or an address, IPv6 without brackets
  std::string port;  // digits, 1 to 65535
  std::string hostHeader;
  std::string path;  // the URL's path with "/healthz" appended
};

// The longest a probe takes, name resolution, connect and reply together.
inline constexpr std::chrono::seconds kProbeBound{5};

// Reads "http://host[:port][/base]" (host a name, an IPv4 address or [v6]); the request goes to
// base + "/healthz". Refuses, with one line in *error: another scheme (https names the plain
// listener's way instead), user info, a query or fragment, an empty host, a port that is not a
// number from 1 to 65535, blanks or control characters.
bool parseProbeUrl(std::string_view url, ProbeTarget* out, std::string* error);

// The URL of the plain listener an --http-addr value names: "host:port", ":port" or "[v6]:port";
// an all-interfaces host (empty, 0.0.0.0, ::) is reached on 127.0.0.1. False, with *error,
// for a malformed address or port 0, which names no port to reach.
bool probeUrlForAddress(const std::string& httpAddr, std::string* url, std::string* error);

// Runs the command: args are those after "probe" ([--http-addr ADDR] [URL], or --help), env
// gives TARNWICK_HTTP_ADDR. Returns the exit status: 0 when GET URL/healthz answers 200 with the
// body "ok"; 1, with exactly one line on standard error saying why, when it answers anything
// else, cannot be reached or has not answered within kProbeBound; 2, with one line, for a bad
// URL or flag. Prints nothing on success (the usage text on standard output for --help).
int runProbe(const std::vector<std::string>& args, const EnvLookup& env);

// The text `tarnwick probe --help` prints; usageText() carries the same line.
std::string probeUsageText();

}  // namespace tarnwick
