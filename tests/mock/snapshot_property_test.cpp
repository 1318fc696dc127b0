// GET then PUT of a snapshot is a fixed point, for stores built at random through the handlers
// and through snapshot loads: names and values of every class of code point (ASCII, controls,
// NUL, U+2028 and U+2029, other non-ASCII, non-BMP), sent raw and escaped, and bytes that are
// not UTF-8 where the store holds raw bytes (upload and profile names come from the path).
//
// The generator is seeded; a failure prints the seed and the store. TARNWICK_PROPERTY_SEED
// replays a seed, TARNWICK_PROPERTY_STORES sets how many stores are tried.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "companion/admin.h"
#include "companion/snapshot.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mock/handlers.h"
#include "mock/state.h"
#include "request_helper.h"

using namespace tarnwick;

namespace {

using handler_tests::call;
using handler_tests::kToken;
using handler_tests::makeRequest;
using HandlerFn = RouteHandler;

std::uint64_t envNumber(const char* name, std::uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : otherwise;
}

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool oneIn(std::size_t n) { return below(n) == 0; }

  // One code point of a random class, as UTF-8; with `raw`, sometimes a byte that is not UTF-8.
  std::string piece(bool raw) {
    switch (below(raw ? 9 : 8)) {
      case 0:
      case 1:
        return std::string(1, static_cast<char>('a' + below(26)));
      case 2:
        return std::string(1, "\"\\/<>&' {}[]:,"[below(14)]);
      case 3:
        return std::string(1, static_cast<char>(1 + below(31)));  // controls
      case 4:
        return std::string(1, '\0');
      case 5:
        return oneIn(2) ? "\xe2\x80\xa8" : "\xe2\x80\xa9";  // U+2028, U+2029
      case 6:
        return oneIn(2) ? "\xc3\xa9" : "\xef\xbf\xbd";  // U+00E9, U+FFFD
      case 7:
        return oneIn(2) ? "\xf0\x9f\x98\x80" : "\xf4\x8f\xbf\xbf";  // U+1F600, U+10FFFF
      default: {
        static const char* const bad[] = {
            "\xff", "\xfe", "\x80", "\xc0\xaf", "\xe2\x82", "\xed\xa0\x80", "\xf5\x80\x80\x80"};
        return bad[below(7)];
      }
    }
  }

  std::string text(bool raw, std::size_t most = 6) {
    std::string out;
    for (std::size_t n = below(most + 1); n > 0; --n) out += piece(raw);
    return out;
  }

  // `s` (UTF-8) as a JSON string, each character raw or escaped at random (a control always
  // escaped, as JSON requires).
  std::string quote(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      const std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      const std::string ch = s.substr(i, len);
      i += len;
      if (c == '"' || c == '\\') {
        out += '\\' + ch;
      } else if (c < 0x20 || oneIn(3)) {
        out += escaped(ch);
      } else {
        out += ch;
      }
    }
    return out + "\"";
  }

  // A JSON value of a few kinds, its strings from text().
  std::string value(int depth = 0) {
    switch (below(depth > 1 ? 4 : 6)) {
      case 0:
        return quote(text(false));
      case 1:
        return std::to_string(below(1000)) + (oneIn(2) ? ".5" : "");
      case 2:
        return oneIn(2) ? "null" : "true";
      case 3:
        return quote(text(false, 40));  // past the small-string buffer
      case 4: {
        std::string a = "[";
        for (std::size_t n = below(4); n > 0; --n) a += value(depth + 1) + (n > 1 ? "," : "");
        return a + "]";
      }
      default:
        return object(depth + 1);
    }
  }

  std::string object(int depth = 0, const std::string& extra = "") {
    std::string o = "{" + extra;
    for (std::size_t n = below(4); n > 0; --n) {
      if (o.size() > 1) o += ",";
      o += quote(text(false)) + ":" + value(depth);
    }
    return o + "}";
  }

 private:
  static std::string escaped(const std::string& ch) {
    char buf[16];
    auto u = [&](unsigned v) {
      std::snprintf(buf, sizeof buf, "\\u%04x", v);
      return std::string(buf);
    };
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(ch[i]) & 0x3fu; };
    const unsigned c0 = static_cast<unsigned char>(ch[0]);
    unsigned cp = c0;
    if (ch.size() == 2) cp = (c0 & 0x1fu) << 6 | b(1);
    if (ch.size() == 3) cp = (c0 & 0x0fu) << 12 | b(1) << 6 | b(2);
    if (ch.size() == 4) cp = (c0 & 0x07u) << 18 | b(1) << 12 | b(2) << 6 | b(3);
    if (cp < 0x10000) return u(cp);
    cp -= 0x10000;
    return u(0xd800 + (cp >> 10)) + u(0xdc00 + (cp & 0x3ff));
  }

  std::mt19937_64 rng_;
};

// Every byte percent-encoded, so that any name reaches the handler as it is.
std::string pathOf(const std::string& prefix, const std::string& name) {
  std::string out = prefix;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : name) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string snapshotText(const state& s) { return json::toJSON(stateSnapshot(s, true)); }

// A store built by a few random requests, starting empty or from a random snapshot. Returns
// what was done, for the failure message.
std::string build(Gen& g, state& s) {
  std::string log;
  auto run = [&](HandlerFn handler, const http::Request& r) {
    http::Reply reply;
    call(handler, s, reply, r);
    log +=
        r.method + " " + r.target + " " + r.body + " -> " + std::to_string(reply.status()) + "\n";
  };
  if (g.oneIn(3)) {
    std::string snap = "{\"profiles\":{";
    for (std::size_t n = g.below(3); n > 0; --n) {
      snap += g.quote(g.text(false)) + ":" + g.object() + (n > 1 ? "," : "");
    }
    const std::string cert = g.text(false) + "c";
    snap += "},\"certs\":{" + g.quote(cert) + ":" + g.object(0, "\"name\":" + g.quote(cert)) +
            "},\"txnCounter\":" + std::to_string(g.below(5)) + "}";
    SnapshotError error;
    log += "PUT /admin/state " + snap + " -> " +
           (loadSnapshot(s, snap, &error) ? "ok" : error.text) + "\n";
  }
  for (std::size_t n = 1 + g.below(8); n > 0; --n) {
    const std::string name = g.text(true);
    switch (g.below(6)) {
      case 0:
        run(handleUpload, makeRequest("POST", pathOf("/mgmt/shared/file-transfer/uploads/", name),
                                      g.text(true, 30)));
        break;
      case 1:
      case 2:
        run(handleProfile,
            makeRequest(g.oneIn(2) ? "PUT" : "PATCH",
                        pathOf("/mgmt/tm/ltm/profile/client-ssl/", g.oneIn(2) ? name : "p"),
                        g.oneIn(4) ? "{\"name\":" + g.value() + "}" : g.object()));
        break;
      case 3: {
        const std::string named = g.text(false) + "n";
        run(g.oneIn(2) ? handleInstallCert : handleInstallKey,
            makeRequest("POST", g.oneIn(2) ? "/mgmt/tm/sys/crypto/cert" : "/mgmt/tm/sys/crypto/key",
                        g.object(0, "\"name\":" + g.quote(named) + ",")));
        break;
      }
      case 4:
        run(handleCreateTxn, makeRequest("POST", "/mgmt/tm/transaction"));
        break;
      default:
        run(handleCommitTxn,
            makeRequest("POST", "/mgmt/tm/transaction/txn-" + std::to_string(1 + g.below(4))));
        break;
    }
  }
  return log;
}

std::unique_ptr<state> fresh() { return newState(Settings{kToken, "admin", "secret"}); }

TEST(SnapshotProperty, GetThenPutIsAFixedPointForEveryStore) {
  const std::uint64_t seed = envNumber("TARNWICK_PROPERTY_SEED", 20270102);
  const std::uint64_t stores = envNumber("TARNWICK_PROPERTY_STORES", 400);
  std::printf("snapshot property: seed %llu, %llu stores\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(stores));
  Gen g(seed);
  for (std::uint64_t i = 0; i < stores; ++i) {
    auto s = fresh();
    const std::string log = build(g, *s);
    const std::string first = snapshotText(*s);
    const ByteCounts built = byteCounts(*s);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", store " + std::to_string(i) + "\n" + log +
                 "GET: " + first);
    // Built by the store's own paths, so its count is what its contents count for.
    ASSERT_EQ(built.stored, built.contents);

    for (bool sameStore : {false, true}) {
      SCOPED_TRACE(sameStore ? "PUT into the same store" : "PUT into a fresh store");
      auto other = fresh();
      state& into = sameStore ? *s : *other;
      SnapshotError error;
      ASSERT_TRUE(loadSnapshot(into, first, &error)) << error.text;
      EXPECT_EQ(snapshotText(into), first);
      const ByteCounts loaded = byteCounts(into);
      EXPECT_EQ(loaded.stored, built.stored);
      EXPECT_EQ(loaded.contents, built.contents);
    }
    if (::testing::Test::HasFailure()) break;  // one store's report is enough
  }
}

// Hand-made cases the generator reaches only by luck: the two from the field, a name of
// nothing but bytes that are not UTF-8 beside its U+FFFD look-alike, a profile whose "name" a
// merge replaced, and the counter at the top of its range.
TEST(SnapshotProperty, KnownStoresAreFixedPoints) {
  struct Case {
    const char* what;
    std::string snapshot;
  };
  const Case cases[] = {
      {"raw U+2028 in a value", "{\"profiles\":{\"web\":{\"cert\":\"\xe2\x80\xa8\"}}}"},
      {"escaped NUL in a name", R"({"profiles":{"p\u0000":{}}})"},
      {"a raw name beside its look-alike",
       R"({"rawProfiles":[{"nameBase64":"/w==","profile":{"a":1}},{"nameBase64":"/g==","profile":{}}],)"
       R"("profiles":{"\ufffd":{}},"uploads":[{"name":"\ufffd","nameBase64":"/w==","base64":""},)"
       R"({"name":"\ufffd","base64":"AA=="}]})"},
      {"a merged name", R"({"profiles":{"p":{"name":[7]}}})"},
      {"the counter at its top",
       R"({"txnCounter":18446744073709551615,"transactions":["txn-18446744073709551615"]})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto s = fresh();
    SnapshotError error;
    ASSERT_TRUE(loadSnapshot(*s, k.snapshot, &error)) << error.text;
    const std::string first = snapshotText(*s);
    const ByteCounts built = byteCounts(*s);
    EXPECT_EQ(built.stored, built.contents);
    auto other = fresh();
    ASSERT_TRUE(loadSnapshot(*other, first, &error)) << error.text << "\n" << first;
    EXPECT_EQ(snapshotText(*other), first);
    EXPECT_EQ(byteCounts(*other).stored, built.stored);
  }
}

// The store's JSON form against the store itself: a store holding one of everything (an
// upload and a profile under a name that is not UTF-8 beside ones that are, a certificate, a
// key, a transaction left open beside a committed one, and a count above what the contents
// count for) is written, loaded into a fresh store and written again to the same text and the
// same count. Every member the writer emits is one the reader takes and carries something:
// loading the text without it gives another store, or is refused. A stored field that the writer
// and reader do not both know fails here.
TEST(SnapshotShape, OneOfEverythingRoundTripsThroughEveryMember) {
  auto built = fresh();
  const struct {
    HandlerFn handler;
    http::Request request;
  } steps[] = {
      {handleUpload, makeRequest("POST", "/mgmt/shared/file-transfer/uploads/a.pem", "bytes")},
      {handleUpload, makeRequest("POST", "/mgmt/shared/file-transfer/uploads/%FF", "raw")},
      {handleInstallCert,
       makeRequest("POST", "/mgmt/tm/sys/crypto/cert", R"({"name":"c","from-local-file":"x"})")},
      {handleInstallKey, makeRequest("POST", "/mgmt/tm/sys/crypto/key", R"({"name":"k"})")},
      {handleProfile, makeRequest("PUT", "/mgmt/tm/ltm/profile/client-ssl/p", R"({"cert":"c"})")},
      {handleProfile, makeRequest("PATCH", "/mgmt/tm/ltm/profile/client-ssl/%FE", R"({"a":1})")},
      {handleCreateTxn, makeRequest("POST", "/mgmt/tm/transaction")},
      {handleCreateTxn, makeRequest("POST", "/mgmt/tm/transaction")},
      {handleCommitTxn, makeRequest("POST", "/mgmt/tm/transaction/txn-1")},
  };
  for (const auto& step : steps) {
    http::Reply reply;
    call(step.handler, *built, reply, step.request);
    ASSERT_EQ(reply.status(), 200) << step.request.method << " " << step.request.target;
  }
  // A count above the contents' is kept by a load: raised here, so that it shows as a member.
  json::ReadResult doc = json::readObject(snapshotText(*built));
  ASSERT_EQ(doc.kind, json::ReadResult::Kind::Object);
  const std::size_t raised = byteCounts(*built).stored + 100;
  doc.object.insert_or_assign("storedBytes", json::Value(static_cast<std::uint64_t>(raised)));
  auto s = fresh();
  SnapshotError error;
  ASSERT_TRUE(loadSnapshot(*s, json::toJSON(json::Value(doc.object)), &error)) << error.text;
  const std::string first = snapshotText(*s);
  ASSERT_EQ(byteCounts(*s).stored, raised) << first;

  doc = json::readObject(first);
  ASSERT_EQ(doc.kind, json::ReadResult::Kind::Object);
  std::vector<std::string> written;
  for (const auto& [member, value] : doc.object) written.push_back(member);
  std::vector<std::string> known = snapshotMembers();
  std::sort(known.begin(), known.end());
  EXPECT_EQ(written, known) << first;

  auto other = fresh();
  ASSERT_TRUE(loadSnapshot(*other, first, &error)) << error.text;
  EXPECT_EQ(snapshotText(*other), first);
  // Every collection, whatever the snapshot's members are: a collection the store gains and
  // the snapshot's table forgets comes back empty here.
  EXPECT_TRUE(other->held() == built->held()) << first;
  EXPECT_EQ(byteCounts(*other).stored, byteCounts(*s).stored);
  EXPECT_EQ(byteCounts(*other).contents, byteCounts(*s).contents);

  for (const std::string& member : written) {
    SCOPED_TRACE(member);
    json::Object without = doc.object;
    without.erase(member);
    auto less = fresh();
    // Refused (the open transaction is past a counter of 0) or loaded as another store.
    if (loadSnapshot(*less, json::toJSON(json::Value(without)), &error)) {
      EXPECT_NE(snapshotText(*less), first) << "the reader ignores it, or the store lacks it";
    }
  }
  EXPECT_FALSE(loadSnapshot(*other, R"({"certs":{},"certz":{}})", &error));
  EXPECT_EQ(error.text, R"(unknown member "certz")");
  EXPECT_EQ(snapshotText(*other), first);
}

// Past 2^53 the counter is still exact: the next id is the counter plus one, and the store's
// snapshot of it loads. At 2^64-1 no id is left: a create is refused and takes none.
TEST(SnapshotCounter, IsExactToTheTopOfItsRangeAndNeverWraps) {
  struct Case {
    const char* counter;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"9007199254740992", 200, "{\"state\":\"STARTED\",\"transId\":\"txn-9007199254740993\"}\n"},
      {"18446744073709551614", 200,
       "{\"state\":\"STARTED\",\"transId\":\"txn-18446744073709551615\"}\n"},
      {"18446744073709551615", 507, "insufficient storage\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.counter);
    auto s = fresh();
    SnapshotError error;
    ASSERT_TRUE(loadSnapshot(*s, std::string("{\"txnCounter\":") + k.counter + "}", &error))
        << error.text;
    http::Reply reply;
    call(handleCreateTxn, *s, reply, makeRequest("POST", "/mgmt/tm/transaction"));
    EXPECT_EQ(reply.status(), k.status);
    EXPECT_EQ(reply.body(), k.body);
    const std::string text = snapshotText(*s);
    auto other = fresh();
    ASSERT_TRUE(loadSnapshot(*other, text, &error)) << error.text << "\n" << text;
    EXPECT_EQ(snapshotText(*other), text);
    // Refused, the counter stays where it was; else it is the id's number.
    const std::string counter =
        k.status == 200 ? std::to_string(std::stoull(k.counter) + 1) : std::string(k.counter);
    EXPECT_NE(text.find("\"txnCounter\":" + counter + ","), std::string::npos) << text;
  }
}

}  // namespace
