#pragma once

#include "engine/qwen/pricing.hpp"
#include "store/types.hpp"

namespace velmora::test {

// The prices a store of the service is opened with; a test that includes
// this links the Qwen engine's library.
inline store::PriceList qwenPrices() { return store::PriceList{engine::qwen::prices()}; }

}  // namespace velmora::test
