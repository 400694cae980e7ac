#include "net/deadline_watch.hpp"

namespace velmora::net {

void DeadlineWatch::begin(Clock::time_point deadline, std::weak_ptr<const void> owner) {
  underWay_ = true;
  expired_ = false;
  deadline_ = deadline;
  arm(std::move(owner));
}

void DeadlineWatch::arm(std::weak_ptr<const void> owner) {
  if (armed_ && firesAt_ <= deadline_) {
    return;  // fires first and looks again
  }
  armed_ = true;
  firesAt_ = deadline_;
  timer_.expires_at(firesAt_);
  timer_.async_wait([this, owner](const boost::system::error_code& ec) {
    auto alive = owner.lock();
    if (ec || !alive) {
      return;  // replaced by a sooner one, cancelled, or the owner is gone
    }
    armed_ = false;
    if (!underWay_) {
      return;
    }
    if (Clock::now() >= deadline_) {
      expired_ = onExpired_();
      return;
    }
    arm(owner);
  });
}

}  // namespace velmora::net
