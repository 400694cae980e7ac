#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace velmora::net {

// Watches the deadline of one operation at a time (a read, a write) with one
// timer that is set again only when it fires or must fire sooner, so an
// operation that ends in time costs no timer operation. Used on one strand:
// every call, and onExpired, run there.
//
// When the timer fires while an operation is under way and its deadline has
// passed, onExpired runs: it closes the connection, which ends the operation,
// and returns true, or returns false when the connection was closed already
// (the operation ends for that reason). expired() tells which. The owner
// hands in a weak pointer to itself: the timer's handler looks at nothing
// once the owner is gone.
class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineWatch(const boost::asio::any_io_executor& strand, std::function<bool()> onExpired)
      : timer_(strand), onExpired_(std::move(onExpired)) {}

  // An operation due by `deadline` begins.
  void begin(Clock::time_point deadline, std::weak_ptr<const void> owner);
  // The operation ended, in time or not.
  void end() { underWay_ = false; }
  // Between begin() and end().
  bool underWay() const { return underWay_; }
  // Whether the last operation's deadline closed the connection.
  bool expired() const { return expired_; }
  // The owner closes: the timer stops.
  void cancel() { timer_.cancel(); }

 private:
  void arm(std::weak_ptr<const void> owner);

  boost::asio::steady_timer timer_;
  std::function<bool()> onExpired_;
  bool armed_ = false;
  Clock::time_point firesAt_;   // when the armed timer fires
  Clock::time_point deadline_;  // of the operation under way
  bool underWay_ = false;
  bool expired_ = false;
};

}  // namespace velmora::net
