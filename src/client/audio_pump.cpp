/*
 * A reader thread pulls packets from the blocking source into a bounded queue, and the coroutine
 * next() hands them out in order. mu_ guards the state both sides consult, while space_ wakes the
 * reader and doorbell_ wakes next(). Nothing is read until start() runs.
 */
#include "client/audio_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::client {

namespace asio = boost::asio;

namespace {

// Packets read ahead of the sending: three seconds of audio.
constexpr std::size_t kQueuedPackets = 30;

}  // namespace

AudioPump::AudioPump(const asio::any_io_executor& ex, std::unique_ptr<AudioSource> source)
    : source_(std::move(source)), doorbell_(ex, 1) {}

AudioPump::~AudioPump() {
  stop();
  if (reader_.joinable()) {
    reader_.join();
  }
}

void AudioPump::start() {
  reader_ = std::thread([this] { readAll(); });
}

void AudioPump::ring() {
  // A full doorbell has already been rung; the waiter looks at the queue.
  doorbell_.try_send(boost::system::error_code{});
}

void AudioPump::readAll() {
  while (true) {
    auto packet = source_->read();
    std::unique_lock lock(mu_);
    if (stopped_) {
      return;
    }
    if (!packet.ok() || !packet.value()) {
      ended_ = true;
      failure_ = packet.error();
      ring();
      return;
    }
    // The packet is already read by now, so up to 31 can be in memory: 30 queued and one held
    // here.
    space_.wait(lock, [this] { return stopped_ || queue_.size() < kQueuedPackets; });
    if (stopped_) {
      return;
    }
    queue_.push_back(std::move(*packet.value()));
    ring();
  }
}

asio::awaitable<Result<std::optional<std::string>>> AudioPump::next() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        co_return ErrCanceled;
      }
      if (!queue_.empty()) {
        std::string packet = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
        co_return std::optional<std::string>(std::move(packet));
      }
      // Tested only once the queue is empty, so packets read before the end or a failure still go
      // out first.
      if (ended_) {
        if (failure_) {
          co_return failure_;
        }
        co_return std::optional<std::string>();
      }
    }
    co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

void AudioPump::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
  }
  space_.notify_all();
  // stopped_ is set before this, so a read that is broken off gets dropped, not recorded as a
  // failure.
  source_->interrupt();
  ring();
}

}  // namespace velmora::client
