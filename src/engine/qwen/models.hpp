#pragma once

#include <string_view>

namespace velmora::engine::qwen {

inline constexpr std::string_view kAdvancedModel = "qwen3.8-livetranslate-flash-realtime";
inline constexpr std::string_view kStandardModel = "qwen3.5-livetranslate-flash-realtime";
// Named inside the standard tier's configuration for the source transcript.
inline constexpr std::string_view kTranscriptionModel = "qwen3-asr-flash-realtime";

// The provider model serving a request's tier; any tier but "advanced" is standard.
inline std::string_view providerModel(std::string_view tier) {
  return tier == "advanced" ? kAdvancedModel : kStandardModel;
}

}  // namespace velmora::engine::qwen
