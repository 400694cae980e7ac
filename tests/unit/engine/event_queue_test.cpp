/*
 * Checks a bounded queue whose push() and pop() are coroutines that suspend while it is full or
 * empty. Most tests run on one thread: they spawn a wait, let settle() run whatever is ready, then
 * look at the result struct to see whether the coroutine finished or is still suspended. The
 * others cover cancellation, a destroyed context and two contexts on separate threads. After
 * close(), queued events are still delivered and then pop() yields an empty optional.
 */
#include "engine/event_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::engine {
namespace {

namespace asio = boost::asio;

SubtitleEvent caption(std::string id) {
  SubtitleEvent ev;
  ev.type = "caption";
  ev.sentenceId = std::move(id);
  return ev;
}

// Runs what is ready; poll() leaves a context stopped once it runs out of work.
void settle(asio::io_context& io) {
  io.restart();
  // Does not block, so a coroutine that is still waiting stays suspended and the test can check
  // for that instead of hanging.
  io.poll();
}

// Collects the outcome of a pop() spawned on an io_context.
struct PopResult {
  // Tells a pop that ended without an event, because the queue closed, from one still waiting; ev
  // is empty in both cases.
  bool done = false;
  std::optional<SubtitleEvent> ev;
};

// The coroutine starts only when the context runs. It keeps references to the queue and the
// result, so both must outlive it.
void spawnPop(asio::io_context& io, EventQueue& q, PopResult& out) {
  asio::co_spawn(
      io,
      [&q, &out]() -> asio::awaitable<void> {
        out.ev = co_await q.pop();
        out.done = true;
      },
      asio::detached);
}

struct PushResult {
  bool done = false;
  // Means something only once done is true; false then says the queue was closed.
  bool queued = false;
};

void spawnPush(asio::io_context& io, EventQueue& q, SubtitleEvent ev, PushResult& out) {
  asio::co_spawn(
      io,
      [&q, &out, ev = std::move(ev)]() mutable -> asio::awaitable<void> {
        out.queued = co_await q.push(std::move(ev));
        out.done = true;
      },
      asio::detached);
}

TEST(EventQueue, PushWaitsForRoomAndResumesWhenConsumerPops) {
  asio::io_context io;
  EventQueue q(1);
  ASSERT_TRUE(q.tryPush(caption("a")));
  EXPECT_FALSE(q.tryPush(caption("x")));

  PushResult pushed;
  spawnPush(io, q, caption("b"), pushed);
  settle(io);
  EXPECT_FALSE(pushed.done);
  // A push that waits is not counted: the one place is taken by "a" and "b" is still held by the
  // coroutine.
  EXPECT_EQ(q.size(), 1U);

  PopResult first;
  spawnPop(io, q, first);
  settle(io);
  ASSERT_TRUE(first.done && first.ev);
  EXPECT_EQ(first.ev->sentenceId, "a");
  // Taking "a" made room, and the waiting push finished within the same settle() without another
  // call on the queue.
  EXPECT_TRUE(pushed.done && pushed.queued);

  PopResult second;
  spawnPop(io, q, second);
  settle(io);
  ASSERT_TRUE(second.done && second.ev);
  EXPECT_EQ(second.ev->sentenceId, "b");
}

TEST(EventQueue, PopWaitsForPushAndCloseDrainsQueuedEventsBeforeTheEnd) {
  asio::io_context io;
  EventQueue q(4);
  PopResult waiting;
  spawnPop(io, q, waiting);
  settle(io);
  EXPECT_FALSE(waiting.done);
  ASSERT_TRUE(q.tryPush(caption("a")));
  settle(io);
  ASSERT_TRUE(waiting.done && waiting.ev);
  EXPECT_EQ(waiting.ev->sentenceId, "a");

  ASSERT_TRUE(q.tryPush(caption("b")));
  ASSERT_TRUE(q.tryPush(caption("c")));
  q.close();
  q.close();
  EXPECT_FALSE(q.tryPush(caption("late")));
  std::vector<std::string> seen;
  // One pop more than there are events: the first two give "b" and "c", the third must finish
  // empty instead of waiting.
  for (int i = 0; i < 3; ++i) {
    PopResult r;
    spawnPop(io, q, r);
    settle(io);
    ASSERT_TRUE(r.done);
    if (r.ev) {
      seen.push_back(r.ev->sentenceId);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
}

TEST(EventQueue, CloseWakesWaitingPopAndWaitingPush) {
  asio::io_context io;
  EventQueue empty(1);
  PopResult popped;
  spawnPop(io, empty, popped);

  EventQueue full(1);
  ASSERT_TRUE(full.tryPush(caption("a")));
  PushResult pushed;
  spawnPush(io, full, caption("b"), pushed);
  settle(io);
  ASSERT_FALSE(popped.done);
  ASSERT_FALSE(pushed.done);

  empty.close();
  full.close();
  settle(io);
  EXPECT_TRUE(popped.done);
  EXPECT_FALSE(popped.ev);
  EXPECT_TRUE(pushed.done);
  EXPECT_FALSE(pushed.queued);
  // The event that was waiting is dropped; the one already queued is kept.
  EXPECT_EQ(full.size(), 1U);

  // The queue is both full and closed here, and closed must win: the push ends at once instead of
  // waiting for room.
  PushResult afterClose;
  spawnPush(io, full, caption("c"), afterClose);
  settle(io);
  EXPECT_TRUE(afterClose.done);
  EXPECT_FALSE(afterClose.queued);
}

TEST(EventQueue, CancelledWaitsTakeNothingAndLeaveTheQueueUsable) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  EventQueue q(1);
  bool popCancelled = false;
  bool pushCancelled = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(1));
        // The operator finishes with the first side to complete and cancels the other. The
        // variant's index names the winner, so 1 means the timer.
        auto r = co_await (q.pop() || t.async_wait(asio::use_awaitable));
        popCancelled = r.index() == 1;

        // If the cancelled pop were still registered as a waiter, it could take this event or be
        // resumed after its end.
        q.tryPush(caption("a"));
        asio::steady_timer t2(io, std::chrono::milliseconds(1));
        auto r2 = co_await (q.push(caption("b")) || t2.async_wait(asio::use_awaitable));
        pushCancelled = r2.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(popCancelled);
  EXPECT_TRUE(pushCancelled);

  PopResult r;
  spawnPop(io, q, r);
  settle(io);
  ASSERT_TRUE(r.done && r.ev);
  // Getting "a" and then an empty queue shows that the cancelled push of "b" left nothing behind.
  EXPECT_EQ(r.ev->sentenceId, "a");
  EXPECT_EQ(q.size(), 0U);
}

TEST(EventQueue, WaiterWhoseContextIsGoneIsNotWokenLater) {
  auto q = std::make_shared<EventQueue>(1);
  {
    // Declared before the context so that it outlives the coroutine, whose suspended frame is
    // destroyed together with the context.
    PopResult r;
    asio::io_context io;
    spawnPop(io, *q, r);
    settle(io);
    ASSERT_FALSE(r.done);
  }
  // The abandoned pop must have unregistered itself; waking it would touch a dead context.
  EXPECT_TRUE(q->tryPush(caption("a")));
  q->close();
}

TEST(EventQueue, ConsumerAndProducerOnSeparateThreadsEachResumeOnTheirOwn) {
  constexpr int kEvents = 2000;
  // Room for 4 against 2000 events gives both sides reason to suspend and be woken from the other
  // thread.
  EventQueue q(4);
  asio::io_context consumerIo;
  asio::io_context producerIo;
  std::vector<std::string> received;
  bool consumerOnOwnThread = true;
  bool producerOnOwnThread = true;
  int pushedOk = 0;

  std::thread::id consumerThread;
  std::thread::id producerThread;
  asio::co_spawn(
      consumerIo,
      [&]() -> asio::awaitable<void> {
        while (auto ev = co_await q.pop()) {
          // Checked after each resume: a pop woken by a push from the producer thread must
          // continue on the thread that runs consumerIo.
          consumerOnOwnThread = consumerOnOwnThread && std::this_thread::get_id() == consumerThread;
          received.push_back(ev->sentenceId);
        }
      },
      asio::detached);
  asio::co_spawn(
      producerIo,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kEvents; ++i) {
          pushedOk += (co_await q.push(caption(std::to_string(i)))) ? 1 : 0;
          producerOnOwnThread = producerOnOwnThread && std::this_thread::get_id() == producerThread;
        }
        // Ends the consumer's loop once the queue is drained; without it the last pop() would wait
        // forever and the consumer thread could not be joined.
        q.close();
      },
      asio::detached);

  std::thread consumer([&] {
    // Set before run(), so the coroutine, which runs on this same thread, reads a finished value.
    consumerThread = std::this_thread::get_id();
    consumerIo.run();
  });
  std::thread producer([&] {
    producerThread = std::this_thread::get_id();
    producerIo.run();
  });
  // The results are plain variables without a lock, so they may be read only after both joins.
  producer.join();
  consumer.join();

  EXPECT_EQ(pushedOk, kEvents);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(received[i], std::to_string(i));
  }
  EXPECT_TRUE(consumerOnOwnThread);
  EXPECT_TRUE(producerOnOwnThread);
}

}  // namespace
}  // namespace velmora::engine
