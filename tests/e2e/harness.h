// Starts the real tarnwick binary on free loopback ports and talks to it with libcurl and raw
// sockets. Every server started here listens on 127.0.0.1 only and is ended by its pid.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "status.h"

namespace e2e {

// A loopback port that was free a moment ago. Another test's server may take it at any time:
// a test that needs a port to stay closed holds a socket on it instead.
int freePort();

// The whole content of a file; "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// The access log's lines ("... access time=...") among a server's log lines.
std::vector<std::string> accessLines(const std::string& log);

// A fresh directory for one test's files, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Server {
 public:
  struct Options {
    // Added to a clean environment, which also passes on the test's own clock, locale, time
    // zone and OpenSSL configuration (LD_PRELOAD, FAKETIME*, TZ, LANG, LC_*, OPENSSL_CONF).
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;  // after the address flags
    // Wait until every listener listens, as the ready file says (--ready-file, the test's own
    // or one of the harness's), and read the ports bound from it.
    bool waitReady = true;
    // Pass --https-addr/--http-addr: 127.0.0.1:0 when waiting for the ready file, which names
    // the ports the kernel picked; otherwise ports found free a moment ago.
    bool setAddresses = true;
    // With setAddresses and waitReady: ports found free instead of port 0, for a test of how
    // the server reports addresses given in full.
    bool fixedPorts = false;
  };

  Server() : Server(Options{}) {}
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  // The admin listener's port from the ready file; 0 without one.
  int adminPort() const { return adminPort_; }
  std::string httpURL(const std::string& path) const;
  std::string httpsURL(const std::string& path, const std::string& host = "127.0.0.1") const;
  // Everything written to standard error so far.
  std::string log() const;
  // Its last `lines` lines, for a failure message.
  std::string logTail(int lines = 40) const;
  // Waits up to `seconds` for the process to exit; returns its exit status, or -1.
  int waitExit(double seconds);
  bool running();
  pid_t pid() const { return pid_; }
  // The certificate the HTTPS port presents, as PEM.
  std::string fetchCertPEM() const;

 private:
  void start(const Options& options);
  // Kills the process if it still runs and removes its files; the destructor's work.
  void end();

  pid_t pid_ = -1;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  int adminPort_ = 0;
  std::string logPath_;
  std::string readyPath_;    // the ready file waited on; "" when none
  std::string ownReadyDir_;  // the harness's own folder for it, removed with the server
  int exitStatus_ = -1;
};

// The default settings the tests run with.
inline const char* kToken = "test-token-abcdefghijklmnopqrstuvwx";  // 36 characters
inline const char* kUser = "admin";
inline const char* kPassword = "s3cret-pass";
Server::Options defaultOptions();

enum class Proto { Http10, Http11, Http2Tls, Http11Tls };

// Runs body(0) .. body(n - 1) on n threads at once and waits for all. New connections that
// overlap are taken by different pool threads (an idle one takes each); one after the other,
// they may all land on the same thread.
void inParallel(unsigned n, const std::function<void(unsigned)>& body);

// A blocking TCP connection to 127.0.0.1:`port`, or -1. `rcvbuf`, when set, is the socket's
// receive buffer (set before connecting, so that the window is small from the start).
int connectTo(int port, int rcvbuf = 0);
// True when something accepts connections on 127.0.0.1:`port`.
bool canConnect(int port);

// "HTTP/1.1 TLS" and the like, for test traces.
std::string protoName(Proto p);

// The server's URL for `path` on the port that `proto` speaks to.
std::string urlFor(const Server& server, Proto proto, const std::string& path);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool sendBody = false;  // send `body` even when empty
  Proto proto = Proto::Http11;
  bool withToken = false;  // adds X-Tarn-Auth-Token: kToken
};

struct Response {
  Status status;         // 0 when no reply came; prints with the transport error
  long httpVersion = 0;  // CURL_HTTP_VERSION_*
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
  std::string error;  // curl's error text, if any (also in status)
  // The first value of a header (name compared without case), or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

Response perform(const Request& request);

// Convenience for the management routes: a request with the token, over `proto`.
Response call(const Server& server, Proto proto, const std::string& method, const std::string& path,
              const std::string& body = "", bool withToken = true);

// Sends raw bytes to a loopback port and returns everything read until the peer closes or
// `seconds` pass.
std::string rawExchange(int port, const std::string& bytes, double seconds = 5.0);

// One libcurl handle kept across requests, so that they share a connection for as long as the
// server keeps it open. Not thread-safe.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Response perform(const Request& request);
  // How many connections the requests so far have opened in all.
  long connectionsOpened() const { return connects_; }

 private:
  CURL* curl_;
  long connects_ = 0;
};

// As perform, but the body goes out through a read callback in pieces of at most `chunk`
// bytes and without a declared length: chunked on HTTP/1.1, DATA frames without a
// content-length on HTTP/2. The method is sent as given.
Response performUnsized(const Request& request, size_t chunk = 16384);

// Runs all `requests` at once on one multi handle with at most one connection per host, so
// that HTTP/2 requests to one port become concurrent streams of one connection. Replies come
// in the order of `requests`; `connections`, when given, receives how many connections were
// opened in all.
std::vector<Response> performConcurrently(const std::vector<Request>& requests,
                                          long* connections = nullptr);

// One plain TCP connection to a loopback port, for exchanges that must read between writes.
// Every read appends to what was received so far.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads until `needle` is among the bytes received, the peer closes or `seconds` pass;
  // returns everything received so far.
  std::string readUntil(const std::string& needle, double seconds);
  // Reads until the peer closes or `seconds` pass; returns everything received so far.
  std::string readAll(double seconds);
  // Returns what was received so far and forgets it.
  std::string take();

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline);
  int fd_;
  std::string received_;
};

}  // namespace e2e
