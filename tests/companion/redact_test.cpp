// What the access log and the journal show of a request: a secret is hidden however a client
// encoded it, and text that merely shares a secret's letters is shown byte for byte.
#include "companion/redact.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace tarnwick;

namespace {

const Secrets kSecrets{"tok-0123456789abcdef", "admin", "Pw Very/Secret@1%"};

TEST(Redact, TargetsShowEverySecretAsRedactedAndEverythingElseAsSent) {
  struct Case {
    const char* name;
    std::string target;
    std::string shown;
    Secrets secrets = kSecrets;
  };
  const Case cases[] = {
      {"the login's password percent-encoded",
       "/mgmt/shared/authn/login?password=Pw%20Very%2FSecret%401%25",
       "/mgmt/shared/authn/login?password=(redacted)"},
      {"the password percent-encoded under a name that says nothing",
       "/a?q=Pw%20Very%2FSecret%401%25", "/a?q=(redacted)"},
      {"a space written as +", "/a?q=Pw+Very%2FSecret%401%25", "/a?q=(redacted)"},
      {"lower- and mixed-case hex", "/a?q=Pw%20Very%2fSecret%40%31%25&r=%61dMin",
       "/a?q=(redacted)&r=%61dMin"},
      {"a stray % and unencoded bytes, as a hand-made query sends them", "/a?q=Pw%20Very/Secret@1%",
       "/a?q=(redacted)"},
      {"a value that is the secret only once decoded", "/a?q=%61dmin&t=tok-0123456789%61bcdef",
       "/a?q=(redacted)&t=(redacted)"},
      {"the secrets as sent", "/a?t=tok-0123456789abcdef&u=admin", "/a?t=(redacted)&u=(redacted)"},
      {"a secret's letters in a path segment", "/mgmt/tm/ltm/profile/client-ssl/admin-web",
       "/mgmt/tm/ltm/profile/client-ssl/admin-web"},
      {"a whole path segment is a path, not a secret", "/users/admin/tok-0123456789abcdef",
       "/users/admin/tok-0123456789abcdef"},
      {"a value with the secret and more", "/a?name=admin-web&q=Pw%20Very%2FSecret%401%25!",
       "/a?name=admin-web&q=Pw%20Very%2FSecret%401%25!"},
      {"a one-letter user: only a whole value", "/c/u/curl?ua=curl/7.88.1&q=u&r=uu",
       "/c/u/curl?ua=curl/7.88.1&q=(redacted)&r=uu",
       Secrets{"tok-0123456789abcdef", "u", "Pw Very/Secret@1%"}},
      {"no secrets set: nothing matches, not even empty values", "/a?q=&=&r=x&", "/a?q=&=&r=x&",
       Secrets{}},
      {"a secret name hides any value but an empty one",
       "/a?token=x&ACCESS_TOKEN=y&Password=&client%5Fsecret=z",
       "/a?token=(redacted)&ACCESS_TOKEN=(redacted)&Password=&client%5Fsecret=(redacted)"},
      {"repeated parameters, each judged", "/a?q=admin&q=other&q=admin&token=a&token=b",
       "/a?q=(redacted)&q=other&q=(redacted)&token=(redacted)&token=(redacted)"},
      {"empty parameters and separators kept", "/a?&&q=admin&", "/a?&&q=(redacted)&"},
      {"a fragment ends the query and is shown as sent", "/a?q=admin#admin&x",
       "/a?q=(redacted)#admin&x"},
      {"a parameter without =", "/a?admin&Pw+Very%2FSecret%401%25&plain",
       "/a?(redacted)&(redacted)&plain"},
      {"a name that is a secret", "/a?admin=1", "/a?(redacted)=1"},
      {"auth as a whole name only", "/a?auth=x&author=Ann&oauth_token=t",
       "/a?auth=(redacted)&author=Ann&oauth_token=(redacted)"},
      {"a password with its own + sent unencoded", "/a?q=a+b&r=a%2Bb&s=a%20b",
       "/a?q=(redacted)&r=(redacted)&s=a%20b", Secrets{"", "", "a+b"}},
      {"bad escapes kept byte for byte", "/a?q=%zz&r=%4&s=%", "/a?q=%zz&r=%4&s=%"},
      {"no query", "/mgmt/shared/authn/login", "/mgmt/shared/authn/login"},
      {"an empty query", "/a?", "/a?"},
      {"credentials in an absolute-form target", "HTTP://admin:guess@host:8443/a?q=admin",
       "HTTP://(redacted)@host:8443/a?q=(redacted)"},
      {"an @ past the authority is no userinfo", "https://host/a@b?c=d@e",
       "https://host/a@b?c=d@e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactTarget(c.target, c.secrets), c.shown);
  }
}

// However a client encodes a secret byte by byte (as it is, or "%" and hex of either case, a
// space also as "+"), the value is hidden and the rest of the target is kept.
TEST(Redact, EveryEncodingOfASecretIsHidden) {
  std::mt19937 random(20270102);
  auto encode = [&](const std::string& secret) {
    static const char upper[] = "0123456789ABCDEF", lower[] = "0123456789abcdef";
    std::string out;
    for (char ch : secret) {
      auto c = static_cast<unsigned char>(ch);
      bool mustEncode = c == '%' || c == '&' || c == '#' || c == '+' || c == '=';
      switch (random() % 4) {
        case 0:
          if (!mustEncode) {
            out.push_back(c == ' ' ? '+' : ch);
            break;
          }
          [[fallthrough]];
        case 1:
          out += {'%', upper[c >> 4], upper[c & 15]};
          break;
        case 2:
          out += {'%', lower[c >> 4], upper[c & 15]};
          break;
        default:
          out += {'%', upper[c >> 4], lower[c & 15]};
      }
    }
    return out;
  };
  for (int i = 0; i < 300; ++i) {
    const std::string& secret = i % 3 == 0   ? kSecrets.token
                                : i % 3 == 1 ? kSecrets.user
                                             : kSecrets.password;
    const std::string value = encode(secret);
    SCOPED_TRACE(value);
    EXPECT_EQ(redactTarget("/p/admin-web?a=1&q=" + value + "&b=2#f", kSecrets),
              "/p/admin-web?a=1&q=(redacted)&b=2#f");
  }
}

TEST(Redact, BodiesAreHiddenWhenTheyCarryAPasswordOrTheToken) {
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    bool hidden;
  };
  const Case cases[] = {
      {"a login body, whatever it holds", "/mgmt/shared/authn/login", "{}", true},
      {"a body sent to a mistyped login path", "/mgmt/shared/authn/logon", "x", true},
      {"an empty login body is no secret", "/mgmt/shared/authn/login", "", false},
      {"a password member", "/a", R"j({"password":"other"})j", true},
      {"the password", "/a", "pw=Pw Very/Secret@1%", true},
      {"the token", "/a", "t=tok-0123456789abcdef;", true},
      {"the user name alone", "/a", R"j({"name":"admin-web","user":"admin"})j", false},
      {"authn in the query only", "/a?next=/authn", R"j({"name":"c1"})j", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSecretBody(c.target, c.body, kSecrets), c.hidden);
  }
  // With one letter for a user name nearly every body holds it; it hides none.
  EXPECT_FALSE(isSecretBody("/a", R"j({"user":"u","name":"curl"})j", Secrets{"t0k", "u", "pw!"}));
  EXPECT_FALSE(isSecretBody("/a", "anything", Secrets{}));
}

}  // namespace
