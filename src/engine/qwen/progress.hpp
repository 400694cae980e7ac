#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/qwen/session_config.hpp"

namespace velmora::engine::qwen {

// Counts a stream's audio and provider events and, while no translated text
// has come back for a while, writes one summary line to the log every
// interval (15 seconds). Lines are written only from the audio path.
class StreamProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{15};

  StreamProgress(std::uint64_t id, std::string model, Clock::time_point now, LogFn log,
                 Clock::duration interval = kInterval);

  // One audio block that reached the provider.
  void audio(std::string_view pcm, Clock::time_point now);
  // One decoded provider message, before it is acted on.
  void event(std::string_view type, Clock::time_point now);

  std::uint64_t id() const { return id_; }

 private:
  mutable std::mutex mu_;
  const std::uint64_t id_;
  const std::string model_;
  const LogFn log_;
  const Clock::duration interval_;
  Clock::time_point lastResult_;   // guarded by mu_
  Clock::time_point lastReport_;   // guarded by mu_
  std::int64_t audioBytes_ = 0;    // guarded by mu_
  std::int64_t events_ = 0;        // guarded by mu_
  std::int64_t starts_ = 0;        // guarded by mu_
  std::int64_t stops_ = 0;         // guarded by mu_
  std::int64_t commits_ = 0;       // guarded by mu_
  std::int64_t asr_ = 0;           // guarded by mu_
  std::int64_t targets_ = 0;       // guarded by mu_
  std::int64_t responses_ = 0;     // guarded by mu_
  std::string lastEvent_ = "none"; // guarded by mu_
  double energy_ = 0;              // guarded by mu_
  std::int64_t samples_ = 0;       // guarded by mu_
  double peak_ = 0;                // guarded by mu_
};

// A progress record for a stream of the given tier when diagnostics are on,
// numbered from the process-wide sequence; none (and no number used) when off.
std::unique_ptr<StreamProgress> newStreamProgress(std::string model, bool enabled,
                                                  StreamProgress::Clock::time_point now,
                                                  LogFn log,
                                                  StreamProgress::Clock::duration interval =
                                                      StreamProgress::kInterval);

}  // namespace velmora::engine::qwen
