#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>

namespace velmora::net {

// Gives the right to write to one writer at a time, in arrival order, between
// tasks of one strand: a message on a WebSocket must go out whole before the
// next one starts. acquire() returns with the turn; release() hands it to the
// writer that has waited longest.
class WriteQueue {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Turn {
    granted,   // the caller holds the turn and must release() it
    timedOut,  // the deadline passed (or the wait was cancelled) first; the caller left the queue
    closed,    // the queue was closed first
  };

  explicit WriteQueue(const boost::asio::any_io_executor& ex) : ex_(ex) {}

  // The turn at once when nobody holds it, else after every writer queued
  // before. A turn handed over counts even when the deadline passed while the
  // wake-up was on its way: the caller decides whether it is still in time.
  boost::asio::awaitable<Turn> acquire(Clock::time_point deadline = Clock::time_point::max());

  // Hands the turn to the next queued writer, or frees it.
  void release();

  // Wakes every queued writer with closed, and later writers get closed at
  // once; the writer holding the turn keeps it until it releases it.
  void close();

 private:
  struct Waiter;

  boost::asio::any_io_executor ex_;
  bool held_ = false;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velmora::net
