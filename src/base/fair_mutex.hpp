#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace velmora {

// A timed mutex that hands itself to its waiters in the order they came. Under
// steady contention (every relay charging through one lock) no waiter is
// passed over, so the longest wait stays near the queue's length times the
// time the lock is held. Meets TimedLockable, for std::unique_lock.
class FairTimedMutex {
 public:
  using Clock = std::chrono::steady_clock;

  void lock() { acquire(nullptr); }
  bool try_lock() {
    std::lock_guard<std::mutex> g(m_);
    if (held_ || !queue_.empty()) {
      return false;
    }
    held_ = true;
    return true;
  }
  bool try_lock_until(Clock::time_point deadline) { return acquire(&deadline); }
  template <class Rep, class Period>
  bool try_lock_for(std::chrono::duration<Rep, Period> d) {
    return try_lock_until(Clock::now() + d);
  }
  // How many wait in the line now.
  std::size_t waiters() {
    std::lock_guard<std::mutex> g(m_);
    return queue_.size();
  }

  void unlock() {
    std::lock_guard<std::mutex> g(m_);
    held_ = false;
    // Only the first waiter can take it: wake that one alone.
    if (!queue_.empty()) {
      queue_.front()->notify_one();
    }
  }

 private:
  bool acquire(const Clock::time_point* deadline) {
    std::unique_lock<std::mutex> g(m_);
    if (!held_ && queue_.empty()) {
      held_ = true;
      return true;
    }
    std::condition_variable me;
    queue_.push_back(&me);
    auto mine = [&] { return !held_ && queue_.front() == &me; };
    if (deadline == nullptr) {
      me.wait(g, mine);
    } else if (!me.wait_until(g, *deadline, mine)) {
      // Out of the line; if it was first, the next one may take the lock now.
      const bool wasFirst = queue_.front() == &me;
      std::erase(queue_, &me);
      if (wasFirst && !held_ && !queue_.empty()) {
        queue_.front()->notify_one();
      }
      return false;
    }
    queue_.pop_front();
    held_ = true;
    return true;
  }

  std::mutex m_;
  bool held_ = false;
  std::deque<std::condition_variable*> queue_;  // waiters, first come first
};

}  // namespace velmora
