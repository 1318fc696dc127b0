// Resets and snapshot loads against the real binary while clients create transactions,
// upload and merge profiles over HTTP/1.1 and HTTP/2: no request that began before a reset or
// a load leaves anything after it. What shows it: every open id stays at most the counter (a
// create that took its id from a counter a reset replaced and inserted it afterwards would be
// past it), and the store's own snapshot always loads back, and once the clients are done
// reads back the same.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abuse_helpers.h"
#include "companion/snapshot.h"
#include "json/reader.h"
#include "mock/state.h"

using namespace tarnwick;

namespace e2e::abuse {
namespace {

// Bounds of the race: each client makes at most this many requests, and all stop at the
// deadline, whichever comes first.
constexpr int kRequestsPerClient = 2000;
constexpr double kRaceSeconds = 20.0;

std::string tail(const std::string& log) {
  return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
}

// Empty when every open id of `snapshot` is "txn-N" with N at most "txnCounter"; else why not.
std::string idsWithinCounter(const std::string& snapshot) {
  json::ReadResult doc = json::readObject(snapshot);
  if (doc.kind != json::ReadResult::Kind::Object) return "not an object: " + doc.error;
  auto counter = doc.object.find("txnCounter");
  auto ids = doc.object.find("transactions");
  if (counter == doc.object.end() || ids == doc.object.end() || !ids->second.asArray()) {
    return "no txnCounter or transactions";
  }
  // The counters here stay far below 2^53, so the reader's double is exact.
  const double* n = counter->second.asNumber();
  if (!n) return "txnCounter is no number";
  for (const json::Value& id : *ids->second.asArray()) {
    std::uint64_t k = 0;
    const std::string* text = id.asString();
    if (!text || !parseTxnId(*text, &k)) return "an id that is not txn-N";
    if (static_cast<double>(k) > *n) return *text + " is past the counter";
  }
  return "";
}

TEST(SnapshotRace, ResetsAndLoadsAreAtomicWithRespectToEveryChange) {
  AdminServer s;
  // A snapshot the loader thread puts back again and again: something of every kind, with a
  // counter that a stale create's id from before a reset could exceed.
  const std::string loaded =
      R"({"profiles":{"p":{"cert":"c"}},"transactions":["txn-2"],"txnCounter":2,)"
      R"("uploads":[{"name":"u","base64":"YWJj"}]})";
  ASSERT_EQ(s.admin("PUT", "/admin/state", loaded).status, 200);

  std::atomic<bool> stop{false};
  std::mutex failuresMu;
  std::vector<std::string> failures;
  auto failed = [&](const std::string& what) {
    std::lock_guard lock(failuresMu);
    if (failures.size() < 10) failures.push_back(what);
    stop = true;
  };
  const auto deadline = after(kRaceSeconds);
  auto running = [&](int i) { return i < kRequestsPerClient && !stop && Clock::now() < deadline; };

  std::atomic<int> created{0}, refused{0}, resets{0}, checks{0};
  std::vector<std::thread> threads;
  // Creators, two per protocol, each on one connection kept open.
  for (int t = 0; t < 4; ++t) {
    const Proto proto = t % 2 ? Proto::Http2Tls : Proto::Http11;
    threads.emplace_back([&, proto] {
      Client client;
      for (int i = 0; running(i); ++i) {
        Request r;
        r.method = "POST";
        r.url = urlFor(*s, proto, "/mgmt/tm/transaction");
        r.withToken = true;
        r.proto = proto;
        Response got = client.perform(r);
        if (got.status == 200 && contains(got.body, "\"transId\":\"txn-")) {
          ++created;
        } else if (got.status == 409 &&
                   got.body ==
                       "the store was reset or replaced while the transaction was made; "
                       "nothing was stored\n") {
          ++refused;
        } else {
          failed(protoName(proto) + " create: " + std::to_string(got.status) + " " + got.body +
                 " " + got.error);
        }
      }
    });
  }
  // Uploads and profile merges, one thread per protocol.
  for (Proto proto : {Proto::Http11, Proto::Http2Tls}) {
    threads.emplace_back([&, proto] {
      Client client;
      for (int i = 0; running(i); ++i) {
        Request r;
        r.method = i % 2 ? "PATCH" : "POST";
        r.url = urlFor(
            *s, proto,
            i % 2 ? "/mgmt/tm/ltm/profile/client-ssl/p" : "/mgmt/shared/file-transfer/uploads/u");
        r.body = i % 2 ? R"({"key":")" + std::to_string(i) + "\"}" : std::string("piece");
        r.withToken = true;
        r.proto = proto;
        Response got = client.perform(r);
        // Only an upload can be overtaken: a merge is one section under the lock.
        const bool overtaken =
            got.status == 409 && !(i % 2) &&
            got.body ==
                "the store was reset or replaced while the upload was stored; nothing was stored\n";
        if (got.status != 200 && !overtaken) {
          failed(protoName(proto) + " " + r.method + ": " + std::to_string(got.status) + " " +
                 got.body + " " + got.error);
        }
      }
    });
  }
  // Resets and loads, one after the other.
  threads.emplace_back([&] {
    for (int i = 0; running(i); ++i) {
      Response got =
          i % 2 ? s.admin("PUT", "/admin/state", loaded) : s.admin("POST", "/admin/reset");
      if (got.status != 200) {
        failed("reset or load: " + std::to_string(got.status) + " " + got.body + " " + got.error);
      }
      ++resets;
    }
  });
  // The store as it stands, checked and put back while everything else runs.
  threads.emplace_back([&] {
    for (int i = 0; running(i); ++i) {
      Response got = s.admin("GET", "/admin/state?uploads=bytes");
      if (got.status != 200) {
        failed("GET state: " + std::to_string(got.status) + " " + got.error);
        continue;
      }
      if (std::string why = idsWithinCounter(got.body); !why.empty()) {
        failed("the store's snapshot: " + why + ": " + got.body);
      }
      Response put = s.admin("PUT", "/admin/state", got.body);
      if (put.status != 200) {
        failed("the store's own snapshot is refused: " + put.body + " " + put.error + "\n" +
               got.body);
      }
      ++checks;
    }
  });
  for (auto& t : threads) t.join();
  note("snapshot race: " + std::to_string(created) + " created, " + std::to_string(refused) +
       " refused as stale, " + std::to_string(resets) + " resets and loads, " +
       std::to_string(checks) + " checks");
  for (const std::string& f : failures) ADD_FAILURE() << f << "\nserver log:\n" << tail(s->log());
  ASSERT_TRUE(failures.empty());

  // Quiet now: the snapshot loads back and reads the same, text and count.
  const std::string first = s.admin("GET", "/admin/state?uploads=bytes").body;
  EXPECT_EQ(idsWithinCounter(first), "") << first;
  Response put = s.admin("PUT", "/admin/state", first);
  ASSERT_EQ(put.status, 200) << put.body << put.error << "\n" << tail(s->log());
  EXPECT_EQ(s.admin("GET", "/admin/state?uploads=bytes").body, first);
  // And the next create continues the counter: it opens one more id, not one already open.
  auto openIds = [&] {
    json::ReadResult doc = json::readObject(s.admin("GET", "/admin/state").body);
    const json::Array* ids = doc.object["transactions"].asArray();
    return ids ? ids->size() : 0;
  };
  const std::size_t open = openIds();
  Response next = call(*s, Proto::Http2Tls, "POST", "/mgmt/tm/transaction");
  ASSERT_EQ(next.status, 200) << next.error << "\n" << tail(s->log());
  EXPECT_EQ(openIds(), open + 1);
  const std::string last = s.admin("GET", "/admin/state").body;
  EXPECT_EQ(idsWithinCounter(last), "") << last;
}

}  // namespace
}  // namespace e2e::abuse
