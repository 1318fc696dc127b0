// Start-up settings: flags, with environment variables beneath them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "state.h"

struct Config {
  std::string httpsAddr = ":443";
  std::string httpAddr = ":8080";
  std::size_t maxBodyBytes = std::size_t{64} << 20;
  Settings settings;
  // The test companion; all off unless asked for.
  std::string adminAddr;           // empty: no admin listener
  std::size_t journalSize = 1000;  // requests the admin journal keeps; 0: none
  std::string certOut;             // file to write the certificate PEM to
  std::string readyFile;           // file to write the bound addresses to
  bool accessLog = false;          // one line per appliance request on standard error
  // At stop, when any request earned a note (notes.h): the summary on standard error and
  // exit status 3. Turns the notes on without an admin listener.
  bool failOnNotes = false;
  std::string stateFile;  // a snapshot to load into the store at start
  // A PEM chain (leaf first) and its key for HTTPS; both empty: a fresh self-signed pair.
  // parseConfig refuses one without the other.
  std::string tlsCert;
  std::string tlsKey;
};

// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
// Fills `len` bytes from a cryptographic random source.
using RandomSource = std::function<void(unsigned char*, std::size_t)>;

enum class ConfigOutcome { Run, Help, Version, Error };

// Reads the flags (argv[1..]) over the environment: a flag wins over its variable. Addresses
// are checked for form here, so a bad one stops the process before anything listens. When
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
