#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace velmora::store {

// Why a translation session ended, as stored in translation_sessions.end_reason.
enum class EndReason {
  disconnected,           // the client closed or went silent, or the relay failed
  stopped,                // the client asked to stop
  quotaExhausted,         // the allowance ran out
  servicePaused,          // the service was paused during streaming
  serviceLimitReached,    // a service-wide audio budget ran out during streaming
  translatorUnavailable,  // the engine stream could not be opened
  translatorError,        // the engine refused audio or sent an error
  contentCheckBlocked,    // the engine's content check stopped the translation
  interrupted,            // still open when the service started again
  accountDeleted,         // the account was deleted
};

namespace detail {

struct EndReasonText {
  EndReason reason;
  std::string_view text;
};
// Every reason with its stored text, in the order of the enumeration.
inline constexpr EndReasonText kEndReasonTexts[] = {
    {EndReason::disconnected, "disconnected"},
    {EndReason::stopped, "stopped"},
    {EndReason::quotaExhausted, "quota_exhausted"},
    {EndReason::servicePaused, "service_paused"},
    {EndReason::serviceLimitReached, "service_limit_reached"},
    {EndReason::translatorUnavailable, "translator_unavailable"},
    {EndReason::translatorError, "translator_error"},
    {EndReason::contentCheckBlocked, "content_check_blocked"},
    {EndReason::interrupted, "interrupted"},
    {EndReason::accountDeleted, "account_deleted"},
};

constexpr bool inEnumOrder() {
  for (std::size_t i = 0; i < std::size(kEndReasonTexts); ++i) {
    if (kEndReasonTexts[i].reason != static_cast<EndReason>(i)) {
      return false;
    }
  }
  return true;
}
static_assert(inEnumOrder());

}  // namespace detail

// Every end reason, for those that keep one figure per reason.
inline constexpr auto kEndReasons = [] {
  std::array<EndReason, std::size(detail::kEndReasonTexts)> all{};
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = detail::kEndReasonTexts[i].reason;
  }
  return all;
}();

// The sessions that count as ended in failure.
inline constexpr EndReason kFailureReasons[] = {
    EndReason::translatorError, EndReason::translatorUnavailable, EndReason::contentCheckBlocked,
    EndReason::disconnected, EndReason::interrupted};

// The stored text of a reason.
constexpr std::string_view text(EndReason reason) {
  return detail::kEndReasonTexts[static_cast<std::size_t>(reason)].text;
}

// The reason a stored text names; none for a text this build does not know.
constexpr std::optional<EndReason> parseEndReason(std::string_view stored) {
  for (const auto& entry : detail::kEndReasonTexts) {
    if (entry.text == stored) {
      return entry.reason;
    }
  }
  return std::nullopt;
}

// Whether sessions that ended so count as failures.
constexpr bool isFailure(EndReason reason) {
  for (EndReason r : kFailureReasons) {
    if (r == reason) {
      return true;
    }
  }
  return false;
}

// Each stored text reads back as its own reason.
static_assert([] {
  for (EndReason r : kEndReasons) {
    if (parseEndReason(text(r)) != r) {
      return false;
    }
  }
  return true;
}());

}  // namespace velmora::store
