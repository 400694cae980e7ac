#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// How amounts of audio read for a person.
namespace velmora::client {

// Milliseconds as minutes with two decimals: "29.92 min".
inline std::string minutesText(std::int64_t ms) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f min", static_cast<double>(ms) / 60000.0);
  return buf;
}

// Milliseconds as seconds with one decimal: "12.3 s".
inline std::string secondsText(std::int64_t ms) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
  return buf;
}

}  // namespace velmora::client
