#include "app/probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "http/log.h"

namespace tarnwick {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// /healthz answers two bytes; anything much longer is not a tarnwick health reply, and an
// endless one must not be read to its end.
constexpr std::size_t kBodyLimit = 1024;

bool portOK(std::string_view port) {
  unsigned n = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), n);
  return !port.empty() && err == std::errc() && end == port.data() + port.size() && n >= 1 &&
         n <= 65535;
}

// Shows text from the wire or the command line in a one-line message, in quotes: printable
// ASCII as it is, the rest escaped, and at most `limit` characters of it.
std::string quoted(std::string_view text, std::size_t limit = 40) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (text.size() > limit) out += "...";
  return out + "\"";
}

// One probe: resolve, connect, send GET, read the reply, each step bounded by one deadline.
class Probe {
 public:
  Probe(asio::io_context& io, ProbeTarget target, Clock::time_point deadline)
      : resolver_(io), stream_(io), target_(std::move(target)), deadline_(deadline) {}

  void start() {
    resolving_ = true;
    resolver_.async_resolve(target_.host, target_.port, tcp::resolver::numeric_service,
                            [this](beast::error_code ec, tcp::resolver::results_type results) {
                              onResolve(ec, std::move(results));
                            });
  }

  // Set once the probe has ended: nullopt when it was healthy, else why not.
  const std::optional<std::optional<std::string>>& outcome() const { return outcome_; }
  bool resolving() const { return resolving_; }
  const ProbeTarget& target() const { return target_; }

 private:
  void onResolve(beast::error_code ec, tcp::resolver::results_type results) {
    resolving_ = false;
    if (ec) return fail("cannot resolve " + target_.host + ": " + ec.message());
    stream_.expires_at(deadline_);
    stream_.async_connect(results,
                          [this](beast::error_code e, const tcp::endpoint&) { onConnect(e); });
  }

  void onConnect(beast::error_code ec) {
    if (ec == beast::error::timeout) return fail("no connection within " + bound());
    if (ec) return fail("cannot connect: " + ec.message());
    request_.method(bhttp::verb::get);
    request_.target(target_.path);
    request_.version(11);
    request_.set(bhttp::field::host, target_.hostHeader);
    request_.set(bhttp::field::user_agent, "tarnwick-probe");
    request_.set(bhttp::field::connection, "close");
    parser_.body_limit(kBodyLimit);
    bhttp::async_write(stream_, request_, [this](beast::error_code e, std::size_t) { onWrite(e); });
  }

  void onWrite(beast::error_code ec) {
    if (ec == beast::error::timeout) return fail("the request was not taken within " + bound());
    if (ec) return fail("cannot send the request: " + ec.message());
    bhttp::async_read(stream_, buffer_, parser_,
                      [this](beast::error_code e, std::size_t) { onRead(e); });
  }

  void onRead(beast::error_code ec) {
    if (ec == beast::error::timeout) return fail("no reply within " + bound());
    if (ec == bhttp::error::body_limit) {
      return fail("the reply's body is longer than " + std::to_string(kBodyLimit) +
                  " bytes, not a health reply");
    }
    if (ec) return fail("no complete reply: " + ec.message());
    const auto& reply = parser_.get();
    if (reply.result_int() != 200) {
      return fail("answered " + std::to_string(reply.result_int()) + " " +
                  quoted(std::string_view(reply.reason())) + ", want 200");
    }
    if (reply.body() != "ok")
      return fail("answered 200 with " + quoted(reply.body()) + ", want \"ok\"");
    finish(std::nullopt);
  }

  void fail(std::string why) { finish(std::move(why)); }

  void finish(std::optional<std::string> why) {
    if (outcome_) return;
    outcome_ = std::move(why);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  static std::string bound() { return std::to_string(kProbeBound.count()) + " s"; }

  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  ProbeTarget target_;
  Clock::time_point deadline_;
  bhttp::request<bhttp::empty_body> request_;
  bhttp::response_parser<bhttp::string_body> parser_;
  beast::flat_buffer buffer_;
  bool resolving_ = false;
  std::optional<std::optional<std::string>> outcome_;
};

}  // namespace

bool parseProbeUrl(std::string_view url, ProbeTarget* out, std::string* error) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      *error = "the URL holds a blank or control character";
      return false;
    }
  }
  constexpr std::string_view kScheme = "http://";
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    *error = "not a URL: want http://HOST:PORT";
    return false;
  }
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") {
    *error = "https URLs are not probed: name the plain HTTP listener, http://HOST:PORT";
    return false;
  }
  if (scheme != "http") {
    *error = "unsupported scheme \"" + scheme + "\": want http://HOST:PORT";
    return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) {
    *error = "the URL may not hold a query or fragment";
    return false;
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view base = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) {
    *error = "the URL may not hold user info";
    return false;
  }
  std::string_view host, port = "80";
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      *error = "an IPv6 host lacks its closing bracket";
      return false;
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *error = "want [v6]:port";
        return false;
      }
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.find(':') != std::string_view::npos) {
        *error = "an IPv6 host needs brackets";
        return false;
      }
    }
  }
  if (host.empty()) {
    *error = "the URL names no host";
    return false;
  }
  if (!portOK(port)) {
    *error = "port \"" + std::string(port) + "\" is not a number from 1 to 65535";
    return false;
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  out->host = std::string(host);
  out->port = std::string(port);
  out->hostHeader = std::string(authority);
  out->path = std::string(base) + "/healthz";
  return true;
}

bool probeUrlForAddress(const std::string& httpAddr, std::string* url, std::string* error) {
  std::string host, port;
  if (!httpAddr.empty() && httpAddr[0] == '[') {
    const std::size_t close = httpAddr.find(']');
    if (close == std::string::npos || close + 1 >= httpAddr.size() || httpAddr[close + 1] != ':') {
      *error = "invalid HTTP address " + quoted(httpAddr, 200) + ": want [v6]:port";
      return false;
    }
    host = httpAddr.substr(1, close - 1);
    port = httpAddr.substr(close + 2);
  } else {
    const std::size_t colon = httpAddr.rfind(':');
    if (colon == std::string::npos || httpAddr.substr(0, colon).find(':') != std::string::npos) {
      *error =
          "invalid HTTP address " + quoted(httpAddr, 200) + ": want host:port, :port or [v6]:port";
      return false;
    }
    host = httpAddr.substr(0, colon);
    port = httpAddr.substr(colon + 1);
  }
  if (port == "0") {
    *error = "the HTTP address " + quoted(httpAddr, 200) + " has port 0: give the URL to probe";
    return false;
  }
  if (!portOK(port)) {
    *error =
        "invalid HTTP address " + quoted(httpAddr, 200) + ": port must be a number from 1 to 65535";
    return false;
  }
  // A listener on every interface is reachable on loopback; the probe runs beside the server.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  const bool v6 = host.find(':') != std::string::npos;
  *url = "http://" + (v6 ? "[" + host + "]" : host) + ":" + port;
  return true;
}

std::string probeUsageText() {
  return "usage: tarnwick probe [--http-addr ADDR] [URL]\n"
         "Exits 0 when GET URL/healthz answers 200 with the body \"ok\" within 5 s, else 1\n"
         "with one line on standard error (2 for a bad URL or flag). URL is http://HOST:PORT;\n"
         "by default the --http-addr / TARNWICK_HTTP_ADDR listener (default :8080), an\n"
         "all-interfaces address reached on 127.0.0.1.\n";
}

int runProbe(const std::vector<std::string>& args, const EnvLookup& env) {
  const Clock::time_point deadline = Clock::now() + kProbeBound;
  auto refuse = [](const std::string& why) {
    http::writeStderr("tarnwick probe: " + why);
    return 2;
  };
  std::optional<std::string> url, httpAddr;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h" || a == "-help") {
      std::cout << probeUsageText();
      return 0;
    }
    if (a == "--http-addr" || a == "-http-addr") {
      if (i + 1 >= args.size()) return refuse("flag needs an argument: " + quoted(a, 200));
      httpAddr = args[++i];
    } else if (a.starts_with("--http-addr=") || a.starts_with("-http-addr=")) {
      httpAddr = a.substr(a.find('=') + 1);
    } else if (a.starts_with("-")) {
      return refuse("unknown flag: " + quoted(a, 200) + " (see tarnwick probe --help)");
    } else if (url) {
      return refuse("one URL at most, got " + quoted(*url, 200) + " and " + quoted(a, 200));
    } else {
      url = a;
    }
  }
  if (url && httpAddr) return refuse("give a URL or --http-addr, not both");
  std::string error;
  if (!url) {
    std::string addr = httpAddr ? *httpAddr : env("TARNWICK_HTTP_ADDR").value_or(":8080");
    std::string made;
    if (!probeUrlForAddress(addr, &made, &error)) return refuse(error);
    url = made;
  }
  ProbeTarget target;
  if (!parseProbeUrl(*url, &target, &error))
    return refuse("bad URL " + quoted(*url, 200) + ": " + error);

  // Name resolution runs on Asio's own thread inside getaddrinfo, which nothing can interrupt;
  // the context joins that thread when it is destroyed. So the loop runs only until the
  // deadline, and a context whose resolution is still pending then is left to the process's
  // end, which follows at once, rather than waited for.
  auto io = std::make_unique<asio::io_context>();
  auto probe = std::make_unique<Probe>(*io, target, deadline);
  probe->start();
  io->run_until(deadline + std::chrono::milliseconds(200));
  const std::string where = "http://" + target.hostHeader + target.path;
  if (!probe->outcome()) {
    const bool stuck = probe->resolving();
    http::writeStderr("tarnwick probe: " + where + ": no answer within " +
                      std::to_string(kProbeBound.count()) + " s" +
                      (stuck ? " (resolving " + target.host + ")" : ""));
    if (stuck) {
      (void)probe.release();
      (void)io.release();
    }
    return 1;
  }
  if (const std::optional<std::string>& why = *probe->outcome()) {
    http::writeStderr("tarnwick probe: " + where + ": " + *why);
    return 1;
  }
  return 0;
}

}  // namespace tarnwick
