#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::net {

// A one-way flag that coroutines can wait for, between tasks of one strand:
// checking the flag and starting the wait cannot miss a set() in between.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool isSet() const { return set_; }

  // Returns once the flag is set, or early when this wait is cancelled; the
  // caller looks at isSet() afterwards.
  boost::asio::awaitable<void> wait() {
    if (set_) {
      co_return;
    }
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace velmora::net
