// Where the pool serves a new connection: on the thread that accepted it, unless that thread
// already holds far more connections than the least loaded one; and what it counts of its
// connections.
#include "http/pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace tarnwick::http {
namespace {

// Makes `n` connections' worth of counts on thread `i` (as its sessions would), kept until
// the returned holder goes.
std::shared_ptr<std::vector<ConnectionToken>> holdOn(ThreadPool& pool, std::size_t i, int n) {
  auto held = std::make_shared<std::vector<ConnectionToken>>();
  for (int k = 0; k < n; ++k) held->push_back(pool.countConnection(i));
  return held;
}

TEST(PoolPlacement, MovesConnectionsOnlyOffAThreadThatHoldsFarMore) {
  ThreadPool pool(4);
  pool.start();
  // A few apart, as short connections leave them: each stays where it was accepted.
  auto a = holdOn(pool, 0, 5);
  auto b = holdOn(pool, 1, 3);
  auto c = holdOn(pool, 2, 4);
  auto d = holdOn(pool, 3, 4);
  EXPECT_EQ(pool.placeConnection(0), 0u);
  EXPECT_EQ(pool.placeConnection(1), 1u);
  // Many, a quarter apart: still left alone; more than that: moved to the least loaded.
  a = holdOn(pool, 0, 50);
  b = holdOn(pool, 1, 40);
  c = holdOn(pool, 2, 45);
  d = holdOn(pool, 3, 45);
  EXPECT_EQ(pool.placeConnection(0), 0u);
  auto more = holdOn(pool, 0, 1);
  EXPECT_EQ(pool.placeConnection(0), 1u);
  pool.release(1);
  more.reset();

  // A thread that woke first took all of a burst of keep-alive clients: the next ones go to
  // the idle threads, each counted at once, so that a burst spreads instead of all going to
  // the one idle thread.
  b.reset();
  c.reset();
  d.reset();
  a = holdOn(pool, 0, 12);
  std::vector<int> placed(4, 0);
  for (int k = 0; k < 9; ++k) ++placed[pool.placeConnection(0)];
  EXPECT_EQ(placed[0], 0);
  EXPECT_EQ(placed[1], 3);
  EXPECT_EQ(placed[2], 3);
  EXPECT_EQ(placed[3], 3);
  for (std::size_t i = 1; i < 4; ++i) {
    for (int k = 0; k < 3; ++k) pool.release(i);
  }
}

TEST(PoolCounts, TokensAndRequestsCountWhileTheyLiveAndWhenMoved) {
  ThreadPool pool(2);
  {
    ConnectionToken t = pool.countConnection(1);
    EXPECT_EQ(pool.liveConnections(), 1);
    ConnectionToken moved = std::move(t);
    EXPECT_EQ(pool.liveConnections(), 1);
    ConnectionToken::Request r = moved.beginRequest();
    EXPECT_EQ(pool.requestsInFlight(), 1);
    ConnectionToken::Request r2 = std::move(r);
    EXPECT_EQ(pool.requestsInFlight(), 1);
    r2.reset();
    EXPECT_EQ(pool.requestsInFlight(), 0);
    EXPECT_FALSE(moved.stopping());
    pool.beginStop();
    EXPECT_TRUE(moved.stopping());
  }
  EXPECT_EQ(pool.liveConnections(), 0);
  // A token made outside a pool counts nothing and is never stopping.
  ConnectionToken none;
  EXPECT_FALSE(none.stopping());
  ConnectionToken::Request nothing = none.beginRequest();
}

// The budget for HTTP/2 header lists is the pool's: its connections take from one sum that
// never passes kMaxHeldHeaderBytes, in pieces, so that the sum is at least what they hold and
// at most a piece more per connection; a refused take takes nothing; and what a connection
// still has moves with its token and goes back when the token goes or its allowance has grown
// past a piece.
TEST(PoolCounts, HeaderListsOfAllConnectionsShareOneBudget) {
  constexpr std::size_t kAll = ThreadPool::kMaxHeldHeaderBytes;
  constexpr std::size_t kPiece = ConnectionToken::kHeaderPiece;
  ThreadPool pool(2);
  ConnectionToken a = pool.countConnection(0);
  {
    ConnectionToken b = pool.countConnection(1);
    EXPECT_TRUE(a.holdHeaderBytes(kAll / 2));
    EXPECT_GE(pool.heldHeaderBytes(), kAll / 2);
    EXPECT_LE(pool.heldHeaderBytes(), kAll / 2 + kPiece);
    // All but a's allowance is left, and that is what b may take.
    const std::size_t left = kAll - pool.heldHeaderBytes();
    EXPECT_FALSE(b.holdHeaderBytes(left + 1));
    EXPECT_TRUE(b.holdHeaderBytes(left));
    EXPECT_EQ(pool.heldHeaderBytes(), kAll);
    EXPECT_FALSE(b.holdHeaderBytes(1));
    // a spends its allowance before it needs the pool.
    const std::size_t allowance = kAll - left - kAll / 2;
    EXPECT_TRUE(a.holdHeaderBytes(allowance));
    EXPECT_FALSE(a.holdHeaderBytes(1));
    EXPECT_EQ(pool.heldHeaderBytes(), kAll);
    // What b gives back stays its own until it passes a piece.
    b.releaseHeaderBytes(10);
    EXPECT_FALSE(a.holdHeaderBytes(10));
    EXPECT_TRUE(b.holdHeaderBytes(10));
    b.releaseHeaderBytes(kPiece + 1);
    EXPECT_EQ(pool.heldHeaderBytes(), kAll - kPiece - 1);
    EXPECT_TRUE(a.holdHeaderBytes(kPiece + 1));
    ConnectionToken moved = std::move(b);
    ConnectionToken assigned = pool.countConnection(1);
    assigned = std::move(moved);
    EXPECT_EQ(pool.heldHeaderBytes(), kAll);
  }
  // a holds all it took: its first take, its allowance spent, and the piece and a byte.
  EXPECT_EQ(pool.heldHeaderBytes(), kAll / 2 + kPiece / 2 + kPiece + 1);
  a.releaseHeaderBytes(kAll);  // more than it holds: only what it holds goes back
  EXPECT_EQ(pool.heldHeaderBytes(), 0u);

  // An idle connection gives back what it took beyond what it holds.
  EXPECT_TRUE(a.holdHeaderBytes(100));
  EXPECT_GT(pool.heldHeaderBytes(), 100u);
  a.releaseHeaderAllowance();
  EXPECT_EQ(pool.heldHeaderBytes(), 100u);
  a.releaseHeaderBytes(100);
  a.releaseHeaderAllowance();
  EXPECT_EQ(pool.heldHeaderBytes(), 0u);

  // Many connections at once, each taking until refused: together they take all of it but
  // their allowances, and never more.
  constexpr std::size_t kTake = kAll / 256 + 1;
  std::vector<ConnectionToken> tokens;
  for (int i = 0; i < 8; ++i) tokens.push_back(pool.countConnection(i % 2));
  std::vector<std::size_t> taken(tokens.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    threads.emplace_back([&, i] {
      while (tokens[i].holdHeaderBytes(kTake)) taken[i] += kTake;
    });
  }
  for (auto& t : threads) t.join();
  std::size_t sum = 0;
  for (std::size_t n : taken) sum += n;
  EXPECT_LE(sum, pool.heldHeaderBytes());
  EXPECT_LE(pool.heldHeaderBytes(), sum + tokens.size() * kPiece);
  EXPECT_LE(pool.heldHeaderBytes(), kAll);
  EXPECT_GT(sum, kAll - kTake - tokens.size() * kPiece);
  tokens.clear();
  EXPECT_EQ(pool.heldHeaderBytes(), 0u);

  // A token made outside a pool has no budget to share.
  ConnectionToken none;
  EXPECT_TRUE(none.holdHeaderBytes(2 * kAll));
  none.releaseHeaderBytes(2 * kAll);
}

}  // namespace
}  // namespace tarnwick::http
