#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/provider_usage.hpp"

namespace velmora {

// What the provider charges for one model, in yuan per one million tokens.
// Input text has no price.
struct ModelPrice {
  // The order in which a cost's three parts are added. It is fixed per
  // model, so that a sum comes out the same to the last digit wherever it is
  // recomputed.
  enum class Sum {
    inputAudioFirst,   // input audio + output text + output audio
    outputAudioFirst,  // output audio + (output text + input audio)
  };

  std::string model;
  double inputAudio = 0;
  double outputText = 0;
  double outputAudio = 0;
  Sum sum = Sum::inputAudioFirst;
};

// The price of the model in the list, or null when the list has none.
const ModelPrice* findPrice(std::span<const ModelPrice> prices, std::string_view model);

// Estimated yuan for token counts at a price; 0 without a price. The totals
// and input text are not priced.
double knownProviderCost(const ModelPrice* price, const TokenCounts& tokens);

}  // namespace velmora
