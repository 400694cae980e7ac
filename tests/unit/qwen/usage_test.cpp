/*
 * Feeds small JSON documents to the functions that read usage, text and error codes from provider
 * messages, and checks what they return. Token counts come first, because a usage report is valid
 * only if its counts are. The report tests then separate three outcomes: no result for an invalid
 * report, a result without usage, and a result whose split is missing or not trusted. The
 * remaining tests cover the response's text, the filter for logged identifiers and the mapping of
 * provider errors.
 */
#include "engine/qwen/usage.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <string>

namespace velmora::engine::qwen {
namespace {

namespace json = boost::json;

TEST(QwenTokenCount, AcceptsWholeNonNegativeNumbersBelowTwoToThe63) {
  // A count of nullopt means the value is refused, which differs from an accepted 0.
  struct Case {
    const char* text;
    std::optional<std::int64_t> count;
  } cases[] = {
      {"0", 0},
      {"56", 56},
      {"56.0", 56},
      {"5.6e1", 56},
      {"-0.0", 0},
      {"12.5", std::nullopt},
      {"-1", std::nullopt},
      {"9007199254740992", 9007199254740992},
      // Read as a 64-bit float, the largest signed integer already is 2^63.
      {"9223372036854775807", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"1e300", std::nullopt},
      {"\"7\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  // The value decides, not its notation: 56, 56.0 and 5.6e1 all give 56, and -0.0 gives 0. 12.5 is
  // refused rather than rounded, and text, null and booleans are not converted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::value v = json::parse(c.text);
    EXPECT_EQ(tokenCount(&v), c.count);
  }
  // A null pointer stands for a member that was not found; it is refused like a wrong value and
  // must not be dereferenced.
  EXPECT_EQ(tokenCount(nullptr), std::nullopt);
}

// The parsed document lives only until the return statement ends, so the result must own its
// strings and not point into the JSON.
std::optional<ProviderUsage> usageOf(const char* response, const char* tier = "standard") {
  return providerUsage(json::parse(response).as_object(), tier);
}

TEST(QwenProviderUsage, ReadsTheResponsesUsageReport) {
  // The numbers agree at both levels: 47 + 9 = 56, 20 + 27 = 47 and 2 + 7 = 9. That is what lets
  // detailsPresent be true. The 2.0 checks that a whole number written as a fraction is accepted
  // here too.
  auto u = usageOf(R"({"id":"resp_1","status":"completed","usage":{"total_tokens":56,
      "input_tokens":47,"output_tokens":9,"input_tokens_details":{"text_tokens":20,
      "audio_tokens":27,"cached_tokens":0},"output_tokens_details":{"text_tokens":2.0,
      "audio_tokens":7}}})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->responseId, "resp_1");
  EXPECT_EQ(u->model, "qwen3.5-livetranslate-flash-realtime");
  EXPECT_EQ(u->tokens, (TokenCounts{.total = 56,
                                    .input = 47,
                                    .output = 9,
                                    .inputAudio = 27,
                                    .inputText = 20,
                                    .outputAudio = 7,
                                    .outputText = 2}));
  EXPECT_TRUE(u->usagePresent);
  EXPECT_TRUE(u->detailsPresent);
  // The tier, not the message, selects the model name. A response with nothing but an id still
  // gives a result.
  EXPECT_EQ(usageOf(R"({"id":"r"})", "advanced")->model, "qwen3.8-livetranslate-flash-realtime");
}

TEST(QwenProviderUsage, TellsMissingIncompleteAndInvalidReportsApart) {
  // The two flags matter only when valid is true; for an invalid report there is no result to read
  // them from.
  struct Case {
    const char* name;
    const char* response;
    bool valid;
    bool usagePresent;
    bool detailsPresent;
  } cases[] = {
      {"no usage", R"({"id":"r"})", true, false, false},
      {"null usage", R"({"id":"r","usage":null})", true, false, false},
      {"no id", R"({"usage":{"total_tokens":1,"input_tokens":1,"output_tokens":0}})", false,
       false, false},
      {"id not text", R"({"id":5})", false, false, false},
      {"usage as text", R"({"id":"r","usage":"56"})", false, false, false},
      {"fractional total", R"({"id":"r","usage":{"total_tokens":12.5,"input_tokens":1,
          "output_tokens":0}})", false, false, false},
      {"negative total", R"({"id":"r","usage":{"total_tokens":-1,"input_tokens":1,
          "output_tokens":0}})", false, false, false},
      {"missing output", R"({"id":"r","usage":{"total_tokens":1,"input_tokens":1}})", false,
       false, false},
      {"totals only", R"({"id":"r","usage":{"total_tokens":1,"input_tokens":1,
          "output_tokens":0}})", true, true, false},
      {"one split missing", R"({"id":"r","usage":{"total_tokens":10,"input_tokens":10,
          "output_tokens":0,"input_tokens_details":{"audio_tokens":7,"text_tokens":3}}})", true,
       true, false},
      {"split null", R"({"id":"r","usage":{"total_tokens":10,"input_tokens":10,
          "output_tokens":0,"input_tokens_details":{"audio_tokens":7,"text_tokens":3},
          "output_tokens_details":null}})", true, true, false},
      {"consistent", R"({"id":"r","usage":{"total_tokens":10,"input_tokens":10,
          "output_tokens":0,"input_tokens_details":{"audio_tokens":7,"text_tokens":3},
          "output_tokens_details":{}}})", true, true, true},
      {"split does not add up", R"({"id":"r","usage":{"total_tokens":10,"input_tokens":10,
          "output_tokens":0,"input_tokens_details":{"audio_tokens":7,"text_tokens":2},
          "output_tokens_details":{}}})", true, true, false},
      {"audio over total", R"({"id":"r","usage":{"total_tokens":10,"input_tokens":10,
          "output_tokens":0,"input_tokens_details":{"audio_tokens":11,"text_tokens":0},
          "output_tokens_details":{}}})", true, true, false},
      {"text null", R"({"id":"r","usage":{"total_tokens":10,"input_tokens":10,
          "output_tokens":0,"input_tokens_details":{"audio_tokens":7,"text_tokens":null},
          "output_tokens_details":{}}})", false, false, false},
      {"output split invalid", R"({"id":"r","usage":{"total_tokens":10,"input_tokens":10,
          "output_tokens":0,"input_tokens_details":{"audio_tokens":7,"text_tokens":3},
          "output_tokens_details":{"audio_tokens":"0"}}})", false, false, false},
  };
  // A split is trusted only if both halves are there and add up: 7 + 3 = 10 is, 7 + 2 = 9 against
  // 10 is not, yet the totals stay usable. An empty split counts as zeros and so fits an output of
  // 0. A wrong value inside a split, such as null or the text "0", makes the whole report invalid,
  // unlike a split that is missing or null itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = usageOf(c.response);
    // Validity is checked first and ends the test on a mismatch, so the flags are not compared for
    // a report that should not exist.
    ASSERT_EQ(u.has_value(), c.valid);
    if (u) {
      EXPECT_EQ(u->usagePresent, c.usagePresent);
      EXPECT_EQ(u->detailsPresent, c.detailsPresent);
    }
  }
}

TEST(QwenResponseText, TakesTheLastTextPart) {
  // Parts of other types and empty content are passed over, so a later audio part does not hide
  // "b". An output of the wrong type gives empty text, not a failure.
  struct Case {
    const char* response;
    const char* text;
  } cases[] = {
      {R"({"output":[{"content":[{"type":"text","text":"a"}]},
                     {"content":[{"type":"text","text":"b"},{"type":"audio"}]}]})", "b"},
      {R"({"output":[{"content":[{"type":"text","text":"a"}]},{"content":[]}]})", "a"},
      // The walk stops at the last text part even when its text is not text.
      {R"({"output":[{"content":[{"type":"text","text":"a"}]},
                     {"content":[{"type":"text","text":5}]}]})", ""},
      {R"({"output":[{"content":[{"type":"audio","transcript":"x"}]}]})", ""},
      {R"({"output":"text"})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    EXPECT_EQ(responseText(json::parse(c.response).as_object()), c.text);
  }
}

TEST(QwenLogIdentifier, LetsOnlyPlainIdentifiersThrough) {
  struct Case {
    json::value value;
    // A null pointer here stands for 64 times the letter a, which the loop builds, since a table
    // of char pointers cannot own a computed string.
    const char* logged;
  } cases[] = {
      {"invalid_request_error", "invalid_request_error"},
      {"data-inspection.v2", "data-inspection.v2"},
      {json::string(std::string(64, 'a')), nullptr},
      {json::string(std::string(65, 'a')), "unknown"},
      {"two words", "unknown"},
      {"line\nbreak", "unknown"},
      {"", "unknown"},
      {42, "unknown"},
      {nullptr, "unknown"},
  };
  // 64 characters is the longest identifier let through. Spaces, line breaks and empty text give
  // unknown, which keeps each identifier a single word within its log line.
  for (const auto& c : cases) {
    std::string expected = c.logged != nullptr ? c.logged : std::string(64, 'a');
    EXPECT_EQ(logIdentifier(&c.value), expected);
  }
  EXPECT_EQ(logIdentifier(nullptr), "unknown");
}

TEST(QwenProviderErrorCode, MapsContentInspectionToItsOwnCode) {
  // The code is looked up inside the message's error object.
  EXPECT_EQ(providerErrorCode(json::parse(R"({"error":{"code":"data_inspection_failed"}})")
                                  .as_object()),
            "content_check_blocked");
  // The comparison respects case: one capital letter already gives the general code.
  EXPECT_EQ(providerErrorCode(json::parse(R"({"error":{"code":"Data_inspection_failed"}})")
                                  .as_object()),
            "translator_unavailable");
  // An error that is text instead of an object has no code to read, even if the text matches.
  EXPECT_EQ(providerErrorCode(json::parse(R"({"error":"data_inspection_failed"})").as_object()),
            "translator_unavailable");
}

}  // namespace
}  // namespace velmora::engine::qwen
