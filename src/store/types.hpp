#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/provider_price.hpp"

namespace velmora::store {

// Milliseconds since the Unix epoch.
using Millis = std::int64_t;

// The current system time in epoch milliseconds.
Millis systemNowMs();

// A pending sign-in code is replaced only once it is this old.
inline constexpr Millis kCodeCooldownMs = 60'000;
// The shortest window of the code-request rate limits (per client address).
inline constexpr Millis kIpWindowMs = 600'000;

// The signed-in account as the API shows it.
struct User {
  std::string id;     // "id"
  std::string email;  // "email"
};

// The result of a sign-in or a refresh.
struct Tokens {
  std::string accessToken;        // "access_token"
  std::string refreshToken;       // "refresh_token"
  std::string tokenType;          // "token_type", always "Bearer"
  std::int64_t expiresIn = 0;     // "expires_in", always 900
  User user;                      // "user"
};

// A user's allowance at one moment, all in milliseconds of audio.
struct Balance {
  std::int64_t grantedMilliseconds = 0;                      // "granted_ms"
  std::int64_t usedMilliseconds = 0;                         // "used_ms"
  std::int64_t remainingMilliseconds = 0;                    // "remaining_ms"
  std::optional<std::int64_t> dailyLimitMilliseconds;        // "daily_limit_ms"
  std::int64_t dailyUsedMilliseconds = 0;                    // "daily_used_ms"
  std::int64_t availableMilliseconds = 0;                    // "available_ms"
};

// What a successful charge leaves behind for the next balance read of the
// same user (Repository::balanceAfterCharge): the balance it returned, the
// time it charged at, and the count of allowance changes taken before it began.
struct ChargedBalance {
  Balance balance;
  Millis chargedAt = 0;
  std::uint64_t allowanceChanges = 0;
};

// The service-wide protection settings.
struct SafetySettings {
  std::int64_t testTotalAudioMs = 0;  // "test_total_audio_ms"
  std::int64_t maxSessions = 0;       // "max_sessions"
  std::int64_t dailyAudioMs = 0;      // "daily_audio_ms"
  std::int64_t monthlyAudioMs = 0;    // "monthly_audio_ms"
  std::int64_t warningFen = 0;        // "warning_fen"
  bool paused = false;                // "paused"
};

// The provider's prices by model, as the engine lists them: the store prices
// the usage ledger with them and knows no provider of its own. A model not in
// the list is unpriced.
struct PriceList {
  std::vector<ModelPrice> models;

  // The model's price, or null.
  const ModelPrice* find(std::string_view model) const { return findPrice(models, model); }
};

struct StartedSession {
  std::string id;
  Balance balance;
};

}  // namespace velmora::store
