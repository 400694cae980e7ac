#pragma once

#include <vector>

#include "base/provider_price.hpp"

namespace velmora::engine::qwen {

// The provider's prices of the translation models this engine uses or has
// used; usage of any other model has no known cost.
const std::vector<ModelPrice>& prices();

}  // namespace velmora::engine::qwen
