#include "companion/redact.h"

#include <array>

namespace tarnwick {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = asciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decodes leniently: a "%" that two hex digits (of either case) do not follow is kept
// as it is, as a browser's address bar takes a stray one, so that a secret with a "%" of its
// own sent unencoded is still recognised.
std::string decode(std::string_view in, bool plusIsSpace) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && in.size() - i >= 3) {
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

// True when `raw`, a query name or value as sent, is one of the secrets. A form encoder writes
// a space as "+", but a client that builds its query by hand may send a "+" of the secret's
// own unencoded, so both readings count, and so do the bytes as sent.
bool isSecretValue(std::string_view raw, const Secrets& secrets) {
  if (raw.empty()) return false;
  // Most values hold neither "%" nor "+": they are compared as they are, with nothing made.
  const bool encoded = raw.find_first_of("%+") != std::string_view::npos;
  std::array<std::string, 2> decoded;
  if (encoded) decoded = {decode(raw, false), decode(raw, true)};
  for (const std::string* secret : {&secrets.token, &secrets.password, &secrets.user}) {
    if (secret->empty()) continue;
    if (raw == *secret) return true;
    if (encoded && (decoded[0] == *secret || decoded[1] == *secret)) return true;
  }
  return false;
}

// As isSecretName, but "auth" counts only as the whole name: inside a query parameter's name it
// is as often part of an innocent one ("author").
bool isSecretQueryName(std::string_view name) {
  std::string n = lower(name);
  if (n == "auth") return true;
  for (const char* word : {"token", "password", "passwd", "secret", "cookie"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

// One query parameter, "name=value" or a bare "value", redacted onto `out`.
void appendParameter(std::string& out, std::string_view param, const Secrets& secrets) {
  std::size_t eq = param.find('=');
  if (eq == std::string_view::npos) {
    out.append(isSecretValue(param, secrets) ? kRedacted : param);
    return;
  }
  std::string_view name = param.substr(0, eq), value = param.substr(eq + 1);
  out.append(isSecretValue(name, secrets) ? kRedacted : name);
  out.push_back('=');
  // An empty value carries nothing, and showing it tells a test that its client sent none.
  bool hide =
      !value.empty() && (isSecretQueryName(decode(name, true)) || isSecretValue(value, secrets));
  out.append(hide ? kRedacted : value);
}

// Where the userinfo of an absolute-form target ("http://user:pass@host/...") ends, at its
// "@"; 0 when there is none.
std::size_t userinfoEnd(std::string_view target, std::size_t* begin) {
  std::string scheme = lower(target.substr(0, 8));
  std::size_t from = scheme.starts_with("http://") ? 7 : scheme.starts_with("https://") ? 8 : 0;
  if (from == 0) return 0;
  std::size_t authorityEnd = target.find_first_of("/?#", from);
  std::string_view authority = target.substr(from, authorityEnd - from);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return 0;
  *begin = from;
  return from + at;
}

}  // namespace

bool isSecretName(std::string_view name) {
  std::string n = lower(name);
  if (n == "authorization" || n == "proxy-authorization" || n == "x-tarn-auth-token") return true;
  for (const char* word : {"token", "password", "passwd", "secret", "cookie", "auth"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string redactTarget(std::string_view target, const Secrets& secrets) {
  std::string out;
  out.reserve(target.size());
  std::size_t userBegin = 0, userEnd = userinfoEnd(target, &userBegin);
  if (userEnd > 0) {
    // Credentials in the authority are secret by where they stand, whatever they are.
    out.append(target.substr(0, userBegin));
    out.append(kRedacted);
    target.remove_prefix(userEnd);
  }
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    out.append(target);
    return out;
  }
  out.append(target.substr(0, q + 1));
  // A fragment has no place in a request-target, but a hand-made client may send one; it
  // ends the query as it would in a URL, and is shown as sent.
  std::size_t hash = target.find('#', q + 1);
  std::string_view query =
      target.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1);
  for (std::size_t from = 0;;) {
    std::size_t amp = query.find('&', from);
    appendParameter(out, query.substr(from, amp == std::string_view::npos ? amp : amp - from),
                    secrets);
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    from = amp + 1;
  }
  if (hash != std::string_view::npos) out.append(target.substr(hash));
  return out;
}

bool isSecretBody(std::string_view target, std::string_view body, const Secrets& secrets) {
  if (body.empty()) return false;
  // A login body carries the password, whatever else it holds; a client may send its
  // credentials to a mistyped path too.
  std::string_view path = target.substr(0, target.find('?'));
  if (path.find("authn") != std::string_view::npos) return true;
  if (body.find("\"password\"") != std::string_view::npos) return true;
  for (const std::string* secret : {&secrets.token, &secrets.password}) {
    if (!secret->empty() && body.find(*secret) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace tarnwick
