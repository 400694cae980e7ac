#include "engine/event_queue.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <stdexcept>
#include <utility>

namespace velmora::engine {

namespace asio = boost::asio;

// One suspended push() or pop(). The wake-up is a message on a one-slot
// thread-safe channel bound to the waiter's executor: a wake-up sent before
// the waiter starts receiving stays in the slot, so none is lost, and the
// waiter always resumes on its own executor.
struct EventQueue::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : signal(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
};

namespace {

// Removes a waiter from its list on every way out of a wait, including the
// destruction of a coroutine frame that is never resumed, so that no later
// wake-up reaches a waiter whose executor may be gone.
template <class Forget>
class Unregister {
 public:
  explicit Unregister(Forget forget) : forget_(std::move(forget)) {}
  ~Unregister() { forget_(); }
  Unregister(const Unregister&) = delete;
  Unregister& operator=(const Unregister&) = delete;

 private:
  Forget forget_;
};

}  // namespace

EventQueue::EventQueue(std::size_t capacity) : capacity_(capacity) {
  // A queue without room would leave every waiting producer asleep for good.
  if (capacity == 0) {
    throw std::invalid_argument("EventQueue capacity must be at least 1");
  }
}

EventQueue::~EventQueue() = default;

std::size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// Runs under mu_: a waiter unregisters under mu_ too, also when its frame is
// destroyed with its io_context, so it is never woken once its executor may be
// gone. try_send only posts the waiter's resumption, never runs it inline.
void EventQueue::wakeAll(WaiterList& waiters) {
  for (const auto& w : waiters) {
    // A full slot already holds a wake-up, which is all the waiter needs.
    w->signal.try_send(boost::system::error_code{});
  }
  waiters.clear();
}

void EventQueue::forget(WaiterList& list, const std::shared_ptr<Waiter>& waiter) {
  if (!waiter) {
    return;
  }
  std::lock_guard lock(mu_);
  list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
}

bool EventQueue::tryPush(SubtitleEvent ev) {
  ev.queuedAt = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) {
    return false;
  }
  items_.push_back(std::move(ev));
  wakeAll(popWaiters_);
  return true;
}

asio::awaitable<bool> EventQueue::push(SubtitleEvent ev) {
  // A wait for room counts: the client sees the event that much later.
  ev.queuedAt = std::chrono::steady_clock::now();
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  Unregister unregister([&] { forget(pushWaiters_, waiter); });
  for (;;) {
    bool queued = false;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        closed = true;
      } else if (items_.size() < capacity_) {
        items_.push_back(std::move(ev));
        wakeAll(popWaiters_);
        queued = true;
      } else {
        if (!waiter) {
          waiter = std::make_shared<Waiter>(ex);
        }
        pushWaiters_.push_back(waiter);
      }
    }
    if (closed) {
      co_return false;
    }
    if (queued) {
      co_return true;
    }
    // Every change wakes all waiters of the other side, so a wake-up only
    // means "look again".
    auto [ec] = co_await waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return false;
    }
  }
}

asio::awaitable<std::optional<SubtitleEvent>> EventQueue::pop() {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  Unregister unregister([&] { forget(popWaiters_, waiter); });
  for (;;) {
    std::optional<SubtitleEvent> ev;
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      // Queued events are delivered even after close: the stream's last
      // captions must still reach the client.
      if (!items_.empty()) {
        ev = std::move(items_.front());
        items_.pop_front();
        wakeAll(pushWaiters_);
      } else if (closed_) {
        ended = true;
      } else {
        if (!waiter) {
          waiter = std::make_shared<Waiter>(ex);
        }
        popWaiters_.push_back(waiter);
      }
    }
    if (ended) {
      co_return std::nullopt;
    }
    if (ev) {
      co_return ev;
    }
    auto [ec] = co_await waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return std::nullopt;
    }
  }
}

void EventQueue::close() {
  std::lock_guard lock(mu_);
  if (closed_) {
    return;
  }
  closed_ = true;
  wakeAll(popWaiters_);
  wakeAll(pushWaiters_);
}

}  // namespace velmora::engine
