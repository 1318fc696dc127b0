// Where the engine serves a new connection: on the thread that accepted it, unless that thread
// already holds far more connections than the least loaded one.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <vector>

#include "http/server.h"
#include "http/session_common.h"

namespace http {
namespace {

// Makes `n` connections' worth of counts on thread `i` (as its sessions would), kept until
// the returned holder goes.
std::shared_ptr<std::vector<std::unique_ptr<ConnectionCount>>> holdOn(Engine& engine, std::size_t i,
                                                                      int n) {
  auto held = std::make_shared<std::vector<std::unique_ptr<ConnectionCount>>>();
  std::promise<void> done;
  boost::asio::post(engine.context(i), [&] {
    for (int k = 0; k < n; ++k) held->push_back(std::make_unique<ConnectionCount>());
    done.set_value();
  });
  done.get_future().wait();
  return held;
}

TEST(EnginePlacement, MovesConnectionsOnlyOffAThreadThatHoldsFarMore) {
  Engine engine(4);
  engine.start();
  // A few apart, as short connections leave them: each stays where it was accepted.
  auto a = holdOn(engine, 0, 5);
  auto b = holdOn(engine, 1, 3);
  auto c = holdOn(engine, 2, 4);
  auto d = holdOn(engine, 3, 4);
  EXPECT_EQ(engine.placeConnection(0), 0u);
  EXPECT_EQ(engine.placeConnection(1), 1u);
  // Many, a quarter apart: still left alone; more than that: moved to the least loaded.
  a = holdOn(engine, 0, 50);
  b = holdOn(engine, 1, 40);
  c = holdOn(engine, 2, 45);
  d = holdOn(engine, 3, 45);
  EXPECT_EQ(engine.placeConnection(0), 0u);
  auto more = holdOn(engine, 0, 1);
  EXPECT_EQ(engine.placeConnection(0), 1u);
  engine.release(1);
  more.reset();

  // A thread that woke first took all of a burst of keep-alive clients: the next ones go to
  // the idle threads, each counted at once, so that a burst spreads instead of all going to
  // the one idle thread.
  b.reset();
  c.reset();
  d.reset();
  a = holdOn(engine, 0, 12);
  std::vector<int> placed(4, 0);
  for (int k = 0; k < 9; ++k) ++placed[engine.placeConnection(0)];
  EXPECT_EQ(placed[0], 0);
  EXPECT_EQ(placed[1], 3);
  EXPECT_EQ(placed[2], 3);
  EXPECT_EQ(placed[3], 3);
  for (std::size_t i = 1; i < 4; ++i) {
    for (int k = 0; k < 3; ++k) engine.release(i);
  }
}

}  // namespace
}  // namespace http
