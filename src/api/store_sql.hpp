#pragma once

#include <string_view>

// Statements that more than one topic of the store runs.
namespace velmora::api::sql {

inline constexpr std::string_view kCountActiveUser =
    "SELECT COUNT(*) FROM users WHERE id=? AND disabled=0";
inline constexpr std::string_view kSumDayAudio =
    "SELECT COALESCE(SUM(reserved_ms),0) FROM service_audio_days WHERE day=?";
// The argument is the service month followed by "%".
inline constexpr std::string_view kSumMonthAudio =
    "SELECT COALESCE(SUM(reserved_ms),0) FROM service_audio_days WHERE day LIKE ?";

}  // namespace velmora::api::sql
