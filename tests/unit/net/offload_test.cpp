/*
 * Checks how offload runs work on a thread pool and hands the result back to a coroutine on an
 * io_context: values, thrown exceptions and void work. Each test bounds the io_context with
 * run_for, so a lost answer fails an expectation instead of hanging.
 */
#include "net/offload.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <stdexcept>

namespace velmora::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Offload, AnswersWithoutWaitingForJobsQueuedBehindIt) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  int got = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // While the first job runs, a second one that waits for the caller
        // is queued on the one pool thread.
        got = co_await offload(pool, [&] {
          asio::post(pool, [released] { released.wait(); });
          return 7;
        });
        release.set_value();
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_EQ(got, 7);
  if (got != 7) {
    // Without an answer the coroutine never reached its own set_value, so the queued job could
    // still block and join would hang. A second set_value after success would throw.
    release.set_value();
  }
  pool.join();
}

TEST(Offload, CarriesExceptionsAndVoidWork) {
  asio::io_context io;
  asio::thread_pool pool(2);
  std::string caught;
  bool ran = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await offload(pool, []() -> int { throw std::runtime_error("store down"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
        // This runs on the same coroutine after the catch.
        co_await offload(pool, [&] { ran = true; });
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_EQ(caught, "store down");
  EXPECT_TRUE(ran);
  pool.join();
}

}  // namespace
}  // namespace velmora::net
