// Start-up settings: flags, with environment variables beneath them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mock/state.h"
#include "tarnwick/defaults.h"

namespace tarnwick {

// The settings of one run, filled by the binary's flags and environment (parseConfig) or by
// the library's Options, and checked for both by validateConfig.
struct Config {
  std::string httpsAddr = std::string(tarnwick::defaults::kHttpsAddr);
  std::string httpAddr = std::string(tarnwick::defaults::kHttpAddr);
  std::size_t maxBodyBytes = tarnwick::defaults::kMaxBodyBytes;
  // Its maxStateBytes starts at tarnwick::defaults::kMaxStateBytes (held so in config.cpp).
  Settings settings;
  // The test companion; all off unless asked for.
  std::string adminAddr;  // empty: no admin listener
  // Requests the admin journal keeps; 0: none.
  std::size_t journalSize = tarnwick::defaults::kJournalSize;
  std::string certOut;     // file to write the certificate PEM to
  std::string readyFile;   // file to write the bound addresses to
  bool accessLog = false;  // one line per appliance request on standard error
  // At stop, when any request earned a note (companion/notes.h): the summary on standard error and
  // exit status 3. Turns the notes on without an admin listener.
  bool failOnNotes = false;
  std::string stateFile;  // a snapshot to load into the store at start
  // A PEM chain (leaf first) and its key for HTTPS, as files; all four empty: a fresh
  // self-signed pair. validateConfig refuses one without the other.
  std::string tlsCert;
  std::string tlsKey;
  // The library's other form of that pair, the PEM text itself; never both forms.
  std::string tlsCertPEM;
  std::string tlsKeyPEM;
};

// Which caller's rules validateConfig applies and what its messages call the settings.
struct ConfigRules {
  // The library's rule: every host numeric or localhost, and localhost named by its address,
  // since a test must neither wait on a resolver nor listen wherever one points.
  bool numericHosts = false;
  // The names of the certificate and key files in the messages.
  std::string_view certFile = "--tls-cert";
  std::string_view keyFile = "--tls-key";
};
inline constexpr ConfigRules kFlagRules{};
inline constexpr ConfigRules kLibraryRules{true, "tlsCertFile", "tlsKeyFile"};

// The one check of a filled Config, for the binary and the library alike: the forms of the
// certificate pair (text or files, not both; no half of a pair), the listen addresses' form
// (host:port, :port or [v6]:port with a numeric port) and, under `rules.numericHosts`, their
// hosts. `valueError`, when not empty, is a value the caller could not read (a bound that is
// not a number), told in its place among the faults so that the first fault is the one
// answered. Returns "" or that fault, one line; under `rules.numericHosts` an address with
// the host localhost becomes 127.0.0.1 and its port, also when a later fault is answered.
std::string validateConfig(Config* config, const ConfigRules& rules,
                           std::string_view valueError = {});

// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
// Fills `len` bytes from a cryptographic random source.
using RandomSource = std::function<void(unsigned char*, std::size_t)>;

enum class ConfigOutcome { Run, Help, Version, Error };

// Reads the flags (argv[1..]) over the environment: a flag wins over its variable. The result
// goes through validateConfig, so a bad address stops the process before anything listens. When
// no token is set, a fresh one is made from `random`. On Error, *error holds one line (the
// first fault) and out->readyFile the ready file the flags and environment name, also when a
// bad flag comes before it, so that an earlier run's file can go; the rest of *out is set only
// on Run.
ConfigOutcome parseConfig(const std::vector<std::string>& args, const EnvLookup& env,
                          const RandomSource& random, Config* out, std::string* error);

// The text --help prints.
std::string usageText();

// The line --version prints: "tarnwick" and the project's version (as "tarnwick 0.3.0"), then
// the commit as " (abc1234)" when the build was configured in a git checkout, and a line feed.
std::string versionText();

// A session token of the default form: 36 characters, lowercase letters and hyphens only
// (8-4-4-4-12 letters).
std::string makeToken(const RandomSource& random);

// Reads the whole of `path`, a file the settings name, into *text: only a regular file or a
// FIFO (a test may pipe a file in), and no more than `limit` bytes of it. A regular file's
// size is checked before anything is read, and a FIFO is read no further than one byte past
// `limit`, so that a huge file, /dev/zero or a FIFO that never ends costs no memory. Opening
// waits for nothing (a device is never opened for reading); a FIFO then waits for its writer
// to write and close. On failure returns false and sets *error to one line that follows the
// file's name: "cannot read: No such file or directory", "a directory, not a regular file or
// a FIFO", or for a file past `limit`, "N bytes, more than " then `limitText` ("more than "
// then `limitText` when its size is not known).
// `checkHead`, when given, sees the file's first bytes (up to 4 KiB, or what a FIFO's first
// read brings) before the rest is read, and returns a non-empty error when they already show
// that the file is not what it should be: a 1 GB file of NULs is then refused at once.
bool readStartFile(const std::string& path, std::size_t limit, const std::string& limitText,
                   std::string* text, std::string* error,
                   const std::function<std::string(std::string_view head)>& checkHead = {});

// The operating system's cryptographic random source; throws std::runtime_error when it fails,
// since no secret may be made without it.
void systemRandom(unsigned char* out, std::size_t len);

}  // namespace tarnwick
