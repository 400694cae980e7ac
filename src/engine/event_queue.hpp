#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/stream.hpp"

namespace velmora::engine {

// A bounded queue of engine events between an engine (producer) and the relay
// (consumer). Safe across threads; the waiting operations may be awaited from
// coroutines on any executor and resume on the awaiting coroutine's own
// executor. Closing ends the queue for producers at once, while the consumer
// still drains what is queued and then sees the end.
//
// A waiting push() or pop() honours per-operation cancellation (for example a
// `||` with a timer): a cancelled push() returns false without queueing, a
// cancelled pop() returns nullopt without taking anything.
class EventQueue {
 public:
  // capacity must be at least 1.
  explicit EventQueue(std::size_t capacity);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues ev when there is room; never waits. False when full or closed.
  bool tryPush(SubtitleEvent ev);
  // Waits for room and queues ev. False (ev dropped) once the queue is closed
  // or the wait is cancelled.
  boost::asio::awaitable<bool> push(SubtitleEvent ev);
  // Waits for the next event; nullopt once the queue is closed and drained, or
  // when the wait is cancelled.
  boost::asio::awaitable<std::optional<SubtitleEvent>> pop();
  // Ends the queue and wakes every waiter; later calls do nothing.
  void close();

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const;

 private:
  struct Waiter;
  using WaiterList = std::vector<std::shared_ptr<Waiter>>;

  static void wakeAll(WaiterList& waiters);
  void forget(WaiterList& list, const std::shared_ptr<Waiter>& waiter);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<SubtitleEvent> items_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  WaiterList popWaiters_;            // guarded by mu_
  WaiterList pushWaiters_;           // guarded by mu_
};

}  // namespace velmora::engine
