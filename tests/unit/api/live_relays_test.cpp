/*
 * Checks the registry of running relays: closing by user or all at once, and waiting until none is
 * left. Closing runs a relay's callback but does not remove its entry; that happens when its
 * Registration is reset or destroyed.
 */
#include "api/live_relays.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::api {
namespace {

using namespace std::chrono_literals;

TEST(LiveRelays, ClosesOneUsersRelaysOrAllAndForgetsEndedOnes) {
  LiveRelays live;
  int closedA = 0;
  int closedB = 0;
  auto a1 = live.add("u_a", [&] { ++closedA; });
  auto a2 = live.add("u_a", [&] { ++closedA; });
  auto b = live.add("u_b", [&] { ++closedB; });
  EXPECT_EQ(live.size(), 3u);

  live.closeUser("u_a");
  EXPECT_EQ(closedA, 2);
  EXPECT_EQ(closedB, 0);
  live.closeUser("u_unknown");

  a1.reset();
  a1.reset();  // a second reset does nothing
  {
    // The moved-to Registration now owns the entry and drops it at the end of this block. With a1
    // gone too, 3 entries become 1.
    LiveRelays::Registration moved = std::move(a2);
  }
  EXPECT_EQ(live.size(), 1u);

  live.closeAll();
  EXPECT_EQ(closedB, 1);
  // A relay that begins after closeAll is closed at once.
  int late = 0;
  auto c = live.add("u_c", [&] { ++late; });
  EXPECT_EQ(late, 1);
  b.reset();
  c.reset();
  EXPECT_EQ(live.size(), 0u);
  EXPECT_TRUE(live.waitIdle(std::chrono::steady_clock::now()));
}

TEST(LiveRelays, WaitIdleReturnsWhenTheLastRelayEndsOrAtTheDeadline) {
  LiveRelays live;
  auto r = live.add("u", [] {});
  EXPECT_FALSE(live.waitIdle(std::chrono::steady_clock::now() + 10ms));
  // The reset comes from another thread, so waitIdle must be woken while it blocks.
  std::thread ender([&] {
    std::this_thread::sleep_for(20ms);
    r.reset();
  });
  EXPECT_TRUE(live.waitIdle(std::chrono::steady_clock::now() + 60s));
  ender.join();
}

}  // namespace
}  // namespace velmora::api
