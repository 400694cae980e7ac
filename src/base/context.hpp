#pragma once

#include <atomic>
#include <chrono>
#include <memory>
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
    c.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    return c;
  }

  void cancel() const {
    if (cancelled_) {
      cancelled_->store(true, std::memory_order_relaxed);
    }
  }
  bool cancelled() const { return cancelled_ && cancelled_->load(std::memory_order_relaxed); }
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
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace velmora
