#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/metrics.hpp"

// The count of one server's open sockets. Shared with the sockets, so that a
// WebSocket taken over from the server still gives its place back when it
// closes, even after the server is gone. Internal to the HTTP server.
namespace velmora::net::detail {

class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::size_t max, metrics::Gauge open = metrics::Gauge())
      : max_(max), openGauge_(open) {}

  // One open socket's place, given back when destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) {
        owner_->open_.fetch_sub(1);
        owner_->openGauge_.dec();
      }
    }

   private:
    friend class ConnectionSlots;
    explicit Slot(std::shared_ptr<ConnectionSlots> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<ConnectionSlots> owner_;
  };

  // A place for one more socket; empty when all are taken.
  static std::optional<Slot> take(const std::shared_ptr<ConnectionSlots>& slots) {
    std::size_t n = slots->open_.load();
    do {
      if (n >= slots->max_) {
        return std::nullopt;
      }
    } while (!slots->open_.compare_exchange_weak(n, n + 1));
    slots->openGauge_.inc();
    return Slot(slots);
  }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> open_{0};
  const metrics::Gauge openGauge_;
};

}  // namespace velmora::net::detail
