#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/stream.hpp"

namespace velmora::engine::qwen {

using LogFn = std::function<void(std::string_view)>;

// The "session.update" message configuring a provider session for a request.
boost::json::object sessionUpdate(const StartConfig& config, std::optional<double> vadThreshold);

// True when the provider's "session.updated" echo confirms text-only 16 kHz
// translation into the requested language with the requested turn detection.
// Writes the VAD confirmation line through log when the threshold matches.
bool confirmSession(const boost::json::object& event, const StartConfig& config,
                    std::optional<double> vadThreshold, const LogFn& log);

}  // namespace velmora::engine::qwen
