#include "engine/mock/mock_stream.hpp"

#include <string>


namespace velmora::engine {

boost::asio::awaitable<Result<std::shared_ptr<TranslationStream>>> MockStreamFactory::start(
    const Ctx& /*ctx*/, const StartConfig& /*config*/) {
  co_return std::shared_ptr<TranslationStream>(std::make_shared<MockStream>());
}

MockStream::MockStream() : events_(std::make_shared<EventQueue>(kQueueCapacity)) {}

void MockStream::close() {
  std::lock_guard lock(mu_);
  if (closed_) {
    return;
  }
  closed_ = true;
  events_->close();
}

std::shared_ptr<EventQueue> MockStream::events() { return events_; }

boost::asio::awaitable<Error> MockStream::sendAudio(std::string_view audio) {
  std::lock_guard lock(mu_);
  if (closed_) {
    co_return ErrSessionClosed;
  }
  // Whole milliseconds only; a packet's leftover bytes are not carried over.
  totalMs_ += static_cast<std::int64_t>(audio.size()) / kBytesPerMillisecond;
  if (totalMs_ - lastCaption_ >= kCaptionEveryMs) {
    lastCaption_ = totalMs_;
    SubtitleEvent ev;
    ev.type = "caption";
    ev.sentenceId = std::string(kSentenceId);
    ev.text = std::string(kCaptionText);
    ev.isFinal = false;
    // Nobody may be reading: a caption that does not fit is dropped rather
    // than holding up the audio path.
    events_->tryPush(std::move(ev));
  }
  co_return Error{};
}

}  // namespace velmora::engine
