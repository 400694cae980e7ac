#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmora::api {

class EventQueue;

// The client's start request, decoded from the first WebSocket message.
struct StartConfig {
  std::string type;            // "type"
  std::string sourceLanguage;  // "source_language"
  std::string targetLanguage;  // "target_language"
  std::string model;           // "model"

  bool valid() const;
};

// The engine's token usage of one response; it has no JSON form.
struct ProviderUsage {
  std::string responseId;
  std::string model;
  std::int64_t totalTokens = 0;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t inputAudioTokens = 0;
  std::int64_t inputTextTokens = 0;
  std::int64_t outputAudioTokens = 0;
  std::int64_t outputTextTokens = 0;
  bool detailsPresent = false;
  bool usagePresent = false;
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
};

// The JSON form: keys in field order, "code" and "source_text" only when not
// empty, "speaker_id" only when present; then "session_id" when sessionId is
// given (the relay's addition).
std::string subtitleEventJson(const SubtitleEvent& ev, const std::string* sessionId = nullptr);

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

}  // namespace velmora::api
