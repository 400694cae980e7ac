/*
 * Provides a translation engine whose behaviour a test sets in advance. The factory copies its
 * script into each stream it starts and keeps the stream, so a test can reach it through last(). A
 * stream answers accepted audio with captions on its event queue; close() flushes and then closes
 * that queue from a background thread.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/event_queue.hpp"
#include "engine/stream.hpp"

namespace velmora::test {

// A test engine: echoes one caption per packet, and can refuse to start,
// refuse audio, flush slowly, or emit events on close.
struct EngineScript {
  bool failStart = false;
  bool failSend = false;
  std::chrono::milliseconds flushDelay{0};
  std::vector<engine::SubtitleEvent> onClose;  // emitted before the queue closes
  bool echo = true;
};

class ScriptedStream : public engine::TranslationStream {
 public:
  explicit ScriptedStream(const EngineScript& script)
      : script_(script), events_(std::make_shared<engine::EventQueue>(256)) {}
  // The flusher thread uses this object's members, so it must finish before they are destroyed.
  ~ScriptedStream() override {
    if (flusher_.joinable()) {
      flusher_.join();
    }
  }
  void close() override {
    std::lock_guard<std::mutex> lock(mu_);
    // A second close must do nothing: assigning to a std::thread that is still joinable terminates
    // the program.
    if (closed_) {
      return;
    }
    closed_ = true;
    // The delay runs on its own thread, so close() returns at once and the caller has to wait on
    // the queue for the last events.
    flusher_ = std::thread([this] {
      std::this_thread::sleep_for(script_.flushDelay);
      for (const auto& ev : script_.onClose) {
        events_->tryPush(ev);
      }
      events_->close();
    });
  }
  std::shared_ptr<engine::EventQueue> events() override { return events_; }
  boost::asio::awaitable<Error> sendAudio(std::string_view audio) override {
    // Holding the lock in a coroutine works here because the body has no co_await, so it cannot
    // suspend while locked.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      co_return engine::ErrSessionClosed;
    }
    if (script_.failSend) {
      co_return Error::make("engine refused audio");
    }
    // Counts accepted bytes; refused packets return above.
    received += audio.size();
    if (script_.echo) {
      engine::SubtitleEvent ev;
      ev.type = "caption";
      ev.sentenceId = "echo";
      ev.text = std::to_string(audio.size());
      events_->tryPush(ev);
    }
    co_return Error{};
  }
  // Pushes an event as the engine would.
  void emit(engine::SubtitleEvent ev) { events_->tryPush(std::move(ev)); }

  std::atomic<std::size_t> received{0};

 private:
  EngineScript script_;
  std::shared_ptr<engine::EventQueue> events_;
  std::mutex mu_;
  bool closed_ = false;
  std::thread flusher_;
};

class ScriptedEngine : public engine::StreamFactory {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<engine::TranslationStream>>> start(
      const Ctx&, const engine::StartConfig&) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (script.failStart) {
      co_return Error::make("engine down");
    }
    auto s = std::make_shared<ScriptedStream>(script);
    streams_.push_back(s);
    co_return std::shared_ptr<engine::TranslationStream>(s);
  }
  // Returns null until a stream has been started.
  std::shared_ptr<ScriptedStream> last() {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_.empty() ? nullptr : streams_.back();
  }
  // Change it before opening the relay it should affect; streams already started keep their own
  // copy.
  EngineScript script;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<ScriptedStream>> streams_;
};

}  // namespace velmora::test
