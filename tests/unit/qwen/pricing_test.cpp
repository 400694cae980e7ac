/*
 * Prices token counts by looking a model up in the table and passing the result to
 * knownProviderCost. A model without a price costs 0 and is no error.
 */
#include "engine/qwen/pricing.hpp"

#include <gtest/gtest.h>

#include "engine/qwen/models.hpp"

namespace velmora::engine::qwen {
namespace {

constexpr std::string_view kFirstModel = "qwen3-livetranslate-flash-realtime";

// Takes output text before output audio, the reverse of the field order below.
double cost(std::string_view model, std::int64_t inputAudio, std::int64_t outputText,
            std::int64_t outputAudio) {
  return knownProviderCost(
      findPrice(prices(), model),
      {.inputAudio = inputAudio, .outputAudio = outputAudio, .outputText = outputText});
}

TEST(QwenPrices, PriceTable) {
  EXPECT_EQ(cost(kStandardModel, 1000, 500, 0), 0.09);
  EXPECT_EQ(cost(kAdvancedModel, 1000, 500, 0), 0.09);
  EXPECT_EQ(cost(kFirstModel, 1000, 500, 0), 0.096);
  // A million tokens of a single kind shows that kind's price per million directly.
  EXPECT_DOUBLE_EQ(cost(kFirstModel, 0, 0, 1'000'000), 240);
  EXPECT_DOUBLE_EQ(cost(kStandardModel, 0, 0, 1'000'000), 160);
  EXPECT_EQ(cost("other-model", 1000, 500, 1000), 0);
  // Input text and the totals carry no price.
  EXPECT_EQ(knownProviderCost(findPrice(prices(), kStandardModel),
                              {.total = 9, .input = 9, .output = 9, .inputText = 1'000'000}),
            0);
}

}  // namespace
}  // namespace velmora::engine::qwen
