/*
 * Prices token counts in two steps: findPrice's result, null included, can go straight into
 * knownProviderCost.
 */
#include "base/provider_price.hpp"

namespace velmora {

// The first match wins; the pointer is valid only while the caller's list is.
const ModelPrice* findPrice(std::span<const ModelPrice> prices, std::string_view model) {
  for (const ModelPrice& p : prices) {
    if (p.model == model) {
      return &p;
    }
  }
  return nullptr;
}

double knownProviderCost(const ModelPrice* price, const TokenCounts& tokens) {
  if (price == nullptr) {
    return 0;
  }
  const double ai = static_cast<double>(tokens.inputAudio) * price->inputAudio;
  const double to = static_cast<double>(tokens.outputText) * price->outputText;
  const double ao = static_cast<double>(tokens.outputAudio) * price->outputAudio;
  if (price->sum == ModelPrice::Sum::inputAudioFirst) {
    return (ai + to + ao) / 1000000;
  }
  // The parentheses matter: each floating-point addition rounds, so regrouping can change the last
  // digit.
  return (ao + (to + ai)) / 1000000;
}

}  // namespace velmora
