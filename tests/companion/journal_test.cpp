// The journal in process: what an entry holds, oldest first, ids that rise and are never
// reused, the bounds on entries and on bytes, the caps on one entry, clearing, and that no
// secret reaches an entry by any way a request can carry one.
#include "companion/journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "json/writer.h"

using namespace tarnwick;

namespace {

constexpr const char* kToken = "journal-token-0123456789";
constexpr const char* kUser = "deploy-robot";
constexpr const char* kPassword = "s3cret-pass";

Journal journalWith(std::size_t capacity) { return Journal(capacity, {kToken, kUser, kPassword}); }

http::Request request(const std::string& method, const std::string& target,
                      const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = method;
  r.target = target;
  EXPECT_TRUE(http::parseTarget(target, r)) << target;
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  r.body = body;
  return r;
}

http::Served served(int status, int version = 11, std::string_view listener = "https") {
  http::Served s;
  s.listener = listener;
  s.version = version;
  s.status = status;
  return s;
}

std::string member(const json::Value& entry, const std::string& name) {
  const json::Object* o = entry.asObject();
  if (!o) return "<no object>";
  auto it = o->find(name);
  return it == o->end() ? "<missing>" : json::toJSON(it->second);
}

// The targets of the entries, oldest first.
std::vector<std::string> targets(const Journal& journal) {
  std::vector<std::string> out;
  for (const auto& e : journal.snapshot()) out.push_back(member(e, "target"));
  return out;
}

TEST(Journal, AnEntryHoldsWhatTheRequestWasAndWhatBecameOfIt) {
  Journal journal = journalWith(10);
  http::Request r = request("POST", "/mgmt/tm/sys/crypto/cert?expand=1", R"j({"name":"c1"})j",
                            {{"Content-Type", "application/json"}, {"X-Trace", "a"}});
  http::Served s = served(200, 20, "https");
  // 2026-01-02T03:04:05.678Z
  s.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767323045678));
  s.requestBodyBytes = 13;
  s.replyBodyBytes = 15;
  s.duration = std::chrono::microseconds(1234);
  journal.record(r, s);
  json::Array entries = journal.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(json::toJSON(entries[0]),
            R"j({"body":"{\"name\":\"c1\"}","durationMicros":1234,)j"
            R"j("headers":[["Content-Type","application/json"],["X-Trace","a"]],"id":1,)j"
            R"j("listener":"https","method":"POST","protocol":"HTTP/2","replyBytes":15,)j"
            R"j("requestBytes":13,"status":200,"target":"/mgmt/tm/sys/crypto/cert?expand=1",)j"
            R"j("time":"2026-01-02T03:04:05.678Z"})j");
}

TEST(Journal, TheProtocolIsNamedByItsVersion) {
  struct Case {
    int version;
    const char* protocol;
  };
  const Case cases[] = {{10, "\"HTTP/1.0\""}, {11, "\"HTTP/1.1\""}, {20, "\"HTTP/2\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Journal journal = journalWith(1);
    journal.record(request("GET", "/healthz"), served(200, c.version, "http"));
    ASSERT_EQ(journal.snapshot().size(), 1u);
    EXPECT_EQ(member(journal.snapshot()[0], "protocol"), c.protocol);
    EXPECT_EQ(member(journal.snapshot()[0], "listener"), "\"http\"");
  }
}

TEST(Journal, EntriesComeOldestFirstAndTheOldestGoesWhenFull) {
  Journal journal = journalWith(3);
  for (int i = 1; i <= 5; ++i) {
    journal.record(request("GET", "/r" + std::to_string(i)), served(200));
  }
  EXPECT_EQ(targets(journal), (std::vector<std::string>{"\"/r3\"", "\"/r4\"", "\"/r5\""}));
  journal.clear();
  EXPECT_TRUE(journal.snapshot().empty());
  journal.record(request("GET", "/after"), served(404));
  EXPECT_EQ(targets(journal), (std::vector<std::string>{"\"/after\""}));
}

std::vector<std::int64_t> ids(const json::Array& entries) {
  std::vector<std::int64_t> out;
  for (const auto& e : entries) {
    const json::Object* o = e.asObject();
    auto it = o ? o->find("id") : json::Object::const_iterator();
    const std::int64_t* id = o && it != o->end() ? it->second.asInteger() : nullptr;
    out.push_back(id ? *id : -1);
  }
  return out;
}

// A reader that asks for what came after the last id it saw gets each entry once, and learns
// from firstKept what the bounds or clear() took away.
TEST(Journal, IdsRiseFromOneAndAreNeverReused) {
  using Ids = std::vector<std::int64_t>;
  Journal journal = journalWith(3);
  for (int i = 1; i <= 5; ++i) {
    journal.record(request("GET", "/r" + std::to_string(i)), served(200));
  }
  std::uint64_t firstKept = 0;
  EXPECT_EQ(ids(journal.snapshot(0, &firstKept)), (Ids{3, 4, 5}));
  EXPECT_EQ(firstKept, 3u);
  EXPECT_EQ(ids(journal.snapshot(4)), (Ids{5}));
  EXPECT_EQ(ids(journal.snapshot(1)), (Ids{3, 4, 5}));
  EXPECT_TRUE(journal.snapshot(5).empty());
  EXPECT_EQ(journal.recorded(), 5u);

  journal.clear();
  EXPECT_TRUE(journal.snapshot(0, &firstKept).empty());
  EXPECT_EQ(firstKept, 6u) << "with nothing kept, the next id";
  EXPECT_EQ(journal.recorded(), 5u);
  journal.record(request("GET", "/after"), served(200));
  EXPECT_EQ(ids(journal.snapshot(0, &firstKept)), (Ids{6}));
  EXPECT_EQ(firstKept, 6u);
}

TEST(Journal, TheByteBoundDropsTheOldestEntries) {
  // What one of these entries costs, measured on a journal with room to spare; each has a
  // target of the same length, and so the same cost.
  Journal measure = journalWith(10);
  measure.record(request("GET", "/r0"), served(200));
  const std::size_t one = measure.bytes();
  ASSERT_GT(one, 0u);

  Journal journal(100, {kToken, kUser, kPassword}, 3 * one);
  for (int i = 1; i <= 5; ++i) {
    journal.record(request("GET", "/r" + std::to_string(i)), served(200));
    EXPECT_LE(journal.bytes(), 3 * one);
  }
  EXPECT_EQ(targets(journal), (std::vector<std::string>{"\"/r3\"", "\"/r4\"", "\"/r5\""}));
  EXPECT_EQ(journal.bytes(), 3 * one);
  journal.clear();
  EXPECT_EQ(journal.bytes(), 0u);

  // An entry that alone costs more than the whole bound is not kept, and takes no id.
  Journal tiny(100, {}, one - 1);
  tiny.record(request("GET", "/r1"), served(200));
  EXPECT_TRUE(tiny.snapshot().empty());
  EXPECT_EQ(tiny.bytes(), 0u);
  EXPECT_EQ(tiny.recorded(), 0u);

  Journal none(100, {}, 0);
  none.record(request("GET", "/r1"), served(200));
  EXPECT_TRUE(none.snapshot().empty());
}

// A hostile request cannot make one entry as large as the request: the method, the target and
// the header fields are cut at their caps, and the entry says so.
TEST(Journal, AnOversizedRequestIsKeptInPartAndMarked) {
  Journal journal = journalWith(1);
  std::vector<std::pair<std::string, std::string>> headers;
  for (int i = 0; i < 200; ++i)
    headers.emplace_back("X-" + std::to_string(i), std::string(100, 'v'));
  http::Request r = request("GET", "/" + std::string(Journal::kTargetBytes + 10, 't'), "", headers);
  r.method = std::string(Journal::kMethodBytes + 10, 'M');
  journal.record(r, served(400));
  json::Array entries = journal.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  const json::Object& e = *entries[0].asObject();
  EXPECT_EQ(e.at("method").asString()->size(), Journal::kMethodBytes);
  EXPECT_EQ(e.at("target").asString()->size(), Journal::kTargetBytes);
  EXPECT_EQ(e.at("target").asString()->substr(0, 5), "/tttt");
  const json::Array& kept = *e.at("headers").asArray();
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), headers.size());
  for (const char* flag : {"methodTruncated", "targetTruncated", "headersTruncated"}) {
    EXPECT_EQ(member(entries[0], flag), "true") << flag;
  }
  EXPECT_EQ(member(entries[0], "bodyTruncated"), "<missing>");
  EXPECT_LE(journal.bytes(), Journal::kMethodBytes + Journal::kTargetBytes + Journal::kHeaderBytes +
                                 Journal::kBodyPreview + 1024);
}

TEST(Journal, CapacityZeroKeepsNothing) {
  Journal journal = journalWith(0);
  journal.record(request("GET", "/a"), served(200));
  EXPECT_TRUE(journal.snapshot().empty());
}

TEST(Journal, ALongBodyIsKeptInPartAndMarkedTruncated) {
  Journal journal = journalWith(3);
  const std::string exact(Journal::kBodyPreview, 'e');
  const std::string longer = std::string(Journal::kBodyPreview, 'l') + "tail";
  journal.record(request("POST", "/exact", exact), served(200));
  journal.record(request("POST", "/longer", longer), served(200));
  json::Array entries = journal.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(member(entries[0], "body"), "\"" + exact + "\"");
  EXPECT_EQ(member(entries[0], "bodyTruncated"), "<missing>");
  EXPECT_EQ(member(entries[1], "body"), "\"" + std::string(Journal::kBodyPreview, 'l') + "\"");
  EXPECT_EQ(member(entries[1], "bodyTruncated"), "true");
}

// Each way a request can carry a secret, and what the entry shows in its place.
TEST(Journal, NoSecretReachesAnEntry) {
  const std::string token = kToken, user = kUser, password = kPassword;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    http::Request request;
    const char* shownMember;
    std::string shown;
  };
  const Case cases[] = {
      {"the token header", request("GET", "/a", "", {{"X-Tarn-Auth-Token", token}}), "headers",
       R"j([["X-Tarn-Auth-Token","(redacted)"]])j"},
      {"a bearer token", request("GET", "/a", "", {{"Authorization", "Bearer " + token}}),
       "headers", R"j([["Authorization","(redacted)"]])j"},
      {"any value of a secret header, even no known secret",
       request("GET", "/a", "", Headers{{"Cookie", "s=1"}, {"X-Api-Token", "t"}}), "headers",
       R"j([["Cookie","(redacted)"],["X-Api-Token","(redacted)"]])j"},
      {"the token in the target", request("GET", "/a?token=" + token + "+x"), "target",
       R"j("/a?token=(redacted)")j"},
      {"the password percent-encoded in the target",
       request("GET", "/mgmt/shared/authn/login?password=s3cret%2dpass&u=" + user), "target",
       R"j("/mgmt/shared/authn/login?password=(redacted)\u0026u=(redacted)")j"},
      {"a login body, whatever it holds", request("POST", "/mgmt/shared/authn/login", "{}"), "body",
       R"j("(redacted)")j"},
      {"a body sent to a mistyped login path",
       request("POST", "/mgmt/shared/authn/logon", R"j({"user":"x"})j"), "body",
       R"j("(redacted)")j"},
      {"a body that holds a secret", request("POST", "/a", "pw=" + password), "body",
       R"j("(redacted)")j"},
      {"a body with a password member", request("POST", "/a", R"j({"password":"other"})j"), "body",
       R"j("(redacted)")j"},
      {"a body with none is kept", request("POST", "/a", R"j({"name":"c1"})j"), "body",
       R"j("{\"name\":\"c1\"}")j"},
      {"an empty login body is no secret", request("POST", "/mgmt/shared/authn/login"), "body",
       R"j("")j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal = journalWith(1);
    journal.record(c.request, served(401));
    json::Array entries = journal.snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(member(entries[0], c.shownMember), c.shown);
    const std::string all = json::toJSON(entries[0]);
    for (const std::string& secret : {token, user, password}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << all;
    }
  }
}

// Only a secret's meaning hides text: a header or a path that shares a secret's letters, or
// even holds one whole, is kept as the client sent it, so that a test finds its request there.
TEST(Journal, TextThatOnlySharesASecretsLettersIsKeptAsSent) {
  Journal journal(1, {kToken, "u", kPassword});
  const std::string target = "/mgmt/tm/ltm/profile/client-ssl/u-web?name=curl";
  journal.record(request("PATCH", target, R"j({"user":"u"})j",
                         {{"User-Agent", "curl/7.88.1"}, {"X-Note", "user u"}}),
                 served(200));
  json::Array entries = journal.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  const json::Value& entry = entries[0];
  EXPECT_EQ(member(entry, "target"), "\"" + target + "\"");
  EXPECT_EQ(member(entry, "headers"), R"j([["User-Agent","curl/7.88.1"],["X-Note","user u"]])j");
  EXPECT_EQ(member(entry, "body"), R"j("{\"user\":\"u\"}")j");
}

// An unset secret (no user configured, say) must not turn every byte into "(redacted)".
TEST(Journal, AnEmptySecretRedactsNothing) {
  Journal journal(1, {"", "only-this", ""});
  journal.record(request("GET", "/a?q=only-this", "", {{"X-Note", "plain"}}), served(200));
  ASSERT_EQ(journal.snapshot().size(), 1u);
  EXPECT_EQ(member(journal.snapshot()[0], "target"), R"j("/a?q=(redacted)")j");
  EXPECT_EQ(member(journal.snapshot()[0], "headers"), R"j([["X-Note","plain"]])j");
}

TEST(Journal, SecretHeadersAreKnownByName) {
  struct Case {
    const char* name;
    bool secret;
  };
  const Case cases[] = {
      {"Authorization", true},
      {"proxy-authorization", true},
      {"X-TARN-AUTH-TOKEN", true},
      {"X-Auth-Password", true},
      {"X-Passwd", true},
      {"Set-Cookie", true},
      {"X-Client-Secret", true},
      {"X-Refresh-Token", true},
      {"WWW-Authenticate", true},
      {"Content-Type", false},
      {"Host", false},
      {"X-Trace", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSecretName(c.name), c.secret) << c.name;
  }
}

// Listeners record from many threads while a test reads: nothing is lost below the bound and
// the bound holds.
TEST(Journal, ConcurrentRecordsKeepTheBound) {
  constexpr int kThreads = 8, kEach = 200;
  Journal journal = journalWith(kThreads * kEach / 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        journal.record(request("GET", "/t" + std::to_string(t)), served(200));
        if (i % 50 == 0) journal.snapshot();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(journal.snapshot().size(), static_cast<std::size_t>(kThreads * kEach / 2));
}

}  // namespace

namespace {

// The notes a handler left reach the entry (the empty-named annotation, a transaction's id,
// does not); a note added later reaches only an entry still kept, and is paid for in bytes.
TEST(Journal, NotesFromTheReplyAndAddedLaterAreKeptWithTheEntry) {
  Journal journal = journalWith(2);
  const std::vector<http::Reply::Annotation> left = {{"delete-absent-object", "text one"},
                                                     {"", "txn-1"}};
  http::Served s = served(200);
  s.annotations = left;
  EXPECT_EQ(journal.record(request("DELETE", "/a"), s), 1u);
  EXPECT_EQ(journal.record(request("GET", "/b"), served(200)), 2u);
  EXPECT_EQ(journal.record(request("GET", "/c"), served(200)), 3u);  // entry 1 goes
  EXPECT_FALSE(journal.addNote(1, "transaction-left-open", "text two"));
  EXPECT_FALSE(journal.addNote(4, "transaction-left-open", "text two"));
  const std::size_t before = journal.bytes();
  EXPECT_TRUE(journal.addNote(2, "transaction-left-open", "text two"));
  EXPECT_GT(journal.bytes(), before);
  json::Array entries = journal.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::toJSON(entries[0].asObject()->at("notes")),
            R"([{"rule":"transaction-left-open","text":"text two"}])");
  EXPECT_EQ(entries[1].asObject()->count("notes"), 0u);

  Journal fresh = journalWith(5);
  fresh.record(request("DELETE", "/a"), s);
  EXPECT_EQ(json::toJSON(fresh.snapshot()[0].asObject()->at("notes")),
            R"([{"rule":"delete-absent-object","text":"text one"}])");
}

}  // namespace
