// Many threads on one state at once, as the two listeners and HTTP/2 streams produce them: ids
// without gaps or repeats, one winner per commit, upload blocks that never interleave, profile
// reads that never see half a merge. Built with ThreadSanitizer these also check the locking.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "json/reader.h"
#include "mock/handlers.h"
#include "mock/state.h"
#include "request_helper.h"

using namespace tarnwick;

namespace {

using handler_tests::call;
using handler_tests::kToken;
using handler_tests::makeRequest;

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns a
// value. For any other kind of body the failure is recorded and r.object is still returned.
json::Object replyObject(const http::Reply& reply) {
  json::ReadResult r = json::readObject(reply.body());
  EXPECT_EQ(r.kind, json::ReadResult::Kind::Object) << reply.body();
  return r.object;
}

// A member that is absent or not a string yields a marker text with its name, so the comparison
// fails readably instead of dereferencing null.
std::string stringMember(const json::Object& o, const std::string& name) {
  auto it = o.find(name);
  const std::string* v = it == o.end() ? nullptr : it->second.asString();
  return v ? *v : "<missing " + name + ">";
}

// Runs body(i) for i in [0, n) on n threads released together, so that they really overlap.
template <typename F>
void runTogether(int n, F body) {
  // The count must equal the number of threads: arrive_and_wait lets nobody go until the n-th
  // thread has arrived, so no body starts before the last thread exists.
  std::latch start(n);
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&start, &body, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  // start and body are captured by reference, so the threads must end before this returns. Joining
  // also makes what they wrote visible to the caller without a lock.
  for (auto& t : threads) t.join();
}

class Concurrency : public ::testing::Test {
 protected:
  // A new state for each test, so transaction ids begin at txn-1.
  std::unique_ptr<state> s = newState(Settings{kToken, "admin", "secret"});
};

TEST_F(Concurrency, CreatesGetEveryIdOnceWithoutGaps) {
  constexpr int kCreates = 200;
  // Every fourth thread is refused (alternately for its token and its method) between the
  // successful ones; a refused create must use up no id.
  constexpr int kThreads = kCreates + kCreates / 3;
  // Sized beforehand so that thread i writes element i alone, which needs no lock.
  std::vector<std::string> ids(kThreads);
  std::vector<int> statuses(kThreads);
  runTogether(kThreads, [&](int i) {
    // Of the 266 threads, the 66 with i % 4 == 3 are refused: 33 for a bad token (3, 11, 19 and so
    // on) and 33 for GET (7, 15, 23 and so on). The other 200 must succeed.
    http::Request r = i % 4 != 3   ? makeRequest("POST", "/mgmt/tm/transaction")
                      : i % 8 == 3 ? makeRequest("POST", "/mgmt/tm/transaction", "", "bad")
                                   : makeRequest("GET", "/mgmt/tm/transaction");
    http::Reply reply;
    call(handleCreateTxn, *s, reply, r);
    statuses[i] = reply.status();
    if (reply.status() == 200) {
      json::Object o = replyObject(reply);
      EXPECT_EQ(stringMember(o, "state"), "STARTED");
      ids[i] = stringMember(o, "transId");
    }
  });

  std::multiset<std::string> got;
  for (int i = 0; i < kThreads; ++i) {
    if (i % 4 != 3) {
      EXPECT_EQ(statuses[i], 200) << "thread " << i;
      got.insert(ids[i]);
    } else {
      EXPECT_EQ(statuses[i], i % 8 == 3 ? 401 : 405) << "thread " << i;
    }
  }
  // Which thread gets which id is left to chance, so the two sides are compared as sorted
  // collections; a repeated id would stand where another is missing.
  std::multiset<std::string> want;
  for (int n = 1; n <= kCreates; ++n) want.insert("txn-" + std::to_string(n));
  ASSERT_EQ(static_cast<int>(kThreads - kThreads / 4), kCreates) << "test arithmetic";
  EXPECT_EQ(got, want);
  std::shared_lock lock(s->mu);
  EXPECT_EQ(s->held().transactions.size(), static_cast<std::size_t>(kCreates));
  for (const auto& id : want) EXPECT_EQ(s->held().transactions.count(id), 1u) << id;
  EXPECT_EQ(s->txnCounter.load(), static_cast<std::uint64_t>(kCreates));
}

TEST_F(Concurrency, OneCommitOfAnIdWins) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 16;
  const char* methods[] = {"PATCH", "POST", "GET", "DELETE"};
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    http::Reply created;
    call(handleCreateTxn, *s, created, makeRequest("POST", "/mgmt/tm/transaction"));
    const std::string id = stringMember(replyObject(created), "transId");
    // With one create per round this also shows that the losing commits of the round before used
    // up no id.
    ASSERT_EQ(id, "txn-" + std::to_string(round));

    std::vector<http::Reply> replies(kThreads);
    runTogether(kThreads, [&](int i) {
      // Four threads compete with each method, and any of them may be the one that commits.
      call(handleCommitTxn, *s, replies[i],
           makeRequest(methods[i % 4], "/mgmt/tm/transaction/" + id));
    });
    int completed = 0;
    for (const auto& reply : replies) {
      if (reply.status() == 200) {
        ++completed;
        json::Object o = replyObject(reply);
        EXPECT_EQ(stringMember(o, "state"), "COMPLETED");
        EXPECT_EQ(stringMember(o, "transId"), id);
      } else {
        EXPECT_EQ(reply.status(), 404);
        EXPECT_EQ(reply.body(), "transaction not found\n");
      }
    }
    // Commit must find and remove the id in one step under the lock. If lookup and removal were
    // separate, two threads could both see the id and both answer 200.
    EXPECT_EQ(completed, 1);
  }
  std::shared_lock lock(s->mu);
  EXPECT_TRUE(s->held().transactions.empty());
}

TEST_F(Concurrency, UploadsToOneNameAppendWholeBlocks) {
  constexpr int kThreads = 48;
  // Each block is one repeated byte, distinct per thread, with lengths that differ, so that a
  // block split by another shows as two runs of its byte.
  const auto blockByte = [](int i) { return static_cast<char>(0x30 + i); };
  const auto blockSize = [](int i) { return static_cast<std::size_t>(3000 + 97 * i); };
  std::vector<int> statuses(kThreads);
  runTogether(kThreads, [&](int i) {
    http::Reply reply;
    call(handleUpload, *s, reply,
         makeRequest(i % 2 ? "POST" : "PUT", "/mgmt/shared/file-transfer/uploads/f.pem",
                     std::string(blockSize(i), blockByte(i))));
    statuses[i] = reply.status();
  });
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(statuses[i], 200) << "thread " << i;

  std::string bytes;
  {
    std::shared_lock lock(s->mu);
    ASSERT_EQ(s->held().uploads.size(), 1u);
    bytes = s->held().uploads.at("f.pem");
  }
  std::size_t total = 0;
  for (int i = 0; i < kThreads; ++i) total += blockSize(i);
  EXPECT_EQ(bytes.size(), total);

  std::map<char, int> seen;
  for (std::size_t pos = 0; pos < bytes.size();) {
    char b = bytes[pos];
    // A run ends at the next different byte; the last run has none, so npos is turned into the end
    // of the string.
    std::size_t end = bytes.find_first_not_of(b, pos);
    if (end == std::string::npos) end = bytes.size();
    int i = static_cast<unsigned char>(b) - 0x30;
    // Checked before i goes to blockSize, and fatal, since an unknown byte has no wanted length to
    // compare with.
    ASSERT_TRUE(i >= 0 && i < kThreads) << "foreign byte at " << pos;
    EXPECT_EQ(end - pos, blockSize(i)) << "block " << i << " at " << pos << " not whole";
    ++seen[b];
    pos = end;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [b, n] : seen) EXPECT_EQ(n, 1) << "block " << (b - 0x30) << " split or repeated";
}

TEST_F(Concurrency, ProfileReadsSeeEachMergeWholly) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 200;
  const std::vector<std::string> members = {"cert", "chain", "key", "m1", "m2", "m3"};
  const std::string path = "/mgmt/tm/ltm/profile/client-ssl/p";
  const auto patch = [&](int round) {
    std::string body = "{";
    for (const auto& m : members) {
      // The size is 1 while only the brace is there, so no comma comes before the first member;
      // patch(7) begins {"cert":7,"chain":7.
      if (body.size() > 1) body += ",";
      body += "\"" + m + "\":" + std::to_string(round);
    }
    return body + "}";
  };
  // Every member equal, and the value they share, or -1 for a mix.
  const auto commonRound = [&](const json::Object& o) {
    // -2 means that no member has been seen yet; rounds are 0 or more, so neither it nor -1 can be
    // a real one.
    double first = -2;
    for (const auto& m : members) {
      auto it = o.find(m);
      if (it == o.end() || !it->second.asNumber()) return -1.0;
      double v = *it->second.asNumber();
      if (first == -2) first = v;
      if (v != first) return -1.0;
    }
    return first;
  };
  {
    http::Reply reply;
    // Stored before the threads start, because a GET of an unknown name answers with a default
    // that lacks these numbers and would count as a mixed read.
    call(handleProfile, *s, reply, makeRequest("PUT", path, patch(0)));
    ASSERT_EQ(reply.status(), 200) << reply.body();
  }

  std::atomic<int> mixedReads{0}, mixedUpdates{0}, reads{0};
  runTogether(kWriters + kReaders, [&](int t) {
    if (t < kWriters) {
      for (int k = 1; k <= kRounds; ++k) {
        // Unique over the writers: writer 0 uses 1 to 200, writer 3 uses 300001 to 300200. A reply
        // that shows another writer's round is therefore caught.
        int round = t * 100000 + k;
        http::Reply reply;
        call(handleProfile, *s, reply, makeRequest(k % 2 ? "PATCH" : "PUT", path, patch(round)));
        // Each update's reply shows the profile right after that update: its own round.
        if (reply.status() != 200 || commonRound(replyObject(reply)) != round) ++mixedUpdates;
      }
    } else {
      for (int k = 0; k < kRounds; ++k) {
        http::Reply reply;
        call(handleProfile, *s, reply, makeRequest("GET", path));
        ++reads;
        // A reader cannot know which round it will meet, so it accepts any that all six members
        // share.
        if (reply.status() != 200 || commonRound(replyObject(reply)) < 0) ++mixedReads;
      }
    }
  });
  EXPECT_EQ(mixedUpdates.load(), 0);
  EXPECT_EQ(mixedReads.load(), 0) << "of " << reads.load() << " reads";
  std::shared_lock lock(s->mu);
  ASSERT_EQ(s->held().profiles.size(), 1u);
  // Above 0 because the updates after the first PUT carry rounds from 1 up and set all six
  // members.
  EXPECT_GT(commonRound(s->held().profiles.at("p")), 0);
}

TEST_F(Concurrency, ConcurrentInstallsOfOneNameEachEchoTheirOwnObject) {
  constexpr int kThreads = 32;
  std::vector<http::Reply> replies(kThreads);
  runTogether(kThreads, [&](int i) {
    std::string v = std::to_string(i);
    call(handleInstallCert, *s, replies[i],
         makeRequest("POST", "/mgmt/tm/sys/crypto/cert",
                     R"({"name":"shared","v":")" + v + R"(","w":")" + v + "\"}"));
  });
  for (int i = 0; i < kThreads; ++i) {
    std::string v = std::to_string(i);
    EXPECT_EQ(replies[i].body(), R"({"name":"shared","v":")" + v + R"(","w":")" + v + "\"}\n");
  }
  std::shared_lock lock(s->mu);
  ASSERT_EQ(s->held().certs.size(), 1u);
  // Which thread installs last varies from run to run, so v is compared with w and not with a
  // fixed number.
  const json::Object& stored = s->held().certs.at("shared");
  EXPECT_EQ(stringMember(stored, "v"), stringMember(stored, "w")) << "one object, never a mix";
}

TEST_F(Concurrency, MixedTrafficKeepsTheStoreConsistent) {
  // Every handler at once on overlapping names; afterwards the store must hold exactly what
  // the successful requests imply.
  constexpr int kThreads = 24;
  constexpr int kRounds = 40;
  // One count per upload name; threads with the same t % 3 share a name, eight threads to each.
  std::atomic<int> uploadsOK[3] = {0, 0, 0};
  std::atomic<int> createsOK{0}, commitsOK{0};
  runTogether(kThreads, [&](int t) {
    for (int k = 0; k < kRounds; ++k) {
      http::Reply reply;
      std::string n = std::to_string(t % 3);
      // Shifted by the thread number, so that different kinds run beside each other: thread 5 in
      // round 3 gives 8 % 7 = 1, a cert install.
      int kind = (t + k) % 7;
      switch (kind) {
        case 0:
          call(handleUpload, *s, reply,
               makeRequest("POST", "/mgmt/shared/file-transfer/uploads/u" + n, "ab"));
          if (reply.status() == 200) ++uploadsOK[t % 3];
          break;
        case 1:
          call(handleInstallCert, *s, reply,
               makeRequest("POST", "/mgmt/tm/sys/crypto/cert", R"({"name":"c)" + n + "\"}"));
          break;
        case 2:
          call(handleDeleteCert, *s, reply,
               makeRequest("DELETE", "/mgmt/tm/sys/crypto/cert/c" + n));
          break;
        case 3:
          call(handleInstallKey, *s, reply,
               makeRequest("POST", "/mgmt/tm/sys/crypto/key", R"({"name":"k)" + n + "\"}"));
          break;
        case 4:
          call(handleCreateTxn, *s, reply, makeRequest("POST", "/mgmt/tm/transaction"));
          if (reply.status() == 200) ++createsOK;
          break;
        case 5:
          // Ids begin at 1, so txn-0 does not exist and k = 0 gives 404 here whatever the order of
          // the threads.
          call(handleCommitTxn, *s, reply,
               makeRequest("PATCH", "/mgmt/tm/transaction/txn-" + std::to_string(k)));
          if (reply.status() == 200) ++commitsOK;
          break;
        default:
          call(handleProfile, *s, reply,
               makeRequest(k % 2 ? "GET" : "PATCH", "/mgmt/tm/ltm/profile/client-ssl/p" + n,
                           R"({"x":1})"));
          break;
      }
      // Only a commit may miss (its id may not be created yet, or already committed).
      EXPECT_TRUE(reply.status() == 200 || (kind == 5 && reply.status() == 404))
          << kind << ": " << reply.status() << " " << reply.body();
    }
  });
  // Fails if a handler left the lock held. Up to the unlock below there are only EXPECTs, since a
  // fatal assertion would return with the mutex locked.
  ASSERT_TRUE(s->mu.try_lock());
  for (int n = 0; n < 3; ++n) {
    std::string want;
    for (int i = 0; i < uploadsOK[n]; ++i) want += "ab";
    auto it = s->held().uploads.find("u" + std::to_string(n));
    EXPECT_EQ(it == s->held().uploads.end() ? "" : it->second, want) << "u" << n;
  }
  EXPECT_EQ(s->txnCounter.load(), static_cast<std::uint64_t>(createsOK.load()));
  // A successful create adds one open transaction and a successful commit removes one.
  EXPECT_EQ(s->held().transactions.size(), static_cast<std::size_t>(createsOK - commitsOK));
  for (const auto& [id, list] : s->held().transactions) EXPECT_TRUE(list.empty()) << id;
  s->mu.unlock();
}

}  // namespace
