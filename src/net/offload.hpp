#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

namespace velmora::net {

// Runs blocking work (database, mail, key derivation) on the given pool and
// resumes the calling coroutine on its own executor with the result (or the
// exception). The result goes straight to the caller: queued on the pool, it
// would wait behind every job queued there meanwhile.
template <class F>
auto offload(boost::asio::thread_pool& pool, F f)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // What travels back: the result, or nothing for void work.
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto run = [&pool, &f](auto handler) {
    // The caller's executor keeps work counted until the answer is delivered.
    auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(pool, [f = std::move(f), handler = std::move(handler),
                             home = std::move(home)]() mutable {
      std::exception_ptr e;
      std::optional<Value> r;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          r.emplace();
        } else {
          r.emplace(f());
        }
      } catch (...) {
        e = std::current_exception();
      }
      boost::asio::dispatch(home, [handler = std::move(handler), e, r = std::move(r)]() mutable {
        std::move(handler)(e, std::move(r));
      });
    });
  };
  std::optional<Value> r =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<Value>)>(
          std::move(run), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*r);
  }
}

}  // namespace velmora::net
