/*
 * Pins the exact JSON text that subtitleEventJson produces for a subtitle event, including key
 * order, omitted optional keys and escaping.
 */
#include <gtest/gtest.h>

#include "api/relay.hpp"

namespace velmora::api {
namespace {

using engine::SubtitleEvent;

// The caption carries providerUsage, which must not show up in the output.
TEST(SubtitleEventJson, WritesOnlyPresentOptionalKeysInFieldOrder) {
  SubtitleEvent caption;
  caption.type = "caption";
  caption.sentenceId = "r1";
  caption.text = "hello";
  caption.providerUsage = ProviderUsage{.responseId = "r1", .model = "m", .tokens = {.total = 5}};
  EXPECT_EQ(subtitleEventJson(caption),
            R"({"type":"caption","sentence_id":"r1","text":"hello","is_final":false})");

  SubtitleEvent full = caption;
  full.isFinal = true;
  full.sourceText = "hallo";
  // Zero is a real speaker id: the key is left out only when the value is unset, not when it is 0.
  full.speakerId = 0;
  const std::string session = "s_abc";
  EXPECT_EQ(subtitleEventJson(full, &session),
            R"({"type":"caption","sentence_id":"r1","text":"hello","is_final":true,)"
            R"("source_text":"hallo","speaker_id":0,"session_id":"s_abc"})");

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
