#include "base/fair_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Waiters that queued one after another get the lock in that order; one that
// gives up leaves the line without holding up those behind it.
TEST(FairTimedMutex, HandsTheLockOverInArrivalOrder) {
  FairTimedMutex mu;
  mu.lock();
  std::mutex orderMu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      mu.lock();
      {
        std::lock_guard<std::mutex> g(orderMu);
        order.push_back(i);
      }
      mu.unlock();
    });
    // The next one starts only once this one waits in the line.
    ASSERT_TRUE(test::waitUntil([&] { return mu.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_FALSE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_for(10ms));
  mu.unlock();
  for (auto& t : waiters) {
    t.join();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(FairTimedMutex, AWaiterThatTimesOutLeavesTheLine) {
  FairTimedMutex mu;
  mu.lock();
  std::atomic<bool> gaveUp{false};
  std::thread early([&] { gaveUp = !mu.try_lock_for(50ms); });
  early.join();
  EXPECT_TRUE(gaveUp);
  std::atomic<bool> got{false};
  std::thread late([&] {
    mu.lock();
    got = true;
    mu.unlock();
  });
  mu.unlock();
  late.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace velmora
