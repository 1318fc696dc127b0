// Starts the real tarnwick binary on free loopback ports and talks to it with libcurl and raw
// sockets. Every server started here listens on 127.0.0.1 only and is ended by its pid.
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// A loopback port that was free a moment ago.
int freePort();

class Server {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> env;  // added to a clean environment
    std::vector<std::string> args;                         // after the address flags
    bool waitReady = true;
    bool setAddresses = true;  // pass --https-addr/--http-addr on free ports
  };

  Server() : Server(Options{}) {}
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  std::string httpURL(const std::string& path) const;
  std::string httpsURL(const std::string& path, const std::string& host = "127.0.0.1") const;
  // Everything written to standard error so far.
  std::string log() const;
  // Waits up to `seconds` for the process to exit; returns its exit status, or -1.
  int waitExit(double seconds);
  bool running();
  pid_t pid() const { return pid_; }
  // The certificate the HTTPS port presents, as PEM.
  std::string fetchCertPEM() const;

 private:
  pid_t pid_ = -1;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  std::string logPath_;
  int exitStatus_ = -1;
};

// The default settings the tests run with.
inline const char* kToken = "test-token-abcdefghijklmnopqrstuvwx";  // 36 characters
inline const char* kUser = "admin";
inline const char* kPassword = "s3cret-pass";
Server::Options defaultOptions();

enum class Proto { Http10, Http11, Http2Tls, Http11Tls };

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
  long status = 0;
  long httpVersion = 0;  // CURL_HTTP_VERSION_*
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
  std::string error;                                         // curl's error text, if any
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

}  // namespace e2e
