// The fault table in process: which rules it takes and how it refuses the rest, which request
// each rule takes, how "times" uses a rule up, the order rules are tried in, and clearing.
#include "companion/faults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "json/reader.h"
#include "json/writer.h"

using namespace tarnwick;

namespace {

using Kind = http::Intercept::Kind;

json::Object parse(const std::string& text) {
  json::ReadResult r = json::readObject(text);
  EXPECT_EQ(r.kind, json::ReadResult::Kind::Object) << text << ": " << r.error;
  return r.object;
}

// Adds a rule that must be taken; returns it as stored.
std::string add(FaultTable& table, const std::string& rule) {
  json::Object shown;
  std::string error;
  EXPECT_TRUE(table.add(parse(rule), &shown, &error)) << rule << ": " << error;
  return json::toJSON(shown);
}

std::string list(const FaultTable& table) { return json::toJSON(json::Value(table.list())); }

http::Request request(const std::string& method, const std::string& target) {
  http::Request r;
  r.method = method;
  r.target = target;
  EXPECT_TRUE(http::parseTarget(target, r)) << target;
  return r;
}

TEST(FaultTable, WellFormedRulesAreStoredWithTheirDefaults) {
  struct Case {
    const char* name;
    std::string rule;
    std::string shown;  // with id 1: each case runs on an empty table
  };
  const Case cases[] = {
      {"reply with every member",
       R"({"method":"POST","path":"/mgmt/tm/sys/crypto/cert","action":"reply","status":503,)"
       R"("text":"busy","times":2})",
       R"({"action":"reply","hits":0,"id":1,"method":"POST","path":"/mgmt/tm/sys/crypto/cert",)"
       R"("status":503,"text":"busy","times":2})"},
      {"reply without text gets the default text", R"({"action":"reply","status":500})",
       R"({"action":"reply","hits":0,"id":1,"status":500,"text":"fault injected"})"},
      {"the lowest and highest status", R"({"action":"reply","status":100})",
       R"({"action":"reply","hits":0,"id":1,"status":100,"text":"fault injected"})"},
      {"status 599", R"({"action":"reply","status":599,"text":""})",
       R"({"action":"reply","hits":0,"id":1,"status":599,"text":""})"},
      {"delay", R"({"path":"/a","action":"delay","delayMs":250})",
       R"({"action":"delay","delayMs":250,"hits":0,"id":1,"path":"/a"})"},
      {"the longest delay", R"({"action":"delay","delayMs":600000})",
       R"({"action":"delay","delayMs":600000,"hits":0,"id":1})"},
      {"close", R"({"method":"DELETE","action":"close"})",
       R"({"action":"close","hits":0,"id":1,"method":"DELETE"})"},
      {"reset, used once", R"({"action":"reset","times":1})",
       R"({"action":"reset","hits":0,"id":1,"times":1})"},
      // A member that does not belong to the action is ignored, not refused.
      {"close with a status", R"({"action":"close","status":503})",
       R"({"action":"close","hits":0,"id":1})"},
      {"an empty path matches everything and is not shown", R"({"path":"","action":"close"})",
       R"({"action":"close","hits":0,"id":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultTable table;
    EXPECT_EQ(add(table, c.rule), c.shown);
    EXPECT_EQ(list(table), "[" + c.shown + "]");
  }
}

TEST(FaultTable, MalformedRulesAreRefusedWithAReasonAndChangeNothing) {
  struct Case {
    const char* name;
    std::string rule;
    std::string error;
  };
  const std::string kAction = "\"action\" must be one of reply, delay, close, reset";
  const std::string kStatus = "\"status\" must be an integer from 100 to 599";
  const std::string kDelay = "\"delayMs\" must be an integer from 0 to 600000";
  const std::string kTimes = "\"times\" must be a positive integer";
  const Case cases[] = {
      {"an unknown member", R"({"action":"close","delay":5})", "unknown member \"delay\""},
      {"a member of another case", R"({"Action":"close"})", "unknown member \"Action\""},
      {"an empty method", R"({"method":"","action":"close"})",
       "\"method\" must be a non-empty string"},
      {"a method that is no string", R"({"method":1,"action":"close"})",
       "\"method\" must be a non-empty string"},
      {"a path that is no string", R"({"path":null,"action":"close"})",
       "\"path\" must be a string"},
      {"no action", R"({"path":"/a"})", kAction},
      {"an unknown action", R"({"action":"drop"})", kAction},
      {"an action that is no string", R"({"action":["close"]})", kAction},
      {"an action in upper case", R"({"action":"CLOSE"})", kAction},
      {"reply without a status", R"({"action":"reply"})", kStatus},
      {"status 99", R"({"action":"reply","status":99})", kStatus},
      {"status 600", R"({"action":"reply","status":600})", kStatus},
      {"a status with a fraction", R"({"action":"reply","status":503.5})", kStatus},
      {"a status as a string", R"({"action":"reply","status":"503"})", kStatus},
      {"a text that is no string", R"({"action":"reply","status":503,"text":7})",
       "\"text\" must be a string"},
      {"delay without delayMs", R"({"action":"delay"})", kDelay},
      {"a negative delay", R"({"action":"delay","delayMs":-1})", kDelay},
      {"a delay past ten minutes", R"({"action":"delay","delayMs":600001})", kDelay},
      {"times 0", R"({"action":"close","times":0})", kTimes},
      {"times with a fraction", R"({"action":"close","times":1.5})", kTimes},
      {"times as a string", R"({"action":"close","times":"2"})", kTimes},
      {"times past 10^15", R"({"action":"close","times":1e16})", kTimes},
  };
  FaultTable table;
  const std::string kept = add(table, R"({"path":"/kept","action":"close"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object shown;
    std::string error;
    EXPECT_FALSE(table.add(parse(c.rule), &shown, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(list(table), "[" + kept + "]");
  }
  // A refused rule uses up no id.
  EXPECT_EQ(add(table, R"({"action":"reset"})"), R"({"action":"reset","hits":0,"id":2})");
}

TEST(FaultTable, ARuleTakesRequestsByExactMethodAndDecodedPathPrefix) {
  struct Case {
    const char* name;
    std::string rule;
    std::string method;
    std::string target;
    bool taken;
  };
  const std::string cert =
      R"({"method":"POST","path":"/mgmt/tm/sys/crypto/cert","action":"close"})";
  const Case cases[] = {
      {"the path itself", cert, "POST", "/mgmt/tm/sys/crypto/cert", true},
      {"a path below it", cert, "POST", "/mgmt/tm/sys/crypto/cert/c1", true},
      {"a prefix that is no segment boundary", cert, "POST", "/mgmt/tm/sys/crypto/certs", true},
      {"with a query", cert, "POST", "/mgmt/tm/sys/crypto/cert?x=1", true},
      {"percent-encoded, matched once decoded", cert, "POST", "/mgmt/tm/sys/crypto/%63ert", true},
      {"an encoded slash, matched once decoded", cert, "POST", "/mgmt/tm/sys/crypto%2Fcert", true},
      {"another method", cert, "PUT", "/mgmt/tm/sys/crypto/cert", false},
      {"the method in lower case", cert, "post", "/mgmt/tm/sys/crypto/cert", false},
      {"a shorter path", cert, "POST", "/mgmt/tm/sys/crypto", false},
      {"a path differing in case", cert, "POST", "/mgmt/tm/sys/crypto/CERT", false},
      {"another path", cert, "POST", "/mgmt/tm/sys/crypto/key", false},
      {"no method: any method", R"({"path":"/a","action":"close"})", "BREW", "/a/b", true},
      {"no path: any path", R"({"method":"GET","action":"close"})", "GET", "/", true},
      {"no path, another method", R"({"method":"GET","action":"close"})", "HEAD", "/", false},
      {"neither: everything", R"({"action":"close"})", "OPTIONS", "*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultTable table;
    add(table, c.rule);
    http::Intercept got = table.check(request(c.method, c.target));
    EXPECT_EQ(got.kind, c.taken ? Kind::Close : Kind::Pass);
    EXPECT_EQ(list(table).find("\"hits\":1") != std::string::npos, c.taken) << list(table);
  }
}

TEST(FaultTable, EachActionGivesItsEffect) {
  FaultTable table;
  add(table, R"({"path":"/reply","action":"reply","status":503,"text":"busy"})");
  add(table, R"({"path":"/default","action":"reply","status":418})");
  add(table, R"({"path":"/delay","action":"delay","delayMs":250})");
  add(table, R"({"path":"/close","action":"close"})");
  add(table, R"({"path":"/reset","action":"reset"})");

  http::Intercept reply = table.check(request("GET", "/reply"));
  EXPECT_EQ(reply.kind, Kind::Reply);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.text, "busy");
  http::Intercept byDefault = table.check(request("GET", "/default"));
  EXPECT_EQ(byDefault.kind, Kind::Reply);
  EXPECT_EQ(byDefault.status, 418);
  EXPECT_EQ(byDefault.text, "fault injected");
  http::Intercept delay = table.check(request("GET", "/delay"));
  EXPECT_EQ(delay.kind, Kind::Delay);
  EXPECT_EQ(delay.delay, std::chrono::milliseconds(250));
  EXPECT_EQ(table.check(request("GET", "/close")).kind, Kind::Close);
  EXPECT_EQ(table.check(request("GET", "/reset")).kind, Kind::Reset);
  EXPECT_EQ(table.check(request("GET", "/other")).kind, Kind::Pass);
}

TEST(FaultTable, TheFirstMatchingRuleTakesTheRequestUntilItsTimesAreUsedUp) {
  FaultTable table;
  add(table, R"({"path":"/a","action":"reply","status":501,"times":2})");
  add(table, R"({"path":"/a/b","action":"reply","status":502})");
  add(table, R"({"path":"/a","action":"reply","status":503})");
  struct Step {
    const char* target;
    int status;  // 0: passed
  };
  const Step steps[] = {
      {"/a/b", 501},  // the first rule also matches, and was added first
      {"/x", 0},      // taking nothing uses up nothing
      {"/a", 501},    // the first rule's second and last time
      {"/a/b", 502},  // it is spent; the next in order of addition takes over
      {"/a/b", 502},  // a rule without times stays
      {"/a", 503},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.target);
    http::Intercept got = table.check(request("GET", s.target));
    EXPECT_EQ(got.kind, s.status ? Kind::Reply : Kind::Pass);
    EXPECT_EQ(got.status, s.status);
  }
  EXPECT_EQ(
      list(table),
      R"([{"action":"reply","hits":2,"id":1,"path":"/a","spent":true,"status":501,)"
      R"("text":"fault injected","times":0},)"
      R"({"action":"reply","hits":2,"id":2,"path":"/a/b","status":502,"text":"fault injected"},)"
      R"({"action":"reply","hits":1,"id":3,"path":"/a","status":503,"text":"fault injected"}])");
}

TEST(FaultTable, AUsedUpRuleShowsTheTimesLeft) {
  FaultTable table;
  add(table, R"({"action":"close","times":3})");
  table.check(request("GET", "/"));
  EXPECT_EQ(list(table), R"([{"action":"close","hits":1,"id":1,"times":2}])");
}

TEST(FaultTable, ClearRemovesEveryRuleAndKeepsCountingIds) {
  FaultTable table;
  EXPECT_EQ(table.clear(), 0u);
  add(table, R"({"action":"close"})");
  add(table, R"({"action":"reset","times":5})");
  EXPECT_EQ(table.clear(), 2u);
  EXPECT_EQ(list(table), "[]");
  EXPECT_EQ(table.check(request("GET", "/")).kind, Kind::Pass);
  EXPECT_EQ(table.clear(), 0u);
  // Ids are never reused, so that a test that removes its rules cannot confuse an old one
  // with a new one.
  EXPECT_EQ(add(table, R"({"action":"close"})"), R"({"action":"close","hits":0,"id":3})");
}

// Many listeners' threads check at once: a rule used `times` times takes exactly that many
// requests, never one more.
TEST(FaultTable, ConcurrentChecksTakeARuleExactlyItsTimes) {
  constexpr int kThreads = 8, kChecks = 500, kTimes = 1000;
  FaultTable table;
  add(table, R"({"action":"reset","times":)" + std::to_string(kTimes) + "}");
  const http::Request r = request("POST", "/mgmt/tm/transaction");
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kChecks; ++i) {
        if (table.check(r).kind == Kind::Reset) ++taken;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), kTimes);
  // Spent, it stays listed with every request it took.
  EXPECT_EQ(list(table), R"([{"action":"reset","hits":1000,"id":1,"spent":true,"times":0}])");
}

}  // namespace
