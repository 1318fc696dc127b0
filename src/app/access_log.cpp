#include "app/access_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "companion/journal.h"
#include "http/log.h"

namespace tarnwick {

namespace {

// Appends `text` with every byte that could break the line or its fields escaped.
void appendEscaped(std::string& out, std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7f && c != '\\') {
      out.push_back(ch);
      continue;
    }
    out += "\\x";
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
}

}  // namespace

AccessLog::AccessLog(Secrets secrets) : secrets_(std::move(secrets)) {}

std::string AccessLog::line(const http::Request& request, const http::Served& served) const {
  // Secrets go before the target is cut: a cut made first could leave part of one standing.
  std::string target = redactTarget(request.target, secrets_);
  std::size_t cut = 0;
  if (target.size() > kTargetBytes) {
    cut = target.size() - kTargetBytes;
    target.resize(kTargetBytes);
  }
  // A method is a short token; a hostile one is cut as a target is.
  std::string_view method = request.method;
  if (method.size() > 64) method = method.substr(0, 64);
  // A request the layer refused before its request line was read has neither.
  if (method.empty()) method = "-";
  if (target.empty()) target.push_back('-');  // not = "-": GCC 12 -O3 warns falsely on it

  std::string out = "access time=" + isoTime(served.start) + " listener=";
  appendEscaped(out, served.listener);
  out += " proto=";
  out += protocolName(served.version);
  out += " method=";
  appendEscaped(out, method);
  out += " target=";
  appendEscaped(out, target);
  if (cut) out += " cut=" + std::to_string(cut);
  out += " status=" + std::to_string(served.status);
  out += " in=" + std::to_string(served.requestBodyBytes);
  out += " out=" + std::to_string(served.replyBodyBytes);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(served.duration).count();
  char ms[32];
  std::snprintf(ms, sizeof ms, " ms=%lld.%03lld", static_cast<long long>(micros / 1000),
                static_cast<long long>(micros % 1000));
  out += ms;
  if (served.rule) out += " fault=" + std::to_string(served.rule);
  return out;
}

void AccessLog::write(const http::Request& request, const http::Served& served) const {
  http::logLine(line(request, served));
}

}  // namespace tarnwick
