// What the access log and the journal may show of a request. A secret is found by what it is,
// never by where its letters happen to appear: the value of a header or query parameter whose
// name says it is a secret, a query value that decodes to the token, password or user name,
// the credentials of an absolute-form target, a login body. Every other byte is shown as sent,
// so that a test can find its request by the text it sent. Pure functions over bytes, safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// What stands in a record where a secret was.
inline constexpr std::string_view kRedacted = "(redacted)";

// The server's credentials as configured; an empty one is not set and matches nothing.
struct Secrets {
  std::string token;
  std::string user;
  std::string password;
};

// True for header and query parameter names whose values are secrets: the token headers, and
// anything named like a password, cookie, secret, token or auth (ASCII case ignored). In a
// query, "auth" counts only as the whole name.
bool isSecretName(std::string_view name);

// `target` with the secrets in it replaced by kRedacted: in the query (from the first "?" to
// the first "#" after it), split on "&", each value whose name is secret (as isSecretName
// tells of the decoded name) and is not empty, and each name or value that is the token, the
// password or the user name as sent, percent-decoded, or percent-decoded with "+" as a space; in an
// absolute-form target, the userinfo before "@". The path, the fragment and every other name
// and value are kept byte for byte, and so are the "&" and "=" between them.
std::string redactTarget(std::string_view target, const Secrets& secrets);

// True when a request's body must be shown as kRedacted in place of its bytes: a non-empty
// body sent to a path with "authn" in it (the login route, or a mistyped one), one with a
// "password" member, or one that holds the token or the password. The user name alone does not
// hide a body: it is no secret on its own, and a short one is in nearly any text.
bool isSecretBody(std::string_view target, std::string_view body, const Secrets& secrets);

}  // namespace tarnwick
