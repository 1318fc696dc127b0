/*
 * Runs the server binary as a child process and talks to it, through libcurl or over bare loopback
 * sockets. A Server forks and execs the binary with stderr sent to a temporary log file, polls a
 * ready file for the ports the process listens on, and at its end kills the process and removes
 * the log. The curl helpers share one path: setUpTransfer configures a handle, callbacks fill a
 * Response during the transfer, and finishTransfer records the outcome. Running servers are also
 * kept in a mutex-guarded set, from which a test listener prints their logs when an assertion
 * fails.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tls_client.h"

namespace e2e {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7f can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Initialises libcurl during static initialisation, before main, so that no test thread triggers
// the lazy global setup by its first curl_easy_init.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
} curlGlobal;

// curl treats a return value other than the number of bytes it passed in as a write error and
// aborts the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// curl calls this once per header line. A status line empties the list, so after an interim 1xx
// response the headers left are those of the final one.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new (possibly final) response begins
    return size * n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon; it is skipped but still reported as
  // consumed, or curl would fail the transfer.
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.pop_back();
  }
  // Names keep the case they arrived in, and a repeated header gives one entry per occurrence, in
  // order.
  headers->emplace_back(name, value);
  return size * n;
}

}  // namespace

// Each thread gets its own copy of `body` and its index from 0 to n-1. The call returns once all
// have been joined; an exception that escapes `body` ends the process.
void inParallel(unsigned n, const std::function<void(unsigned)>& body) {
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads.emplace_back(body, i);
  for (auto& t : threads) t.join();
}

int connectTo(int port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Set before connect, because the TCP window scale is settled in the handshake from the buffer
  // size at that time.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

bool canConnect(int port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back.
// Closing the socket gives up the port, so the result is a likely free port and not a reservation.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::vector<std::string> accessLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" access time=") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `tmpl` holds the real directory name only after the
  // call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string protoName(Proto p) {
  switch (p) {
    case Proto::Http10:
      return "HTTP/1.0 plain";
    case Proto::Http11:
      return "HTTP/1.1 plain";
    case Proto::Http11Tls:
      return "HTTP/1.1 TLS";
    case Proto::Http2Tls:
      return "HTTP/2 TLS";
  }
  return "?";
}

std::string urlFor(const Server& server, Proto proto, const std::string& path) {
  return proto == Proto::Http11Tls || proto == Proto::Http2Tls ? server.httpsURL(path)
                                                               : server.httpURL(path);
}

Server::Options defaultOptions() {
  Server::Options o;
  o.env = {{"TARNWICK_TOKEN", kToken}, {"TARNWICK_USER", kUser}, {"TARNWICK_PASSWORD", kPassword}};
  return o;
}

namespace {

// The live servers, so that a failing assertion can show what they logged.
std::mutex liveMutex;
// A Server enters this set before its process starts and leaves it at the top of end(), before its
// log is deleted, so the listener, holding the mutex, reads logs that still exist.
std::set<const Server*> live;
// Limits the output to one tail per server and test, however many assertions fail. end() also
// erases the pointer, as a later Server may be built at the same address.
std::set<const Server*> shownInThisTest;  // guarded by liveMutex

// On the first failure of a test, the log tail of every server still running: a failure
// against a server process then says what the server saw, not only what the client did.
class ServerLogsOnFailure : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(liveMutex);
    shownInThisTest.clear();
  }
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::lock_guard<std::mutex> lock(liveMutex);
    for (const Server* s : live) {
      if (!shownInThisTest.insert(s).second) continue;
      std::printf("--- tarnwick pid %d, the last lines of its log:\n%s--- end of its log\n",
                  static_cast<int>(s->pid()), s->logTail().c_str());
    }
    std::fflush(stdout);
  }
};

struct RegisterListener {
  RegisterListener() {
    // The listener list takes ownership of the object and deletes it, so it must come from new.
    testing::UnitTest::GetInstance()->listeners().Append(new ServerLogsOnFailure);
  }
} registerListener;

// What the test's process passes on to the server besides Options::env: the clock (faketime
// works through LD_PRELOAD and FAKETIME*), the locale, the time zone and the OpenSSL
// configuration, so that a suite run under another clock, locale or host policy runs the
// server under it too. TZ defaults to UTC.
std::vector<std::string> passedOnEnvironment() {
  // The environment is built from nothing: a fixed PATH plus the variables matched below. Other
  // variables of the test process do not reach the server unless Options::env names them.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  bool tz = false;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    std::string_view name = v.substr(0, v.find('='));
    if (name == "LD_PRELOAD" || name.rfind("FAKETIME", 0) == 0 || name == "DONT_FAKE_MONOTONIC" ||
        name == "TZ" || name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0 ||
        name == "OPENSSL_CONF") {
      env.emplace_back(v);
      tz = tz || name == "TZ";
    }
  }
  if (!tz) env.emplace_back("TZ=UTC");
  return env;
}

// The port of `key` ("https", "http", "admin") in the ready file's text; 0 when absent.
int readyPort(const std::string& text, const std::string& key) {
  size_t at = text.find("\"" + key + "\":\"");
  if (at == std::string::npos) return 0;
  size_t end = text.find('"', at + key.size() + 4);
  // Searching backwards from the closing quote finds the colon before the port even when the host
  // has colons itself: [::1]:8443 gives 8443.
  size_t colon = text.rfind(':', end);
  if (end == std::string::npos || colon == std::string::npos || colon < at) return 0;
  return std::atoi(text.substr(colon + 1, end - colon - 1).c_str());
}

// The ready file the arguments or the environment name, if any.
std::string namedReadyFile(const Server::Options& options) {
  // Arguments win over the environment, and the first match wins among them. Both spellings are
  // accepted; 13 is the length of "--ready-file=".
  for (size_t i = 0; i < options.args.size(); ++i) {
    const std::string& a = options.args[i];
    if (a == "--ready-file" && i + 1 < options.args.size()) return options.args[i + 1];
    if (a.rfind("--ready-file=", 0) == 0) return a.substr(13);
  }
  for (const auto& [k, v] : options.env) {
    if (k == "TARNWICK_READY_FILE") return v;
  }
  return "";
}

}  // namespace

// With waitReady off, the constructor returns right after the fork: the process may not be
// listening yet, and the ports are those start() chose. Otherwise it returns once the ready file
// is complete, or throws.
Server::Server(Options options) {
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    live.insert(this);
  }
  start(options);
  if (!options.waitReady) return;
  // Ports found free may be taken by another test's server before this one binds them: it
  // then exits at once saying so, and starts again on new ones.
  for (int attempt = 1; options.fixedPorts && attempt < 5; ++attempt) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The closing brace tells a finished ready file from a missing or half-written one. A process
    // that exits also ends the wait, so a failed bind is noticed at once.
    while (running() && readFile(readyPath_).find('}') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A server still running needs no restart, and one that exited for another reason would fail
    // again; both go on to the check below. The log has to be read here, since end() deletes it.
    // With attempts 1 to 4 there are at most five starts.
    if (running() || log().find("address already in use") == std::string::npos) break;
    end();
    {
      std::lock_guard<std::mutex> lock(liveMutex);
      // end() took this server out of the live set, so it is entered again for the new process.
      live.insert(this);
    }
    // A status of 0 or more makes running() answer false without asking the kernel, so the old
    // process's status must go before the next start.
    exitStatus_ = -1;
    start(options);
  }
  // The ready file is written once every listener listens. The bound is for a loaded machine:
  // a 2-core CI host running twice as many tests as cores, under a sanitizer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline && running()) {
    text = readFile(readyPath_);
    if (text.find('}') != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // running() is asked again so that a server which wrote its ready file and then died counts as
  // failed.
  if (text.find('}') == std::string::npos || !running()) {
    std::string why = running() ? "no ready file within 60 s"
                                : "it exited with status " + std::to_string(exitStatus_);
    // The tail is taken before end() removes the log file. end() is called by hand because a
    // constructor that throws never gets its destructor run.
    std::string tail = logTail();
    end();
    throw std::runtime_error("tarnwick did not start (" + why + "); its log:\n" + tail);
  }
  httpsPort_ = readyPort(text, "https");
  httpPort_ = readyPort(text, "http");
  adminPort_ = readyPort(text, "admin");
}

// Picks the ports, arguments and environment, then forks. It can run again on the same object
// after end(), which has cleared the paths and pid of the previous process.
void Server::start(const Options& options) {
  char tmpl[] = "/tmp/tarnwick-log-XXXXXX";
  int logFd = ::mkstemp(tmpl);
  logPath_ = tmpl;

  std::vector<std::string> args = {TARNWICK_BINARY};
  if (options.setAddresses) {
    if (!options.waitReady || options.fixedPorts) {
      // Nothing is read from a ready file: the ports are known up front.
      httpPort_ = freePort();
      httpsPort_ = freePort();
      while (httpsPort_ == httpPort_) httpsPort_ = freePort();
    }
    args.push_back("--https-addr");
    args.push_back("127.0.0.1:" + std::to_string(httpsPort_));
    args.push_back("--http-addr");
    args.push_back("127.0.0.1:" + std::to_string(httpPort_));
  }
  // The caller's arguments follow the generated addresses.
  for (auto& a : options.args) args.push_back(a);
  readyPath_ = namedReadyFile(options);
  // One left by an earlier server would pass for this one's before it removes it.
  if (!readyPath_.empty() && options.waitReady) ::unlink(readyPath_.c_str());
  if (readyPath_.empty() && options.waitReady) {
    char dir[] = "/tmp/tarnwick-ready-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    // Set only for a directory made here, so end() removes that one and leaves a ready file named
    // by the caller alone.
    ownReadyDir_ = dir;
    readyPath_ = ownReadyDir_ + "/ready.json";
    args.push_back("--ready-file");
    args.push_back(readyPath_);
  }
  std::vector<std::string> env = passedOnEnvironment();
  for (auto& [k, v] : options.env) env.push_back(k + "=" + v);

  pid_ = ::fork();
  // In the child, stderr becomes the log file while stdin and stdout go to /dev/null. The log
  // descriptor itself can then be closed with the rest, as descriptor 2 is a duplicate of it.
  if (pid_ == 0) {
    ::dup2(logFd, 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    // The server gets standard streams only, not whatever the test runner holds open.
    ::close_range(3, ~0U, 0);
    // The pointers refer to the strings in `args` and `env`, which must stay unchanged until
    // execve; both arrays end in a null pointer, as it requires. If execve returns, it has failed:
    // _exit(127) leaves without running the test runner's exit handlers, and running() then
    // records 127.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
}

Server::~Server() { end(); }

// May be called repeatedly: the first call resets the pid and the paths, so a later one, such as
// the destructor's, finds nothing left to do.
void Server::end() {
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    live.erase(this);
    shownInThisTest.erase(this);
  }
  // running() reaps a process that has already exited, so the kill and the blocking waitpid are
  // for one that has not been reaped yet.
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (!logPath_.empty()) ::unlink(logPath_.c_str());
  logPath_.clear();
  if (!ownReadyDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(ownReadyDir_, ignored);
    ownReadyDir_.clear();
  }
}

// The kernel hands out an exit status once, so the first call to see the exit stores it and later
// calls answer from exitStatus_.
bool Server::running() {
  if (exitStatus_ >= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A death by signal is coded as in a shell: SIGKILL, signal 9, gives 137.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Returns the exit status, or -1 if the process outlives the wait. With zero seconds the loop body
// does not run, and the result is -1 even for an exited process.
int Server::waitExit(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return exitStatus_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Reads the file anew on each call, so it shows what the server has written so far; after end()
// the path is empty and so is the result.
std::string Server::log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Server::logTail(int lines) const {
  std::string text = log();
  size_t at = text.size();
  // Steps back one newline per round, and runs lines + 1 rounds because the first finds the
  // newline that ends the text. For "a\nb\nc\n" and 2 lines, `at` goes 6, 5, 3, 1, and the result
  // is "b\nc\n". With fewer lines than asked for, rfind fails and the whole text is returned.
  for (int n = 0; at > 0 && n <= lines; ++n) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

std::string Server::httpURL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string Server::httpsURL(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(httpsPort_) + path;
}

std::string Server::fetchCertPEM() const {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, httpsURL("/healthz").c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  // Without a write callback curl would print the response body to stdout.
  std::string body;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  std::string pem;
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_certinfo* info = nullptr;
    curl_easy_getinfo(c, CURLINFO_CERTINFO, &info);
    if (info && info->num_of_certs > 0) {
      // Entry 0 is the server's own certificate, listed as "name:value" strings; the one named
      // Cert holds the PEM text. `pem` stays empty when the transfer fails.
      for (curl_slist* s = info->certinfo[0]; s; s = s->next) {
        std::string line = s->data;
        if (line.rfind("Cert:", 0) == 0) pem = line.substr(5);
      }
    }
  }
  curl_easy_cleanup(c);
  return pem;
}

// Names compare without regard to case, and the first of several equal headers wins. An absent
// header and one with an empty value both give ""; hasHeader tells them apart.
std::string Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

bool Response::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return true;
  }
  return false;
}

namespace {

// The body of a request sent through a read callback, in pieces of at most `chunk` bytes.
struct BodySource {
  const std::string* body = nullptr;
  size_t offset = 0;
  size_t chunk = 0;
};

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<BodySource*>(user);
  // The smallest of curl's buffer, the chunk limit and the rest of the body. A 10-byte body with a
  // chunk of 4 goes out as 4, 4 and 2 bytes; the next call returns 0, which tells curl the body is
  // over.
  size_t want = std::min({size * n, src->chunk, src->body->size() - src->offset});
  std::memcpy(buf, src->body->data() + src->offset, want);
  src->offset += want;
  return want;
}

// Sets every option of one transfer on `c`; returns the header list, which the caller frees
// after the transfer. With `unsized` the body goes through the read callback with no declared
// length; `unsized`, `request` and `errorBuffer` (CURL_ERROR_SIZE bytes, where curl writes
// what went wrong in detail) must outlive the transfer.
curl_slist* setUpTransfer(CURL* c, const Request& request, Response& r, BodySource* unsized,
                          char* errorBuffer) {
  // curl may fail without writing a message, so the buffer starts empty and finishTransfer can
  // tell whether there is one.
  errorBuffer[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps curl from resolving "/../" and "/./" itself, so the server receives the path as the test
  // wrote it.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // Timeouts must not use signals, since transfers may run on several threads at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  switch (request.proto) {
    case Proto::Http10:
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
      break;
    case Proto::Http11:
    case Proto::Http11Tls:
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      break;
    case Proto::Http2Tls:
      // Offers HTTP/2 in the TLS handshake and falls back to HTTP/1.1 if the server declines;
      // Response::httpVersion shows which one was used.
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      break;
  }
  if (unsized) {
    unsized->body = &request.body;
    unsized->offset = 0;
    if (unsized->chunk == 0) unsized->chunk = 16384;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, unsized);
  } else if (!request.body.empty() || request.sendBody) {
    // curl keeps the pointer and does not copy the body. The explicit size lets it contain zero
    // bytes, and with sendBody an empty body is still sent as one.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method == "HEAD") {
    // HEAD needs NOBODY: with a mere change of method name curl would wait for the body that
    // Content-Length announces. CUSTOMREQUEST replaces just the method word, so a PUT with a body
    // runs on the POST options set above.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_slist* hs = nullptr;
  if (request.withToken) {
    hs = curl_slist_append(hs, (std::string("X-Tarn-Auth-Token: ") + kToken).c_str());
  }
  for (const auto& h : request.headers) hs = curl_slist_append(hs, h.c_str());
  // curl would otherwise label bodies as form data; the mock ignores the type either way.
  if (!request.body.empty()) hs = curl_slist_append(hs, "Content-Type:");
  // curl refers to the list during the transfer, which is why the caller frees it afterwards.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  return hs;
}

void finishTransfer(CURL* c, CURLcode rc, Response& r, const char* detail) {
  if (rc != CURLE_OK) {
    r.error = *detail ? detail : curl_easy_strerror(rc);
    r.status.error = r.error;
  }
  // Read after failures too: a transfer that broke off after the headers has both an error and a
  // status code, while one that got no response has code 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status.code);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.httpVersion);
}

}  // namespace

// Uses a new handle per call, so no connection is carried over from an earlier request; Client is
// the variant that keeps them.
Response perform(const Request& request) {
  Response r;
  CURL* c = curl_easy_init();
  char detail[CURL_ERROR_SIZE];
  curl_slist* hs = setUpTransfer(c, request, r, nullptr, detail);
  finishTransfer(c, curl_easy_perform(c), r, detail);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

Response call(const Server& server, Proto proto, const std::string& method, const std::string& path,
              const std::string& body, bool withToken) {
  Request req;
  req.method = method;
  req.proto = proto;
  req.url = (proto == Proto::Http2Tls || proto == Proto::Http11Tls) ? server.httpsURL(path)
                                                                    : server.httpURL(path);
  req.body = body;
  req.withToken = withToken;
  return perform(req);
}

std::string rawExchange(int port, const std::string& bytes, double seconds) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send ends the writing but not the exchange, because the server may have answered
    // before it closed.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[65536];
  // Reads until the server closes or the time is up, so a connection the server keeps open costs
  // the full `seconds`.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Client::Client() : curl_(curl_easy_init()) {}

Client::~Client() { curl_easy_cleanup(curl_); }

Response Client::perform(const Request& request) {
  // After a call the handle still points at that call's locals (response, error buffer, header
  // list), so it has to be reset before it is set up again.
  Response r;
  // A reset keeps the handle's open connections, so the next transfer can reuse one.
  curl_easy_reset(curl_);
  char detail[CURL_ERROR_SIZE];
  curl_slist* hs = setUpTransfer(curl_, request, r, nullptr, detail);
  finishTransfer(curl_, curl_easy_perform(curl_), r, detail);
  long opened = 0;
  // Counts the connections this transfer had to open, 0 when it reused one; two requests over the
  // same connection therefore add 1 to connects_.
  curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &opened);
  connects_ += opened;
  curl_slist_free_all(hs);
  return r;
}

Response performUnsized(const Request& request, size_t chunk) {
  Response r;
  BodySource source;
  source.chunk = chunk;
  CURL* c = curl_easy_init();
  char detail[CURL_ERROR_SIZE];
  curl_slist* hs = setUpTransfer(c, request, r, &source, detail);
  finishTransfer(c, curl_easy_perform(c), r, detail);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

std::vector<Response> performConcurrently(const std::vector<Request>& requests, long* connections) {
  // Both vectors get their full size now and must not grow later: curl holds pointers into their
  // elements while the transfers run. Results keep the order of `requests`, whichever finishes
  // first.
  std::vector<Response> out(requests.size());
  std::vector<std::array<char, CURL_ERROR_SIZE>> details(requests.size());
  std::vector<CURL*> handles;
  std::vector<curl_slist*> lists;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // One connection per host: the HTTP/2 requests become streams of it; HTTP/1.1 requests queue.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  for (size_t i = 0; i < requests.size(); ++i) {
    CURL* c = curl_easy_init();
    lists.push_back(setUpTransfer(c, requests[i], out[i], nullptr, details[i].data()));
    // Wait for the first connection's protocol rather than opening more.
    curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
    // The index travels in the handle's private pointer and is cast back below to find the
    // matching response and error buffer.
    curl_easy_setopt(c, CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
    curl_multi_add_handle(multi, c);
    handles.push_back(c);
  }
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    int queued = 0;
    // Finished transfers are collected after each perform, including the last one, when `running`
    // is already 0.
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      size_t i = reinterpret_cast<size_t>(priv);
      finishTransfer(m->easy_handle, m->data.result, out[i], details[i].data());
    }
    if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running);
  long total = 0;
  for (size_t i = 0; i < handles.size(); ++i) {
    long opened = 0;
    curl_easy_getinfo(handles[i], CURLINFO_NUM_CONNECTS, &opened);
    total += opened;
    // A handle leaves the multi before its cleanup, and its header list is freed after that, when
    // nothing refers to it any more.
    curl_multi_remove_handle(multi, handles[i]);
    curl_easy_cleanup(handles[i]);
    curl_slist_free_all(lists[i]);
  }
  curl_multi_cleanup(multi);
  if (connections) *connections = total;
  return out;
}

// A failed connect leaves fd_ at -1, and then send() and the reads return without touching a
// socket.
RawConnection::RawConnection(int port) : fd_(connectTo(port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Appends the result of a single recv to received_. False means the peer closed, an error, or the
// deadline passed. Polling in 50 ms steps lets the loop notice the deadline on a silent
// connection.
bool RawConnection::readSome(std::chrono::steady_clock::time_point deadline) {
  char buf[65536];
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }
  return false;
}

// Bytes received earlier count, so a needle already there returns at once; to wait for a second
// occurrence, call take() first. The result is all that was received, including bytes after the
// needle, and on a timeout it comes back without the needle.
std::string RawConnection::readUntil(const std::string& needle, double seconds) {
  // The cast is needed because a time_point based on double seconds does not convert implicitly to
  // the clock's own type, which readSome takes.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds));
  while (received_.find(needle) == std::string::npos && readSome(deadline)) {
  }
  return received_;
}

std::string RawConnection::readAll(double seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds));
  while (readSome(deadline)) {
  }
  return received_;
}

// Hands over the buffered bytes and leaves the buffer empty, so the next read starts afresh.
std::string RawConnection::take() {
  std::string out;
  out.swap(received_);
  return out;
}

}  // namespace e2e
