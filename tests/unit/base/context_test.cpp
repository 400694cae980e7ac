#include "base/context.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace velmora {
namespace {

TEST(Ctx, CancelRunsTheHooksAliveAtThatMoment) {
  const Ctx ctx = Ctx::cancellable();
  const Ctx copy = ctx;  // copies share the cancellation
  int kept = 0;
  int dropped = 0;
  const auto keep = copy.onCancel([&] { ++kept; });
  { const auto drop = ctx.onCancel([&] { ++dropped; }); }
  EXPECT_EQ(kept, 0);
  ctx.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_TRUE(copy.check().is(ErrCanceled));

  // Contexts that cannot be cancelled take a hook and never run it.
  int never = 0;
  const Ctx timed = Ctx::withTimeout(std::chrono::hours(1));
  const auto hook = timed.onCancel([&] { ++never; });
  timed.cancel();
  EXPECT_EQ(never, 0);
  EXPECT_FALSE(timed.check());
}

}  // namespace
}  // namespace velmora
