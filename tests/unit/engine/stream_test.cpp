/*
 * Checks which start requests StartConfig::valid() accepts, first with a table of single cases and
 * then by trying each language code on both sides.
 */
#include "engine/stream.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::engine {
namespace {

// Matching is exact, so "EN", "Ja" and "Standard" fail. "auto" is accepted as a source but not as
// a target, and the advanced model takes "auto" to "en" while refusing "ja" to "en".
TEST(StartConfig, Valid) {
  struct Case {
    StartConfig config;
    bool valid;
  } cases[] = {
      {{"start", "auto", "en", "advanced"}, true},
      {{"start", "auto", "en", "standard"}, true},
      {{"start", "ja", "zh", "standard"}, true},
      {{"start", "yue", "tr", "standard"}, true},
      // The same language on both sides is allowed.
      {{"start", "en", "en", "standard"}, true},
      {{"start", "ja", "en", "advanced"}, false},
      {{"start", "auto", "auto", "standard"}, false},
      {{"start", "auto", "", "standard"}, false},
      {{"start", "auto", "nl", "standard"}, false},
      {{"start", "nl", "en", "standard"}, false},
      {{"start", "auto", "EN", "standard"}, false},
      {{"start", "Ja", "en", "standard"}, false},
      {{"start", "auto", "en", "Standard"}, false},
      {{"start", "auto", "en", "ADVANCED"}, false},
      {{"start", "auto", "en", ""}, false},
      {{"Start", "auto", "en", "standard"}, false},
      {{"stop", "auto", "en", "standard"}, false},
      {{"", "auto", "en", "standard"}, false},
  };
  for (const auto& c : cases) {
    const auto& s = c.config;
    EXPECT_EQ(s.valid(), c.valid) << s.type << " " << s.sourceLanguage << "->" << s.targetLanguage
                                  << " " << s.model;
  }
  for (const char* code : {"zh", "en", "ja", "ko", "ru", "fr", "de", "pt", "es", "it", "id", "vi",
                           "th", "ar", "yue", "hi", "el", "tr"}) {
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_TRUE((StartConfig{"start", code, code, "standard"}.valid())) << code;
  }
}

}  // namespace
}  // namespace velmora::engine
