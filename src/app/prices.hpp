#pragma once

#include "engine/qwen/pricing.hpp"
#include "store/types.hpp"

namespace velmora::app {

// The prices the store is opened with: those of the translation engine.
inline store::PriceList providerPrices() { return store::PriceList{engine::qwen::prices()}; }

}  // namespace velmora::app
