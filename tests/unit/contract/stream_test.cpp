/*
 * Fixes two sides of the stream contract: which start messages count as valid, and the exact JSON
 * text written for a subtitle event. The JSON is compared as a whole string, so key order,
 * escaping and the absence of optional keys are all part of what is checked. A change to any of
 * them breaks these tests even if the JSON still parses to the same values.
 */
#include "api/contract/stream.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::api {
namespace {

TEST(StartConfig, Valid) {
  // Columns are type, source language, target language and model. "auto" is accepted as a source
  // but not as a target, matching is case-sensitive, and "advanced" passes with "auto" but not
  // with "ja" to "en".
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
  // A language may be paired with itself, so one call per code tests it as source and as target.
  for (const char* code : {"zh", "en", "ja", "ko", "ru", "fr", "de", "pt", "es", "it", "id", "vi",
                           "th", "ar", "yue", "hi", "el", "tr"}) {
    EXPECT_TRUE((StartConfig{"start", code, code, "standard"}.valid())) << code;
  }
}

TEST(SubtitleEventJson, WritesOnlyPresentOptionalKeysInFieldOrder) {
  SubtitleEvent caption;
  caption.type = "caption";
  caption.sentenceId = "r1";
  caption.text = "hello";
  // Usage is set here yet missing from the expected text: it must not reach the JSON.
  caption.providerUsage = ProviderUsage{.responseId = "r1", .model = "m", .totalTokens = 5};
  EXPECT_EQ(subtitleEventJson(caption),
            R"({"type":"caption","sentence_id":"r1","text":"hello","is_final":false})");

  SubtitleEvent full = caption;
  full.isFinal = true;
  full.sourceText = "hallo";
  // Speaker 0 is a real value and has to be written. Presence decides whether the key appears, not
  // whether the number is zero.
  full.speakerId = 0;
  const std::string session = "s_abc";
  EXPECT_EQ(subtitleEventJson(full, &session),
            R"({"type":"caption","sentence_id":"r1","text":"hello","is_final":true,)"
            R"("source_text":"hallo","speaker_id":0,"session_id":"s_abc"})");

  // The code comes right after the type, and the sentence id and text are written even when empty.
  SubtitleEvent error;
  error.type = "error";
  error.code = "content_check_blocked";
  EXPECT_EQ(subtitleEventJson(error, &session),
            R"({"type":"error","code":"content_check_blocked","sentence_id":"","text":"",)"
            R"("is_final":false,"session_id":"s_abc"})");
}

TEST(SubtitleEventJson, EscapesMarkupCharacters) {
  SubtitleEvent ev;
  ev.type = "caption";
  ev.sentenceId = "a&b";
  ev.text = "<b>\"x\"</b>";
  ev.sourceText = "1 > 0";
  const std::string session = "<s>";
  EXPECT_EQ(
      subtitleEventJson(ev, &session),
      R"({"type":"caption","sentence_id":"a\u0026b","text":"\u003cb\u003e\"x\"\u003c/b\u003e",)"
      R"("is_final":false,"source_text":"1 \u003e 0","session_id":"\u003cs\u003e"})");
}

}  // namespace
}  // namespace velmora::api
