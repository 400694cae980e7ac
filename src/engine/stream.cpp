#include "engine/stream.hpp"

#include <algorithm>
#include <array>
#include <string_view>


namespace velmora::engine {

const Error ErrSessionClosed = Error::make("session_closed");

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

}  // namespace velmora::engine
