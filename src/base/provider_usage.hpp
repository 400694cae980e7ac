#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// The engine's token usage of one response; it has no JSON form.
struct ProviderUsage {
  std::string responseId;
  std::string model;
  std::int64_t totalTokens = 0;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t inputAudioTokens = 0;
  std::int64_t inputTextTokens = 0;
  std::int64_t outputAudioTokens = 0;
  std::int64_t outputTextTokens = 0;
  bool detailsPresent = false;
  bool usagePresent = false;
};

}  // namespace velmora
