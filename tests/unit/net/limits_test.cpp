/*
 * Raises the test process's own soft descriptor limit to its hard limit and checks the outcome
 * with getrlimit; the change lasts for the rest of the process.
 */
#include "net/limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace velmora::net::test {
namespace {

TEST(DescriptorLimit, RaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(raiseDescriptorLimit());
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_max, before.rlim_max) << "the hard limit stays";
  // With an unlimited hard limit, the soft one need only not drop.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
  EXPECT_EQ(descriptorLimit(), after.rlim_cur);
  // A second call has nothing left to do.
  EXPECT_FALSE(raiseDescriptorLimit());
}

}  // namespace
}  // namespace velmora::net::test
