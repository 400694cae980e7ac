#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// The token counters of a provider's usage report: the three totals, then the
// detail breakdowns. The same seven name a report's running totals, the
// growth of one report over the one before, and the sums of a day.
struct TokenCounts {
  std::int64_t total = 0;
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t inputAudio = 0;
  std::int64_t inputText = 0;
  std::int64_t outputAudio = 0;
  std::int64_t outputText = 0;

  TokenCounts& operator+=(const TokenCounts& other);
  friend bool operator==(const TokenCounts&, const TokenCounts&) = default;
};

// Every counter, in the order above, which is also the order of the ledger's
// token columns.
inline constexpr std::int64_t TokenCounts::*kTokenCounters[] = {
    &TokenCounts::total,      &TokenCounts::input,     &TokenCounts::output,
    &TokenCounts::inputAudio, &TokenCounts::inputText, &TokenCounts::outputAudio,
    &TokenCounts::outputText};
// How many of them, from the front, are totals.
inline constexpr std::size_t kTokenTotals = 3;

inline TokenCounts& TokenCounts::operator+=(const TokenCounts& other) {
  for (auto member : kTokenCounters) {
    this->*member += other.*member;
  }
  return *this;
}

// The engine's token usage of one response; it has no JSON form.
struct ProviderUsage {
  std::string responseId;
  std::string model;
  TokenCounts tokens;
  bool detailsPresent = false;
  bool usagePresent = false;
};

}  // namespace velmora
