#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <utility>

namespace velmora::engine::testing {

// Runs one coroutine to completion on a private io_context and returns its
// result (which need not be default-constructible, unlike co_spawn's own).
template <class T>
T runCoro(boost::asio::awaitable<T> coro) {
  boost::asio::io_context io;
  std::optional<T> result;
  auto done = boost::asio::co_spawn(
      io,
      [&result, coro = std::move(coro)]() mutable -> boost::asio::awaitable<void> {
        result.emplace(co_await std::move(coro));
      },
      boost::asio::use_future);
  io.run();
  done.get();
  return std::move(*result);
}

}  // namespace velmora::engine::testing
