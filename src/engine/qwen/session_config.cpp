/*
 * Builds the message that configures a provider session and checks the provider's echo of it. Both
 * functions split on whether the model is "advanced", because the two tiers use differently shaped
 * JSON. The stream's handshake passes them the same config and VAD threshold, and opens only if
 * the check returns true, so a setting changed in one function usually needs the matching change
 * in the other. Neither keeps any state.
 */
#include "engine/qwen/session_config.hpp"

#include <boost/json/array.hpp>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/qwen/json_read.hpp"
#include "engine/qwen/models.hpp"

namespace velmora::engine::qwen {

namespace json = boost::json;

namespace {

constexpr double kSampleRate = 16000;

// Flattens a list so one string comparison covers its content and length: ["text"] gives "text",
// while ["text","audio"] gives "text,audio" and an empty list gives "", both of which fail the
// check.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    out += parts[i];
  }
  return out;
}

// The integer part of a number is what counts: an echo of 16000.7 still means 16 kHz.
bool sampleRateOk(const json::value* v) { return std::trunc(number(v)) == kSampleRate; }

}  // namespace

// The advanced branch uses neither sourceLanguage nor vadThreshold and sends no sample rate, yet
// confirmSession still requires 16000 in the echo for that tier.
json::object sessionUpdate(const StartConfig& config, std::optional<double> vadThreshold) {
  json::object session;
  if (config.model == "advanced") {
    session["output_modalities"] = json::array{"text"};
    session["audio"] = json::object{
        {"input", json::object{{"turn_detection", json::object{{"type", "speaker_detection"}}}}}};
    session["translation"] = json::object{{"language", config.targetLanguage}};
  } else {
    session["modalities"] = json::array{"text"};
    session["sample_rate"] = 16000;
    session["input_audio_format"] = "pcm";
    json::object transcription{{"model", kTranscriptionModel}};
    // The provider detects the spoken language itself when given none.
    if (config.sourceLanguage != "auto") {
      transcription["language"] = config.sourceLanguage;
    }
    session["input_audio_transcription"] = std::move(transcription);
    session["translation"] = json::object{{"language", config.targetLanguage}};
    // Without a threshold the key is left out, and confirmSession then skips turn detection for
    // this tier.
    if (vadThreshold) {
      session["turn_detection"] = json::object{{"type", "server_vad"}, {"threshold", *vadThreshold}};
    }
  }
  return json::object{{"type", "session.update"}, {"session", std::move(session)}};
}

bool confirmSession(const json::object& event, const StartConfig& config,
                    std::optional<double> vadThreshold, const LogFn& log) {
  const json::object& session = object(event, "session");
  const json::value* language = object(session, "translation").if_contains("language");
  if (language == nullptr || !language->is_string() ||
      language->get_string() != config.targetLanguage) {
    return false;
  }
  if (config.model == "advanced") {
    if (joined(stringArray(session.if_contains("output_modalities"))) != "text") {
      return false;
    }
    const json::object& input = object(object(session, "audio"), "input");
    if (!sampleRateOk(object(input, "format").if_contains("sample_rate"))) {
      return false;
    }
    return stringValue(object(input, "turn_detection"), "type") == "speaker_detection";
  }
  if (vadThreshold) {
    const json::object& td = object(session, "turn_detection");
    const json::value* threshold = td.if_contains("threshold");
    // The comparison is exact, so an echo the provider has rounded is refused: 0.25 sent and 0.3
    // returned fails the handshake.
    if (!isNumber(threshold) || number(threshold) != *vadThreshold ||
        stringValue(td, "type") != "server_vad") {
      return false;
    }
    // Written before the remaining checks: it records what the provider
    // accepted, even for a session refused on other grounds.
    char line[96];
    std::snprintf(line, sizeof line, "calvaret_vad_confirmed model=standard threshold=%.3f",
                  *vadThreshold);
    log(line);
  }
  if (joined(stringArray(session.if_contains("modalities"))) != "text") {
    return false;
  }
  return sampleRateOk(session.if_contains("sample_rate"));
}

}  // namespace velmora::engine::qwen
