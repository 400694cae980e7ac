#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "engine/event_queue.hpp"
#include "engine/qwen/connect.hpp"
#include "engine/qwen/event_handler.hpp"
#include "engine/qwen/factory.hpp"
#include "engine/qwen/progress.hpp"
#include "engine/stream.hpp"
#include "net/deadline_watch.hpp"
#include "net/signal.hpp"
#include "net/write_queue.hpp"

namespace velmora::engine::qwen {

// One translation over one provider WebSocket. The connection, the receive
// task and every write run on the stream's own strand; the relay may call
// sendAudio, events and close from any executor. The receive task and a
// running close keep the stream alive until they end.
class Stream final : public TranslationStream, public std::enable_shared_from_this<Stream> {
 public:
  static constexpr std::size_t kQueueCapacity = 128;
  static constexpr std::size_t kReadLimit = 262144;

  Stream(std::shared_ptr<const Settings> settings, StartConfig config, Strand strand,
         std::shared_ptr<WebSocket> ws, std::unique_ptr<StreamProgress> progress);

  // Opens the connection and configures the provider session; runs on
  // strand, which the stream keeps. On success the receive task is running;
  // on failure nothing is left open.
  static boost::asio::awaitable<Result<std::shared_ptr<Stream>>> open(
      std::shared_ptr<const Settings> settings, Ctx ctx, StartConfig config, Strand strand);

  // Never blocks: sends "session.finish" and tears the connection down in the
  // background; the event queue is closed within finish + closeWait (plus
  // the time an audio write already under way may still take).
  void close() override;
  std::shared_ptr<EventQueue> events() override { return events_; }
  boost::asio::awaitable<Error> sendAudio(std::string_view audio) override;

 private:
  using Clock = std::chrono::steady_clock;

  // The rest runs on strand_.
  boost::asio::awaitable<Error> handshake(OpeningDeadline& deadline);
  // Writes one message; past the deadline the connection closes and the
  // write fails with ErrDeadlineExceeded. One write at a time.
  boost::asio::awaitable<Error> writeText(std::string text, Clock::time_point deadline);
  static boost::asio::awaitable<Error> sendOnStrand(std::shared_ptr<Stream> self,
                                                    std::string message);
  static boost::asio::awaitable<void> closeOnStrand(std::shared_ptr<Stream> self);
  void closeConnection();
  bool isClosing() const { return closing_.load(std::memory_order_acquire); }

  // The receive task (receive.cpp).
  void startReceiving();
  boost::asio::awaitable<void> receiveLoop();
  boost::asio::awaitable<void> sendEvent(SubtitleEvent ev);
  void readFailed(const boost::system::error_code& ec, const std::string& lastEvent);
  void finishReceiving();

  const std::shared_ptr<const Settings> settings_;
  const StartConfig config_;
  const Strand strand_;
  const std::shared_ptr<WebSocket> ws_;
  const std::shared_ptr<EventQueue> events_;
  const std::unique_ptr<StreamProgress> progress_;  // absent unless diagnostics are on

  // Set once by close(), from any thread; audio is refused from then on.
  std::atomic<bool> closing_{false};
  std::atomic<bool> closeStarted_{false};

  // Touched only on strand_.
  net::Signal done_;   // the receive task has ended
  net::Signal abort_;  // the receive task must stop waiting to deliver an event
  bool connectionClosed_ = false;
  // One writer at a time, in arrival order. Never closed and waited on
  // without a deadline: every writer gets its turn, since each write is
  // bounded by its own deadline.
  net::WriteQueue writers_;
  // The write under way: one that cannot finish in time leaves the WebSocket
  // unusable, so the connection goes; the receive task then ends.
  net::DeadlineWatch writeDeadline_;
  EventHandler handler_;  // only the receive task touches it
};

}  // namespace velmora::engine::qwen
