#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/provider_usage.hpp"

namespace velmora::engine {

// The audio of a stream: 16-bit samples, 16000 a second, one channel.
inline constexpr std::int64_t kBytesPerMillisecond = 32;

// Returned by sendAudio once the stream has ended; its text is "session_closed".
extern const Error ErrSessionClosed;

class EventQueue;

// The client's start request, decoded from the first WebSocket message.
struct StartConfig {
  std::string type;            // "type"
  std::string sourceLanguage;  // "source_language"
  std::string targetLanguage;  // "target_language"
  std::string model;           // "model"

  bool valid() const;
};

// One event from an engine.
struct SubtitleEvent {
  std::string type;
  std::string code;
  std::string sentenceId;
  std::string text;
  bool isFinal = false;
  std::string sourceText;
  std::optional<std::int64_t> speakerId;
  std::optional<ProviderUsage> providerUsage;  // never written to JSON
  // When the engine queued the event (set by the queue); never written to JSON.
  std::chrono::steady_clock::time_point queuedAt{};
};

// One translation in an engine.
class TranslationStream {
 public:
  virtual ~TranslationStream() = default;
  // Ends the stream; later calls do nothing. The event queue is closed within
  // a bounded time afterwards.
  virtual void close() = 0;
  // The stream's event queue, the same for the life of the stream.
  virtual std::shared_ptr<EventQueue> events() = 0;
  // Hands one packet to the engine; ErrSessionClosed once the stream has ended.
  virtual boost::asio::awaitable<Error> sendAudio(std::string_view audio) = 0;
};

class StreamFactory {
 public:
  virtual ~StreamFactory() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<TranslationStream>>> start(
      const Ctx& ctx, const StartConfig& config) = 0;
};

}  // namespace velmora::engine
