#include "net/write_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

namespace velmora::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Turn = WriteQueue::Turn;
using Clock = WriteQueue::Clock;

// One thread runs everything, so the queue sees tasks of one strand. Runs
// are bounded, so a writer left waiting fails the test instead of hanging it.
struct Fixture {
  asio::io_context io;
  WriteQueue queue{io.get_executor()};
  std::vector<std::string> log;
  int holders = 0;
  int mostHolders = 0;

  // A writer that takes the turn, holds it across a few suspensions (as a
  // real write does) and gives it back.
  asio::awaitable<void> writer(std::string name, Clock::time_point deadline) {
    Turn turn = co_await queue.acquire(deadline);
    if (turn != Turn::granted) {
      log.push_back(name + (turn == Turn::closed ? ":closed" : ":timed out"));
      co_return;
    }
    mostHolders = std::max(mostHolders, ++holders);
    log.push_back(name);
    for (int i = 0; i < 3; ++i) {
      co_await asio::post(io.get_executor(), asio::use_awaitable);
    }
    --holders;
    queue.release();
  }

  void spawn(std::string name, Clock::time_point deadline = Clock::time_point::max()) {
    asio::co_spawn(io, writer(std::move(name), deadline), asio::detached);
  }
};

TEST(WriteQueue, OneWriterAtATimeInArrivalOrder) {
  Fixture f;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    f.spawn(name);
  }
  f.io.run_for(5s);
  EXPECT_EQ(f.log, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(f.mostHolders, 1);
  // Freed at the end: the next writer has it at once.
  f.log.clear();
  f.spawn("f");
  f.io.restart();
  f.io.run_for(5s);
  EXPECT_EQ(f.log, (std::vector<std::string>{"f"}));
}

// A writer whose deadline passes in the queue leaves it; the turn goes on
// past it to the writers behind.
TEST(WriteQueue, AWaiterPastItsDeadlineLeavesTheQueue) {
  Fixture f;
  bool holding = false;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        holding = co_await f.queue.acquire() == Turn::granted;
      },
      asio::detached);
  f.io.run_for(5s);
  ASSERT_TRUE(holding);
  f.spawn("late", Clock::now() + 10ms);
  f.spawn("patient");
  f.io.restart();
  f.io.run_for(200ms);
  EXPECT_EQ(f.log, (std::vector<std::string>{"late:timed out"}));
  f.queue.release();
  f.io.restart();
  f.io.run_for(5s);
  EXPECT_EQ(f.log, (std::vector<std::string>{"late:timed out", "patient"}));
}

// A turn handed over counts even when the deadline passed before the waiter
// woke: it was granted in order, and the caller judges the time itself.
TEST(WriteQueue, AGrantedTurnCountsPastTheDeadline) {
  Fixture f;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        co_await f.queue.acquire();
        f.spawn("next", Clock::now() + 5ms);
        // Let the waiter queue, then hold the thread past its deadline.
        co_await asio::post(f.io.get_executor(), asio::use_awaitable);
        std::this_thread::sleep_for(20ms);
        f.queue.release();
      },
      asio::detached);
  f.io.run_for(5s);
  EXPECT_EQ(f.log, (std::vector<std::string>{"next"}));
}

// Closing wakes the queued writers, refuses later ones, and leaves the
// holder its turn; its release then frees nothing for anybody.
TEST(WriteQueue, CloseFailsQueuedAndLaterWriters) {
  Fixture f;
  Turn holderTurn = Turn::timedOut;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        holderTurn = co_await f.queue.acquire();
        f.spawn("b");
        f.spawn("c");
        co_await asio::post(f.io.get_executor(), asio::use_awaitable);
        f.queue.close();
        co_await asio::post(f.io.get_executor(), asio::use_awaitable);
        f.log.push_back("holder still writing");
        f.queue.release();
        f.spawn("d");
      },
      asio::detached);
  f.io.run_for(5s);
  EXPECT_EQ(holderTurn, Turn::granted);
  EXPECT_EQ(f.log, (std::vector<std::string>{"b:closed", "c:closed", "holder still writing",
                                             "d:closed"}));
}

}  // namespace
}  // namespace velmora::net
