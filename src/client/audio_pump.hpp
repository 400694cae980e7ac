#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "client/audio_source.hpp"

// Moves packets from an audio source, read on a thread of its own since its
// reads block, to the I/O thread, a few seconds ahead of the sending.
namespace velmora::client {

class AudioPump {
 public:
  AudioPump(const boost::asio::any_io_executor& ex, std::unique_ptr<AudioSource> source);
  // Stops the reading thread and waits for it, so the source is never read
  // after this. Call it off the I/O thread (or once the I/O has ended).
  ~AudioPump();
  AudioPump(const AudioPump&) = delete;
  AudioPump& operator=(const AudioPump&) = delete;

  // Starts the reading thread.
  void start();
  // On the I/O thread: the next packet, nothing at the end of the audio, the
  // source's failure, or ErrCanceled once stop() was called.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();
  // Safe from any thread: no more packets are read or handed out, and a
  // waiting next() returns.
  void stop();

 private:
  void readAll();
  void ring();

  using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::unique_ptr<AudioSource> source_;
  // Rung whenever a packet, the end or stop() arrives; holds one ring.
  Doorbell doorbell_;
  std::mutex mu_;
  std::condition_variable space_;  // signalled when a packet was taken or on stop()
  std::deque<std::string> queue_;  // guarded by mu_
  bool ended_ = false;             // guarded by mu_: the source has no more
  Error failure_;                  // guarded by mu_: why the source ended, if it failed
  bool stopped_ = false;           // guarded by mu_
  std::thread reader_;
};

}  // namespace velmora::client
