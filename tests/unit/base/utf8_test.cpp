#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Utf8, TrimUnicodeSpaceKeepsInvalidBytes) {
  EXPECT_EQ(trimUnicodeSpace("\u3000 a b\t\u2028"), "a b");
  EXPECT_EQ(trimUnicodeSpace("\xff "), "\xff");
}

}  // namespace
}  // namespace velmora
