#include "base/cpu_budget.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each call reports one more slice of `ran`, with `waited` spent waiting.
CpuBudget::Probe slices(std::chrono::nanoseconds ran, std::chrono::nanoseconds waited) {
  auto total = std::make_shared<CpuBudget::Sample>();
  return [=] {
    total->ran += ran;
    total->waited += waited;
    return *total;
  };
}

// How long one pace() takes on a thread bound to `budget`.
Clock::duration timePace(CpuBudget& budget) {
  Clock::duration took{};
  std::thread t([&] {
    budget.bind();
    const auto t0 = Clock::now();
    CpuBudget::pace();
    took = Clock::now() - t0;
    CpuBudget::unbind();
  });
  t.join();
  return took;
}

TEST(CpuBudget, PausesOnlyAfterContendedSlices) {
  // A quarter of a core: 100 ms run while others waited asks 300 ms of rest.
  CpuBudget contended(0.25, slices(100ms, 50ms));
  EXPECT_GE(timePace(contended), 300ms);
  // A free CPU (a wait under a tenth of the run) costs nothing.
  CpuBudget free(0.25, slices(10s, 5ms));
  EXPECT_LT(timePace(free), 5s);
  // Nor does pace() on a thread bound to no budget.
  const auto t0 = Clock::now();
  CpuBudget::pace();
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(CpuBudget, ReleaseEndsEveryPause) {
  // A thousandth of a core after a 1 s slice: a pause of about 17 minutes.
  CpuBudget budget(0.001, slices(1s, 1s));
  std::thread t([&] {
    budget.bind();
    CpuBudget::pace();
    CpuBudget::unbind();
  });
  std::this_thread::sleep_for(50ms);
  const auto t0 = Clock::now();
  budget.release();
  t.join();
  EXPECT_LT(Clock::now() - t0, 60s);
  // Once released, it never pauses again.
  EXPECT_LT(timePace(budget), 60s);
}

}  // namespace
}  // namespace velmora
