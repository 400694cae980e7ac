#include "engine/qwen/pricing.hpp"

#include "engine/qwen/models.hpp"

namespace velmora::engine::qwen {

namespace {

// Not requested by this engine; usage rows of it are priced all the same.
constexpr std::string_view kFirstModel = "qwen3-livetranslate-flash-realtime";

}  // namespace

const std::vector<ModelPrice>& prices() {
  static const std::vector<ModelPrice> list = {
      {std::string(kFirstModel), 64, 64, 240, ModelPrice::Sum::inputAudioFirst},
      {std::string(kStandardModel), 40, 100, 160, ModelPrice::Sum::outputAudioFirst},
      {std::string(kAdvancedModel), 40, 100, 160, ModelPrice::Sum::outputAudioFirst},
  };
  return list;
}

}  // namespace velmora::engine::qwen
