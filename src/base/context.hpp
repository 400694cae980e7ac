#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.hpp"

namespace velmora {

// The caller's deadline and cancellation, handed to every store operation.
// Copies share the cancellation flag.
class Ctx {
 public:
  using Clock = std::chrono::steady_clock;

  static Ctx background() { return Ctx{}; }
  static Ctx withTimeout(Clock::duration d) {
    Ctx c;
    c.deadline_ = Clock::now() + d;
    return c;
  }
  // A context that can be cancelled through cancel().
  static Ctx cancellable() {
    Ctx c;
    c.cancelled_ = std::make_shared<Cancellation>();
    return c;
  }

  // Marks the context cancelled and runs every callback registered with
  // onCancel, on this thread.
  void cancel() const {
    if (cancelled_) {
      std::lock_guard<std::mutex> lock(cancelled_->mu);
      cancelled_->flag.store(true, std::memory_order_relaxed);
      for (const auto& [id, fn] : cancelled_->wakers) {
        fn();
      }
    }
  }
  bool cancelled() const { return cancelled_ && cancelled_->flag.load(std::memory_order_relaxed); }

  // While the returned hook lives, a cancel() of this context runs fn (short,
  // thread-safe, taking no lock of its own), so that a thread blocked in a
  // wait of its own can be woken rather than look at the flag now and then.
  // A context cancelled before the call does not run fn: check() after it.
  class CancelHook;
  [[nodiscard]] CancelHook onCancel(std::function<void()> fn) const;
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  // Success while the context is live; ErrCanceled or ErrDeadlineExceeded once it is not.
  Error check() const {
    if (cancelled()) {
      return ErrCanceled;
    }
    if (deadline_ && Clock::now() >= *deadline_) {
      return ErrDeadlineExceeded;
    }
    return {};
  }

 private:
  struct Cancellation {
    std::atomic<bool> flag{false};
    std::mutex mu;  // guards wakers and next, and is held while the wakers run
    std::map<std::uint64_t, std::function<void()>> wakers;
    std::uint64_t next = 0;
  };
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<Cancellation> cancelled_;
};

class Ctx::CancelHook {
 public:
  CancelHook() = default;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  // Once the destructor returns, the callback is not running and never runs.
  ~CancelHook() {
    if (state_) {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->wakers.erase(id_);
    }
  }

 private:
  friend class Ctx;
  CancelHook(std::shared_ptr<Cancellation> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<Cancellation> state_;
  std::uint64_t id_ = 0;
};

inline Ctx::CancelHook Ctx::onCancel(std::function<void()> fn) const {
  if (!cancelled_) {
    return {};
  }
  std::lock_guard<std::mutex> lock(cancelled_->mu);
  const std::uint64_t id = cancelled_->next++;
  cancelled_->wakers.emplace(id, std::move(fn));
  return CancelHook(cancelled_, id);
}

}  // namespace velmora
