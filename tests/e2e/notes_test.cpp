// Notes on requests that only a lenient mock accepts, against the real binary: which request
// earns which rule and which near one earns none, with the replies exactly those of a server
// that makes no notes; the summary and its reset; the transactions left open at a reset or a
// stop; --fail-on-notes and its exit status; and a client that follows the appliance's
// conventions earning no note at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "harness.h"
#include "json/reader.h"
#include "json/value.h"

using namespace tarnwick;

namespace e2e {
namespace {

constexpr const char* kDir = "/var/config/rest/downloads/";

struct Step {
  std::string method;
  std::string path;
  std::string body;
};

json::Object parse(const std::string& text) {
  json::ReadResult r = json::readObject(text);
  EXPECT_EQ(r.kind, json::ReadResult::Kind::Object) << text;
  return r.object;
}

std::string str(const json::Object& o, const char* member) {
  auto it = o.find(member);
  const std::string* s = it == o.end() ? nullptr : it->second.asString();
  return s ? *s : std::string();
}

std::int64_t integer(const json::Object& o, const char* member) {
  // The reader keeps every number as a double.
  auto it = o.find(member);
  if (it == o.end()) return -1;
  if (const std::int64_t* i = it->second.asInteger()) return *i;
  const double* d = it->second.asNumber();
  return d ? static_cast<std::int64_t>(*d) : -1;
}

const json::Array& array(const json::Object& o, const char* member) {
  static const json::Array kNone;
  auto it = o.find(member);
  const json::Array* a = it == o.end() ? nullptr : it->second.asArray();
  return a ? *a : kNone;
}

// A running tarnwick with the admin listener on a port the kernel picked.
struct Companion {
  explicit Companion(std::vector<std::string> extra = {},
                     std::vector<std::pair<std::string, std::string>> env = {})
      : server(options(std::move(extra), std::move(env))) {}
  static Server::Options options(std::vector<std::string> extra,
                                 std::vector<std::pair<std::string, std::string>> env) {
    Server::Options o = defaultOptions();
    o.args = {"--admin-addr", "127.0.0.1:0"};
    for (auto& a : extra) o.args.push_back(a);
    for (auto& e : env) o.env.push_back(e);
    return o;
  }
  Response admin(const std::string& method, const std::string& path) const {
    Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(server.adminPort()) + path;
    r.withToken = true;
    return perform(r);
  }
  // The rules of each journal entry's notes, oldest entry first.
  std::vector<std::vector<std::string>> entryRules() const {
    Response r = admin("GET", "/admin/requests");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::vector<std::string>> out;
    const json::Object journal = parse(r.body);
    for (const json::Value& e : array(journal, "requests")) {
      std::vector<std::string> rules;
      for (const json::Value& n : array(*e.asObject(), "notes")) {
        rules.push_back(str(*n.asObject(), "rule"));
        EXPECT_FALSE(str(*n.asObject(), "text").empty());
      }
      out.push_back(rules);
    }
    return out;
  }
  json::Object notes() const {
    Response r = admin("GET", "/admin/notes");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body);
  }
  Server server;
};

// What a client sees of a reply: all of it but the date.
std::string seen(const Response& r) {
  std::string out = std::to_string(r.status.code) + "\n";
  for (const auto& [name, value] : r.headers) {
    if (name == "Date" || name == "date") continue;
    out += name + ": " + value + "\n";
  }
  return out + r.body;
}

struct Case {
  const char* what;
  std::vector<Step> setup;
  Step judged;
  const char* rule;  // "" for none
};

TEST(Notes, EachRuleOnTheRequestThatEarnsItAndNoneOnTheNearOneWithTheReplyUnchanged) {
  const std::string d = kDir;
  const Step uploadA{"POST", "/mgmt/shared/file-transfer/uploads/a.crt", "PEM"};
  const Step uploadK{"POST", "/mgmt/shared/file-transfer/uploads/k.key", "PEM"};
  const Step installC{"POST", "/mgmt/tm/sys/crypto/cert", R"({"name":"c"})"};
  const Step installK{"POST", "/mgmt/tm/sys/crypto/key", R"({"name":"k"})"};
  const Step open{"POST", "/mgmt/tm/transaction", ""};
  const Step change{"PATCH", "/mgmt/tm/ltm/profile/client-ssl/p", R"({"description":"x"})"};
  const Step read{"GET", "/mgmt/tm/ltm/profile/client-ssl/p", ""};
  auto commit = [](int n, const char* method = "PATCH",
                   const char* body = R"({"state":"VALIDATING"})") {
    return Step{method, "/mgmt/tm/transaction/txn-" + std::to_string(n), body};
  };
  auto install = [](const char* kind, const std::string& from) {
    return Step{"POST", std::string("/mgmt/tm/sys/crypto/") + kind,
                R"({"name":"x","from-local-file":")" + from + "\"}"};
  };
  auto profile = [](const char* body) {
    return Step{"PATCH", "/mgmt/tm/ltm/profile/client-ssl/p", body};
  };
  const Case cases[] = {
      {"install from a file never uploaded",
       {},
       install("cert", d + "a.crt"),
       "install-from-absent-upload"},
      {"install from the upload's name, not its reported path",
       {uploadA},
       install("cert", "a.crt"),
       "install-from-absent-upload"},
      {"install of a key from another upload's path",
       {uploadA},
       install("key", d + "b.crt"),
       "install-from-absent-upload"},
      {"install from a number",
       {},
       {"POST", "/mgmt/tm/sys/crypto/cert", R"({"name":"x","from-local-file":7})"},
       "install-from-absent-upload"},
      {"install from the reported path", {uploadA}, install("cert", d + "a.crt"), ""},
      {"key install from the reported path", {uploadK}, install("key", d + "k.key"), ""},
      {"install that names no file", {}, installC, ""},
      {"refused install (no name)",
       {},
       {"POST", "/mgmt/tm/sys/crypto/cert", R"({"from-local-file":"nowhere"})"},
       ""},

      {"delete of a certificate never installed",
       {},
       {"DELETE", "/mgmt/tm/sys/crypto/cert/c", ""},
       "delete-absent-object"},
      {"delete of a key installed only as a certificate",
       {installC},
       {"DELETE", "/mgmt/tm/sys/crypto/key/c", ""},
       "delete-absent-object"},
      {"second delete of one certificate",
       {installC, {"DELETE", "/mgmt/tm/sys/crypto/cert/c", ""}},
       {"DELETE", "/mgmt/tm/sys/crypto/cert/c", ""},
       "delete-absent-object"},
      {"delete of an installed certificate",
       {installC},
       {"DELETE", "/mgmt/tm/sys/crypto/cert/c", ""},
       ""},
      {"delete of an installed key", {installK}, {"DELETE", "/mgmt/tm/sys/crypto/key/k", ""}, ""},
      {"delete with the wrong method (refused)", {}, {"GET", "/mgmt/tm/sys/crypto/cert/c", ""}, ""},

      {"profile naming a certificate not installed",
       {},
       profile(R"({"cert":"c"})"),
       "profile-names-absent-object"},
      {"profile naming as key what is only a certificate",
       {installC},
       {"PUT", "/mgmt/tm/ltm/profile/client-ssl/p", R"({"key":"c"})"},
       "profile-names-absent-object"},
      {"profile naming as chain what is only a key",
       {installC, installK},
       profile(R"({"cert":"c","key":"k","chain":"k"})"),
       "profile-names-absent-object"},
      {"profile naming what is installed",
       {installC, installK},
       profile(R"({"cert":"c","key":"k","chain":"c"})"),
       ""},
      {"profile emptying its references", {}, profile(R"({"cert":"","key":"","chain":""})"), ""},
      {"profile with null references", {}, profile(R"({"cert":null,"key":null})"), ""},
      {"profile update that is refused (bad body)", {}, profile("{"), ""},

      {"commit by POST", {open}, commit(1, "POST"), "commit-not-validating-patch"},
      {"commit by GET", {open}, commit(1, "GET", ""), "commit-not-validating-patch"},
      {"commit by PATCH without a body",
       {open},
       commit(1, "PATCH", ""),
       "commit-not-validating-patch"},
      {"commit by PATCH to another state",
       {open},
       commit(1, "PATCH", R"({"state":"COMPLETED"})"),
       "commit-not-validating-patch"},
      {"commit by PATCH of a body that is no object",
       {open},
       commit(1, "PATCH", R"(["VALIDATING"])"),
       "commit-not-validating-patch"},
      {"commit by PATCH to VALIDATING", {open}, commit(1), ""},
      {"commit of an id not open (404)", {open}, commit(2, "POST"), ""},

      {"read of a change made in an open transaction",
       {open, change},
       read,
       "read-of-uncommitted-change"},
      {"read after a commit of a transaction opened later than the change",
       {open, change, open, commit(2)},
       read,
       "read-of-uncommitted-change"},
      {"read of a change with no transaction open", {change}, read, ""},
      {"read after the commit", {open, change, commit(1)}, read, ""},
      {"read of a change made before the transaction opened", {change, open}, read, ""},
      {"read of another profile",
       {open, change},
       {"GET", "/mgmt/tm/ltm/profile/client-ssl/other", ""},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Companion noted;
    Server plain(defaultOptions());  // no companion, no notes
    std::vector<Step> steps = c.setup;
    steps.push_back(c.judged);
    for (const Step& s : steps) {
      Response a = call(noted.server, Proto::Http11, s.method, s.path, s.body);
      Response b = call(plain, Proto::Http11, s.method, s.path, s.body);
      ASSERT_NE(a.status, 0) << a.status << "\n" << noted.server.logTail();
      EXPECT_EQ(seen(a), seen(b)) << s.method << " " << s.path;
    }
    std::vector<std::vector<std::string>> rules = noted.entryRules();
    ASSERT_EQ(rules.size(), steps.size());
    for (std::size_t i = 0; i + 1 < rules.size(); ++i) EXPECT_TRUE(rules[i].empty()) << i;
    std::vector<std::string> want;
    if (*c.rule) want.push_back(c.rule);
    EXPECT_EQ(rules.back(), want);
  }
}

TEST(Notes, SummaryCountsPerRuleWithFirstAndLastIdAndASampleAndAResetClearsIt) {
  Companion c;
  // The sample is the first request, shown as the journal shows it: the token's value hidden.
  call(c.server, Proto::Http11, "DELETE", std::string("/mgmt/tm/sys/crypto/key/a?t=") + kToken);
  call(c.server, Proto::Http11, "DELETE", "/mgmt/tm/sys/crypto/key/b");
  call(c.server, Proto::Http2Tls, "DELETE", "/mgmt/tm/sys/crypto/key/c");
  call(c.server, Proto::Http2Tls, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/p",
       R"({"cert":"nope"})");
  const json::Object s = c.notes();
  EXPECT_EQ(integer(s, "made"), 4);
  const json::Array& rules = array(s, "notes");
  ASSERT_EQ(rules.size(), 2u);
  const json::Object& del = *rules[0].asObject();
  EXPECT_EQ(str(del, "rule"), "delete-absent-object");
  EXPECT_FALSE(str(del, "text").empty());
  EXPECT_EQ(integer(del, "count"), 3);
  EXPECT_EQ(integer(del, "firstId"), 1);
  EXPECT_EQ(integer(del, "lastId"), 3);
  EXPECT_EQ(str(del, "sampleMethod"), "DELETE");
  EXPECT_EQ(str(del, "sampleTarget"), "/mgmt/tm/sys/crypto/key/a?t=(redacted)");
  const json::Object& prof = *rules[1].asObject();
  EXPECT_EQ(str(prof, "rule"), "profile-names-absent-object");
  EXPECT_EQ(integer(prof, "count"), 1);
  EXPECT_EQ(integer(prof, "firstId"), 4);
  EXPECT_EQ(integer(prof, "lastId"), 4);

  EXPECT_EQ(c.admin("POST", "/admin/reset").status, 200);
  const json::Object cleared = c.notes();
  EXPECT_EQ(integer(cleared, "made"), 0);
  EXPECT_TRUE(array(cleared, "notes").empty());
  // Ids go on after a reset, as the journal's do.
  call(c.server, Proto::Http11, "DELETE", "/mgmt/tm/sys/crypto/key/a");
  const json::Object again = c.notes();
  ASSERT_EQ(array(again, "notes").size(), 1u);
  EXPECT_EQ(integer(*array(again, "notes")[0].asObject(), "firstId"), 5);
  EXPECT_EQ(c.admin("POST", "/admin/notes").status, 405);
}

// Requests from many connections at once, over both protocols: every note counted once and
// kept on its own entry.
TEST(Notes, ParallelRequestsAreEachCountedOnce) {
  Companion c;
  constexpr unsigned kThreads = 8, kEach = 20;
  inParallel(kThreads, [&](unsigned t) {
    for (unsigned i = 0; i < kEach; ++i) {
      Proto proto = t % 2 ? Proto::Http2Tls : Proto::Http11;
      std::string name = std::to_string(t) + "-" + std::to_string(i);
      Response r = call(c.server, proto, "DELETE", "/mgmt/tm/sys/crypto/key/" + name);
      EXPECT_EQ(r.status, 200) << r.status;
    }
  });
  const json::Object s = c.notes();
  EXPECT_EQ(integer(s, "made"), kThreads * kEach);
  ASSERT_EQ(array(s, "notes").size(), 1u);
  const json::Object& n = *array(s, "notes")[0].asObject();
  EXPECT_EQ(integer(n, "firstId"), 1);
  EXPECT_EQ(integer(n, "lastId"), kThreads * kEach);
  std::vector<std::vector<std::string>> rules = c.entryRules();
  ASSERT_EQ(rules.size(), kThreads * kEach);
  for (const auto& r : rules) EXPECT_EQ(r, std::vector<std::string>{"delete-absent-object"});
  // A clean stop: under a sanitizer, a report would make it fail.
  ASSERT_EQ(::kill(c.server.pid(), SIGTERM), 0);
  EXPECT_EQ(c.server.waitExit(20), 0) << c.server.logTail();
}

TEST(Notes, WithTheJournalOffTheSummaryStillCountsWithoutIds) {
  Companion c({"--journal-size", "0"});
  call(c.server, Proto::Http11, "DELETE", "/mgmt/tm/sys/crypto/cert/x");
  const json::Object s = c.notes();
  ASSERT_EQ(array(s, "notes").size(), 1u);
  const json::Object& n = *array(s, "notes")[0].asObject();
  EXPECT_EQ(integer(n, "count"), 1);
  EXPECT_TRUE(n.at("firstId").isNull());
  EXPECT_TRUE(n.at("lastId").isNull());
  EXPECT_EQ(str(n, "sampleTarget"), "/mgmt/tm/sys/crypto/cert/x");
}

// The requests of a client that does everything as an appliance wants it: upload, install
// from the reported path, a transaction, the profile naming what was installed, the commit,
// the read after it.
void conventionalFlow(const Server& server, Proto proto) {
  const std::string d = kDir;
  auto ok = [&](const std::string& method, const std::string& path, const std::string& body) {
    Response r = call(server, proto, method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body << server.logTail();
    return r;
  };
  Request login;
  login.method = "POST";
  login.url = urlFor(server, proto, "/mgmt/shared/authn/login");
  login.proto = proto;
  login.body = std::string(R"({"username":")") + kUser + R"(","password":")" + kPassword + "\"}";
  EXPECT_EQ(perform(login).status, 200);
  std::string certPath = str(parse(ok("POST", "/mgmt/shared/file-transfer/uploads/web.crt",
                                      "-----BEGIN CERTIFICATE-----\n")
                                       .body),
                             "localFilePath");
  std::string keyPath = str(parse(ok("POST", "/mgmt/shared/file-transfer/uploads/web.key",
                                     "-----BEGIN PRIVATE KEY-----\n")
                                      .body),
                            "localFilePath");
  EXPECT_EQ(certPath, d + "web.crt");
  ok("POST", "/mgmt/tm/sys/crypto/cert",
     R"({"name":"web","command":"install","from-local-file":")" + certPath + "\"}");
  ok("POST", "/mgmt/tm/sys/crypto/key",
     R"({"name":"web","command":"install","from-local-file":")" + keyPath + "\"}");
  std::string txn = str(parse(ok("POST", "/mgmt/tm/transaction", "{}").body), "transId");
  ok("PATCH", "/mgmt/tm/ltm/profile/client-ssl/site",
     R"({"cert":"web","key":"web","chain":"web"})");
  ok("PATCH", "/mgmt/tm/transaction/" + txn, R"({"state":"VALIDATING"})");
  ok("GET", "/mgmt/tm/ltm/profile/client-ssl/site", "");
}

TEST(Notes, AClientThatFollowsTheAppliancesConventionsEarnsNone) {
  for (Proto proto : {Proto::Http11, Proto::Http2Tls}) {
    SCOPED_TRACE(protoName(proto));
    Companion c({"--fail-on-notes"});
    conventionalFlow(c.server, proto);
    EXPECT_EQ(integer(c.notes(), "made"), 0) << seen(c.admin("GET", "/admin/notes"));
    for (const auto& rules : c.entryRules()) EXPECT_TRUE(rules.empty());
    ASSERT_EQ(::kill(c.server.pid(), SIGTERM), 0);
    EXPECT_EQ(c.server.waitExit(10), 0) << c.server.log();
  }
}

TEST(Notes, TransactionsLeftOpenAtAResetOrAStopAreNotedAndCountForFailOnNotes) {
  Companion c({"--fail-on-notes"});
  call(c.server, Proto::Http11, "POST", "/mgmt/tm/transaction");  // left open at the reset
  EXPECT_EQ(c.admin("POST", "/admin/reset").status, 200);
  // The reset cleared the summary; the run still counts that note.
  EXPECT_EQ(integer(c.notes(), "made"), 0);
  call(c.server, Proto::Http11, "POST", "/mgmt/tm/transaction");  // txn-1, committed
  call(c.server, Proto::Http11, "PATCH", "/mgmt/tm/transaction/txn-1", R"({"state":"VALIDATING"})");
  call(c.server, Proto::Http11, "POST", "/mgmt/tm/transaction");  // txn-2, left open at stop
  EXPECT_EQ(integer(c.notes(), "made"), 0) << "an open transaction earns its note at the end";
  ASSERT_EQ(::kill(c.server.pid(), SIGTERM), 0);
  EXPECT_EQ(c.server.waitExit(10), 3) << c.server.log();
  const std::string log = c.server.log();
  // The sample is the first (txn-1 of before the reset); the ids are those of entries kept
  // since: txn-2's creation, entry 4 (the reset emptied the journal, not its numbering).
  EXPECT_NE(log.find("transaction-left-open: 2 (first never committed: "
                     "/mgmt/tm/transaction/txn-1, journal ids 4..4)"),
            std::string::npos)
      << log;
}

TEST(Notes, FailOnNotesExitsThreeWithTheSummaryOnlyWhenANoteWasMade) {
  struct ExitCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool admin;
    bool lenient;  // sends a delete of an absent object
    bool reset;    // resets after it (needs the admin listener)
    int status;
  };
  const ExitCase cases[] = {
      {"flag, a note", {"--fail-on-notes"}, {}, true, true, false, 3},
      {"flag, a note the reset cleared", {"--fail-on-notes"}, {}, true, true, true, 3},
      {"environment, no admin listener, a note",
       {},
       {{"TARNWICK_FAIL_ON_NOTES", "1"}},
       false,
       true,
       false,
       3},
      {"flag, no admin listener, no note", {"--fail-on-notes"}, {}, false, false, false, 0},
      {"flag, no note", {"--fail-on-notes"}, {}, true, false, false, 0},
      {"no flag, a note", {}, {}, true, true, false, 0},
      {"flag switched off by =0, a note", {"--fail-on-notes=0"}, {}, true, true, false, 0},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    Server::Options o = defaultOptions();
    if (c.admin) o.args = {"--admin-addr", "127.0.0.1:0"};
    for (const auto& a : c.args) o.args.push_back(a);
    for (const auto& e : c.env) o.env.push_back(e);
    Server server(o);
    const std::string path =
        c.lenient ? "/mgmt/tm/sys/crypto/cert/none" : "/mgmt/tm/ltm/profile/client-ssl/p";
    Response r = call(server, Proto::Http11, c.lenient ? "DELETE" : "GET", path);
    EXPECT_EQ(r.status, 200) << r.status << server.logTail();
    if (c.reset) {
      Request reset;
      reset.method = "POST";
      reset.url = "http://127.0.0.1:" + std::to_string(server.adminPort()) + "/admin/reset";
      reset.withToken = true;
      EXPECT_EQ(perform(reset).status, 200);
    }
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.waitExit(10), c.status) << server.log();
    const std::string log = server.log();
    const bool summary =
        log.find("delete-absent-object: 1 (first DELETE " + path) != std::string::npos;
    EXPECT_EQ(summary, c.status == 3) << log;
    EXPECT_NE(log.find(" tarnwick stopped\n"), std::string::npos) << log;
  }
}

TEST(Notes, FailOnNotesTakesOnlyASwitch) {
  for (const char* bad : {"--fail-on-notes=maybe", "--fail-on-notes="}) {
    SCOPED_TRACE(bad);
    Server::Options o = defaultOptions();
    o.args = {bad};
    o.waitReady = false;
    Server server(o);
    EXPECT_EQ(server.waitExit(10), 2) << server.log();
    EXPECT_NE(server.log().find("invalid fail-on-notes switch"), std::string::npos) << server.log();
  }
}

}  // namespace
}  // namespace e2e
