/*
 * Suspends each queued writer on its own timer until its turn, its deadline or the close.
 * release() and close() dequeue a waiter and set its state before cancelling the timer, and
 * acquire() reads that state on waking. The fields have no lock, so callers share one strand.
 */
#include "net/write_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::net {

namespace asio = boost::asio;

// One queued writer. The timer doubles as the wake-up: it is cancelled when
// the turn is handed over or the queue closes, and state tells which.
struct WriteQueue::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  enum class State { waiting, granted, closed } state = State::waiting;
};

asio::awaitable<WriteQueue::Turn> WriteQueue::acquire(Clock::time_point deadline) {
  if (closed_) {
    co_return Turn::closed;
  }
  if (!held_) {
    held_ = true;
    co_return Turn::granted;
  }
  auto waiter = std::make_shared<Waiter>(ex_);
  waiter->timer.expires_at(deadline);
  waiters_.push_back(waiter);
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  switch (waiter->state) {
    case Waiter::State::granted:
      co_return Turn::granted;
    case Waiter::State::closed:
      co_return Turn::closed;
    case Waiter::State::waiting:
      break;
  }
  // Still waiting means nobody dequeued this waiter; left in place, it would later be granted a
  // turn that no one releases.
  std::erase(waiters_, waiter);
  co_return Turn::timedOut;
}

void WriteQueue::release() {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  // held_ stays true, so a writer arriving before the woken one resumes must queue.
  next->state = Waiter::State::granted;
  next->timer.cancel();
}

void WriteQueue::close() {
  closed_ = true;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) {
    w->state = Waiter::State::closed;
    w->timer.cancel();
  }
}

}  // namespace velmora::net
