#include "api/contract/stream.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "net/json_writer.hpp"

namespace velmora::api {

namespace {

// The languages the engines translate from and to; codes compare exactly.
constexpr std::array<std::string_view, 18> kSupportedLanguages = {
    "zh", "en", "ja", "ko", "ru", "fr", "de", "pt", "es",
    "it", "id", "vi", "th", "ar", "yue", "hi", "el", "tr",
};

bool supportedLanguage(std::string_view code) {
  return std::find(kSupportedLanguages.begin(), kSupportedLanguages.end(), code) !=
         kSupportedLanguages.end();
}

}  // namespace

bool StartConfig::valid() const {
  if (type != "start") {
    return false;
  }
  if (!supportedLanguage(targetLanguage)) {
    return false;
  }
  if (sourceLanguage != "auto" && !supportedLanguage(sourceLanguage)) {
    return false;
  }
  if (model != "standard" && model != "advanced") {
    return false;
  }
  // The advanced tier detects the spoken language itself and takes no hint.
  if (model == "advanced" && sourceLanguage != "auto") {
    return false;
  }
  return true;
}

std::string subtitleEventJson(const SubtitleEvent& ev, const std::string* sessionId) {
  net::JsonWriter w;
  w.beginObject();
  w.key("type").string(ev.type);
  if (!ev.code.empty()) {
    w.key("code").string(ev.code);
  }
  w.key("sentence_id").string(ev.sentenceId);
  w.key("text").string(ev.text);
  w.key("is_final").boolean(ev.isFinal);
  if (!ev.sourceText.empty()) {
    w.key("source_text").string(ev.sourceText);
  }
  // Speaker 0 is a real speaker, so presence decides, not the value.
  if (ev.speakerId) {
    w.key("speaker_id").int64(*ev.speakerId);
  }
  if (sessionId != nullptr) {
    w.key("session_id").string(*sessionId);
  }
  w.endObject();
  return w.take();
}

}  // namespace velmora::api
