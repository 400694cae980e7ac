/*
 * Checks the message that opens a translation session and the judgement of the reply that echoes
 * it. Requests come from sessionUpdate and are compared with literal JSON as serialized text, so
 * the order of keys counts as well as their values. The echo cases start from one accepted reply
 * per tier, change a single value through edited, and give the result to confirmSession with the
 * configuration and threshold that were asked for. Its verdict comes back as a bool, while its log
 * lines arrive through a callback.
 */
#include "engine/qwen/session_config.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

namespace velmora::engine::qwen {
namespace {

namespace json = boost::json;

// The model leads the parameters although it is last in the struct, so a test can name the tier
// alone and get "auto" to "en".
StartConfig cfg(std::string model, std::string source = "auto", std::string target = "en") {
  return StartConfig{"start", std::move(source), std::move(target), std::move(model)};
}

TEST(QwenSessionUpdate, StandardNamesTheTranscriptionAndTheSourceOnlyWhenKnown) {
  EXPECT_EQ(json::serialize(sessionUpdate(cfg("standard", "auto", "ja"), std::nullopt)),
            json::serialize(json::parse(R"({"type":"session.update","session":{
              "modalities":["text"],"sample_rate":16000,"input_audio_format":"pcm",
              "input_audio_transcription":{"model":"qwen3-asr-flash-realtime"},
              "translation":{"language":"ja"}}})")));
  // A known source adds the language key that "auto" leaves out. Without a threshold the
  // turn_detection key is absent altogether, not present with a null.
  auto withSource = sessionUpdate(cfg("standard", "en", "zh"), std::nullopt);
  EXPECT_EQ(withSource.at("session").at("input_audio_transcription").at("language"), "en");
  EXPECT_FALSE(withSource.at("session").as_object().contains("turn_detection"));
}

TEST(QwenSessionUpdate, StandardCarriesTheConfiguredThreshold) {
  auto msg = sessionUpdate(cfg("standard"), 0.5);
  const auto& td = msg.at("session").at("turn_detection");
  EXPECT_EQ(td.at("type"), "server_vad");
  EXPECT_EQ(td.at("threshold").to_number<double>(), 0.5);
  // The number survives the trip through text unchanged.
  auto again = json::parse(json::serialize(sessionUpdate(cfg("standard"), 0.1 + 0.2)));
  // 0.1 + 0.2 is not the double 0.3, so text rounded to a few digits would read back as a
  // different number and fail this exact comparison.
  EXPECT_EQ(again.at("session").at("turn_detection").at("threshold").as_double(), 0.1 + 0.2);
}

TEST(QwenSessionUpdate, AdvancedAsksForSpeakerDetectionOnly) {
  // A threshold of 0.5 is passed in, yet the expected message has none: this tier ignores it and
  // places its detection type under audio.input.
  EXPECT_EQ(json::serialize(sessionUpdate(cfg("advanced", "auto", "fr"), 0.5)),
            json::serialize(json::parse(R"({"type":"session.update","session":{
              "output_modalities":["text"],
              "audio":{"input":{"turn_detection":{"type":"speaker_detection"}}},
              "translation":{"language":"fr"}}})")));
}

// Carries a create_response key that the request does not send, so the accepted cases also show
// that extra keys are tolerated.
const char* kStandardEcho = R"({"type":"session.updated","session":{
  "modalities":["text"],"sample_rate":16000,"translation":{"language":"en"},
  "turn_detection":{"type":"server_vad","threshold":0.5,"create_response":true}}})";
const char* kAdvancedEcho = R"({"type":"session.updated","session":{
  "output_modalities":["text"],"input_modalities":["audio"],
  "audio":{"input":{"format":{"type":"pcm","sample_rate":16000},
                    "turn_detection":{"type":"speaker_detection"}}},
  "translation":{"language":"en"}}})";

// The echo with one value replaced; path is a list of keys.
json::object edited(const char* base, std::vector<std::string> path, json::value v) {
  // Each call parses a fresh document, so an edit cannot leak into another case.
  json::object root = json::parse(base).as_object();
  json::object* o = &root;
  // Stops one key short of the end, because the last key is assigned, not entered: for session,
  // translation, language the pointer ends on translation. A path of one key skips the loop, and
  // an empty path is not allowed since back() needs an element.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    // A misspelt key on the way is inserted as null and as_object then throws, so the path must
    // exist up to its last key.
    o = &(*o)[path[i]].as_object();
  }
  (*o)[path.back()] = std::move(v);
  return root;
}

TEST(QwenConfirmSession, JudgesTheEchoForEachTier) {
  struct Case {
    const char* name;
    const char* model;
    // With nullopt the echoed threshold is not held against the reply: the standard echo carries
    // 0.5 and still passes. With 0.5 the match is exact, and 0.50000001 is refused.
    std::optional<double> threshold;
    json::object echo;
    // Sample rates show the tolerance: 16000.7 passes because its fraction does not count, while
    // 24000 and the text "16000" fail.
    bool accepted;
  } cases[] = {
      {"standard echo", "standard", std::nullopt, json::parse(kStandardEcho).as_object(), true},
      {"other target", "standard", std::nullopt,
       edited(kStandardEcho, {"session", "translation", "language"}, "de"), false},
      {"target not text", "standard", std::nullopt,
       edited(kStandardEcho, {"session", "translation", "language"}, 1), false},
      {"audio output too", "standard", std::nullopt,
       edited(kStandardEcho, {"session", "modalities"}, json::array{"text", "audio"}), false},
      {"fractional rate", "standard", std::nullopt,
       edited(kStandardEcho, {"session", "sample_rate"}, 16000.7), true},
      {"rate as text", "standard", std::nullopt,
       edited(kStandardEcho, {"session", "sample_rate"}, "16000"), false},
      {"other rate", "standard", std::nullopt,
       edited(kStandardEcho, {"session", "sample_rate"}, 24000), false},
      {"threshold matches", "standard", 0.5, json::parse(kStandardEcho).as_object(), true},
      {"threshold nearly", "standard", 0.5,
       edited(kStandardEcho, {"session", "turn_detection", "threshold"}, 0.50000001), false},
      {"threshold as text", "standard", 0.5,
       edited(kStandardEcho, {"session", "turn_detection", "threshold"}, "0.5"), false},
      {"other detection", "standard", 0.5,
       edited(kStandardEcho, {"session", "turn_detection", "type"}, "semantic_vad"), false},
      {"advanced echo", "advanced", std::nullopt, json::parse(kAdvancedEcho).as_object(), true},
      {"advanced format null", "advanced", std::nullopt,
       edited(kAdvancedEcho, {"session", "audio", "input", "format"}, nullptr), false},
      {"advanced other detection", "advanced", std::nullopt,
       edited(kAdvancedEcho, {"session", "audio", "input", "turn_detection", "type"}, "server_vad"),
       false},
      {"advanced modalities not an array", "advanced", std::nullopt,
       edited(kAdvancedEcho, {"session", "output_modalities"}, "text"), false},
      {"session not an object", "standard", std::nullopt, edited(kStandardEcho, {"session"}, 7),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // The view is copied into a string, so the line outlives the callback. These cases check the
    // verdict and leave the log to the next test.
    bool ok = confirmSession(c.echo, cfg(c.model), c.threshold,
                             [&lines](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(ok, c.accepted);
  }
}

TEST(QwenConfirmSession, LogsTheConfirmedThresholdEvenWhenTheRestIsRefused) {
  std::vector<std::string> lines;
  auto log = [&lines](std::string_view l) { lines.emplace_back(l); };
  // The threshold still matches at 0.5 and just the rate is wrong, so the refusal and the log line
  // can be told apart.
  auto echo = edited(kStandardEcho, {"session", "sample_rate"}, 8000);
  EXPECT_FALSE(confirmSession(echo, cfg("standard"), 0.5, log));
  // Must stop the test on a mismatch, since the next line indexes the vector.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "calvaret_vad_confirmed model=standard threshold=0.500");

  // The callback keeps appending to the same vector, so the first line has to go before silence
  // can be checked. The echo still holds a threshold here, but none was asked for and nothing is
  // logged.
  lines.clear();
  EXPECT_TRUE(confirmSession(json::parse(kStandardEcho).as_object(), cfg("standard"),
                             std::nullopt, log));
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace velmora::engine::qwen
