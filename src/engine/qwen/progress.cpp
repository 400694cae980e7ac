/*
 * Folds audio blocks and provider event types into counters under one mutex, so the two entry
 * points may run on different threads. event() moves lastResult_ forward when translated text
 * arrives, and audio() measures the silence from that mark. Callers pass the time in; no clock is
 * read here.
 */
#include "engine/qwen/progress.hpp"

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/stream.hpp"

namespace velmora::engine::qwen {

namespace {

// Numbers only the streams that have diagnostics on, so the first is 1.
std::atomic<std::uint64_t> progressSequence{0};

}  // namespace

std::unique_ptr<StreamProgress> newStreamProgress(std::string model, bool enabled,
                                                  StreamProgress::Clock::time_point now,
                                                  LogFn log, StreamProgress::Clock::duration interval) {
  if (!enabled) {
    return nullptr;
  }
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough because only
  // uniqueness matters and no other data is published with the number.
  const std::uint64_t id = progressSequence.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::make_unique<StreamProgress>(id, std::move(model), now, std::move(log), interval);
}

// Both marks start at now, so the first line comes no sooner than one interval after creation.
StreamProgress::StreamProgress(std::uint64_t id, std::string model, Clock::time_point now,
                               LogFn log, Clock::duration interval)
    : id_(id),
      model_(std::move(model)),
      log_(std::move(log)),
      interval_(interval),
      lastResult_(now),
      lastReport_(now) {}

void StreamProgress::audio(std::string_view pcm, Clock::time_point now) {
  // Declared outside the locked block so the text outlives the lock. snprintf cuts a longer line
  // to 639 characters and still terminates it.
  char line[640];
  {
    std::lock_guard lock(mu_);
    audioBytes_ += static_cast<std::int64_t>(pcm.size());
    // Signed 16-bit little-endian samples; a trailing odd byte is no sample.
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
      // The unsigned casts stop a negative char from spreading its sign over the other byte. Bytes
      // 0x00 0xC0 give 49152, which is -16384 as a signed sample and -0.5 once scaled.
      auto lo = static_cast<std::uint8_t>(pcm[i]);
      auto hi = static_cast<std::uint8_t>(pcm[i + 1]);
      auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
      double x = s * 0.000030517578125;
      energy_ += x * x;
      ++samples_;
      peak_ = std::max(peak_, std::abs(x));
    }
    // With a 15-second interval and no text, lines are due at 15 s and 30 s; text arriving at 32 s
    // moves the next one to 47 s.
    if (now - lastResult_ < interval_ || now - lastReport_ < interval_) {
      return;
    }
    const double rms = samples_ == 0 ? 0 : std::sqrt(energy_ / static_cast<double>(samples_));
    const auto noResultMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - lastResult_).count();
    std::snprintf(line, sizeof line,
                  "calvaret_progress stream=%llu model=%s audio_ms=%lld no_result_ms=%lld "
                  "events=%lld speech_starts=%lld speech_stops=%lld commits=%lld "
                  "asr_updates=%lld target_updates=%lld responses=%lld last_event=%s rms=%.6f "
                  "peak=%.6f",
                  static_cast<unsigned long long>(id_), model_.c_str(),
                  static_cast<long long>(audioBytes_ / kBytesPerMillisecond),
                  static_cast<long long>(noResultMs), static_cast<long long>(events_),
                  static_cast<long long>(starts_), static_cast<long long>(stops_),
                  static_cast<long long>(commits_), static_cast<long long>(asr_),
                  static_cast<long long>(targets_), static_cast<long long>(responses_),
                  lastEvent_.c_str(), rms, peak_);
    lastReport_ = now;
    // The level figures start afresh after each line, while the event counters and audio_ms keep
    // running totals for the stream.
    energy_ = 0;
    samples_ = 0;
    peak_ = 0;
  }
  // The record's lock is not held while the logger writes.
  log_(line);
}

void StreamProgress::event(std::string_view type, Clock::time_point now) {
  std::lock_guard lock(mu_);
  ++events_;
  // Only fixed words are stored, so an unknown type from the provider never reaches the log line
  // as sent.
  lastEvent_ = "other";
  if (type == "error") {
    lastEvent_ = "error";
  } else if (type == "response.done") {
    ++responses_;
    lastEvent_ = "response_done";
  } else if (type == "session.finished") {
    lastEvent_ = "session_finished";
  } else if (type == "response.text.delta" || type == "response.text.text" ||
             type == "response.text.done") {
    ++targets_;
    lastEvent_ = "target_text";
    lastResult_ = now;
  } else if (type == "input_audio_buffer.committed") {
    ++commits_;
    lastEvent_ = "committed";
  } else if (type == "input_audio_buffer.speech_started") {
    ++starts_;
    lastEvent_ = "speech_started";
  } else if (type == "input_audio_buffer.speech_stopped") {
    ++stops_;
    lastEvent_ = "speech_stopped";
  } else if (type == "conversation.item.input_audio_transcription.text" ||
             type == "conversation.item.input_audio_transcription.delta" ||
             type == "conversation.item.input_audio_transcription.completed") {
    // A source transcript does not touch lastResult_: speech that is recognised but not translated
    // still counts as no result.
    ++asr_;
    lastEvent_ = "transcription";
  }
}

}  // namespace velmora::engine::qwen
