#include "journal.h"

#include <ctime>

namespace {

constexpr const char* kRedacted = "(redacted)";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buf + n, sizeof buf - n, ".%03lldZ", static_cast<long long>(ms));
  return buf;
}

const char* protocolName(int version) {
  switch (version) {
    case 10:
      return "HTTP/1.0";
    case 20:
      return "HTTP/2";
    default:
      return "HTTP/1.1";
  }
}

bool holdsSecret(std::string_view text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (text.find(secret) != std::string_view::npos) return true;
  }
  return false;
}

std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), kRedacted);
      at += std::char_traits<char>::length(kRedacted);
    }
  }
  return text;
}

}  // namespace

Journal::Journal(std::size_t capacity, std::vector<std::string> secrets) : capacity_(capacity) {
  // An empty secret would match everywhere.
  for (auto& s : secrets) {
    if (!s.empty()) secrets_.push_back(std::move(s));
  }
}

bool isSecretHeader(std::string_view name) {
  std::string n = lower(name);
  if (n == "authorization" || n == "proxy-authorization" || n == "x-tarn-auth-token") return true;
  for (const char* word : {"token", "password", "passwd", "secret", "cookie", "auth"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

void Journal::record(const http::Request& request, const http::Served& served) {
  if (capacity_ == 0) return;
  Entry e;
  e.time = isoTime(served.start);
  e.listener = served.listener;
  e.protocol = protocolName(served.version);
  e.method = request.method;
  e.target = withoutSecrets(request.target, secrets_);
  e.status = served.status;
  e.faultRule = served.rule;
  e.requestBytes = served.requestBodyBytes;
  e.replyBytes = served.replyBodyBytes;
  e.durationMicros = std::chrono::duration_cast<std::chrono::microseconds>(served.duration).count();
  for (const auto& [name, value] : request.headers.fields()) {
    e.headers.emplace_back(
        name, isSecretHeader(name) ? std::string(kRedacted) : withoutSecrets(value, secrets_));
  }
  // A login body carries the password, whatever else it holds; and a client may send its
  // credentials to a mistyped path, or in a body of any other request.
  bool login = request.target.find("authn") != std::string::npos;
  if (!request.body.empty() && (login || holdsSecret(request.body, secrets_) ||
                                request.body.find("\"password\"") != std::string::npos)) {
    e.body = kRedacted;
  } else {
    e.body = request.body.substr(0, kBodyPreview);
    e.bodyTruncated = request.body.size() > kBodyPreview;
  }
  std::lock_guard lock(mu_);
  if (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back(std::move(e));
}

json::Array Journal::snapshot() const {
  std::deque<Entry> copy;
  {
    std::lock_guard lock(mu_);
    copy = entries_;
  }
  json::Array out;
  out.reserve(copy.size());
  for (const Entry& e : copy) {
    json::Array headers;
    for (const auto& [name, value] : e.headers) {
      headers.emplace_back(json::Array{json::Value(name), json::Value(value)});
    }
    json::Object o{
        {"time", json::Value(e.time)},
        {"listener", json::Value(e.listener)},
        {"protocol", json::Value(e.protocol)},
        {"method", json::Value(e.method)},
        {"target", json::Value(e.target)},
        {"status", json::Value(e.status)},
        {"requestBytes", json::Value(static_cast<std::int64_t>(e.requestBytes))},
        {"replyBytes", json::Value(static_cast<std::int64_t>(e.replyBytes))},
        {"durationMicros", json::Value(static_cast<std::int64_t>(e.durationMicros))},
        {"headers", json::Value(std::move(headers))},
        {"body", json::Value(e.body)},
    };
    if (e.bodyTruncated) o["bodyTruncated"] = json::Value(true);
    if (e.faultRule) o["faultRule"] = json::Value(static_cast<std::int64_t>(e.faultRule));
    out.emplace_back(std::move(o));
  }
  return out;
}

void Journal::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}
