#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/provider_usage.hpp"

namespace velmora::engine::qwen {

// A token count: a non-negative whole JSON number below 2^63, or nullopt.
std::optional<std::int64_t> tokenCount(const boost::json::value* v);

struct TokenSplit {
  std::int64_t audio = 0;
  std::int64_t text = 0;
  bool complete = false;  // audio <= total and text == total - audio
  bool valid = false;     // both counts, where present, are token counts
};
// The audio/text split of a usage total.
TokenSplit tokenDetails(const boost::json::object& details, std::int64_t total);

// The usage record of one "response.done" response for the request's tier, or
// nullopt when the response cannot be metered.
std::optional<ProviderUsage> providerUsage(const boost::json::object& response,
                                           std::string_view tier);

// The last text part of a response's output, or empty text.
std::string responseText(const boost::json::object& response);

// The client error code for a provider error object's code.
std::string_view errorCodeFor(std::string_view providerCode);
// The client error code for an event holding an "error" object.
std::string_view providerErrorCode(const boost::json::object& event);

// A provider identifier made safe for the log: itself when it is 1 to 64
// letters, digits, "_", "-" or ".", otherwise "unknown".
std::string_view logIdentifier(const boost::json::value* v);

}  // namespace velmora::engine::qwen
