#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine/event_queue.hpp"
#include "engine/stream.hpp"

namespace velmora::engine {

// The simulated engine: one placeholder caption per second of audio, so the
// whole service runs without a real translator.
class MockStreamFactory : public StreamFactory {
 public:
  // Ignores the context and the configuration; never fails.
  boost::asio::awaitable<Result<std::shared_ptr<TranslationStream>>> start(
      const Ctx& ctx, const StartConfig& config) override;
};

class MockStream : public TranslationStream {
 public:
  static constexpr std::size_t kQueueCapacity = 8;
  static constexpr std::int64_t kCaptionEveryMs = 1000;
  static constexpr std::string_view kSentenceId = "mock-1";
  static constexpr std::string_view kCaptionText = "本地模拟字幕（非真实翻译）";

  MockStream();

  void close() override;
  std::shared_ptr<EventQueue> events() override;
  boost::asio::awaitable<Error> sendAudio(std::string_view audio) override;

 private:
  std::mutex mu_;
  // Closed only under mu_, so a caption is never offered to a closed queue.
  const std::shared_ptr<EventQueue> events_;
  std::int64_t totalMs_ = 0;      // guarded by mu_
  std::int64_t lastCaption_ = 0;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
};

}  // namespace velmora::engine
