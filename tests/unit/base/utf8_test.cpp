/*
 * Checks Unicode trimming and two code point classifiers. The classifier table holds values on
 * both sides of range edges, so a bound that is off by one shows up as a failing row.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Utf8, TrimUnicodeSpaceKeepsInvalidBytes) {
  // Trimming works on whole code points: the three-byte U+3000 and U+2028 go, the inner space
  // stays.
  EXPECT_EQ(trimUnicodeSpace("\u3000 a b\t\u2028"), "a b");
  EXPECT_EQ(trimUnicodeSpace("\xff "), "\xff");
}

TEST(Utf8, ControlFormatAndBidiSets) {
  struct Case {
    char32_t cp;
    bool controlOrFormat;
    bool bidi;
  };
  // For example, U+202E is in both sets while its neighbour U+202F is in neither.
  const Case cases[] = {
      {0x00, true, false},     {0x1F, true, false},     {0x20, false, false},
      {0x7E, false, false},    {0x7F, true, false},     {0x9F, true, false},
      {0xA0, false, false},    {0xAD, true, false},     {0x061C, true, true},
      {0x200A, false, false},  {0x200B, true, false},   {0x200D, true, false},
      {0x200E, true, true},    {0x200F, true, true},    {0x2010, false, false},
      {0x2029, false, false},  {0x202A, true, true},    {0x202E, true, true},
      {0x202F, false, false},  {0x2065, false, false},  {0x2066, true, true},
      {0x2069, true, true},    {0x206A, true, false},   {0x206F, true, false},
      {0x2070, false, false},  {0xFEFF, true, false},   {0xFFFA, true, false},
      {0xFFFC, false, false},  {0x1343F, true, false},  {0x13440, false, false},
      {0xE0000, false, false}, {0xE0001, true, false},  {0xE007F, true, false},
      {0xE0080, false, false}, {0x10FFFF, false, false}, {U'\u4e2d', false, false},
  };
  for (const auto& c : cases) {
    // The cast makes the code point print as a hex number, since C++20 streams do not accept
    // char32_t.
    EXPECT_EQ(isControlOrFormat(c.cp), c.controlOrFormat) << std::hex << static_cast<std::uint32_t>(c.cp);
    EXPECT_EQ(isBidiControl(c.cp), c.bidi) << std::hex << static_cast<std::uint32_t>(c.cp);
  }
}

}  // namespace
}  // namespace velmora
