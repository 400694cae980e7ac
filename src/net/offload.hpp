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

namespace velmora::net {

// Runs blocking work (database, mail, key derivation) on the given pool and
// resumes the calling coroutine on its own executor with the result (or the
// exception). The result goes straight to the caller: queued on the pool, it
// would wait behind every job queued there meanwhile.
template <class F>
auto offload(boost::asio::thread_pool& pool, F f)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Answer = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                                    void(std::exception_ptr, std::optional<R>)>;
  auto run = [&pool, &f](auto handler) {
    // The caller's executor keeps work counted until the answer is delivered.
    auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(pool, [f = std::move(f), handler = std::move(handler),
                             home = std::move(home)]() mutable {
      std::exception_ptr e;
      if constexpr (std::is_void_v<R>) {
        try {
          f();
        } catch (...) {
          e = std::current_exception();
        }
        boost::asio::dispatch(home, [handler = std::move(handler), e]() mutable {
          std::move(handler)(e);
        });
      } else {
        std::optional<R> r;
        try {
          r.emplace(f());
        } catch (...) {
          e = std::current_exception();
        }
        boost::asio::dispatch(home, [handler = std::move(handler), e, r = std::move(r)]() mutable {
          std::move(handler)(e, std::move(r));
        });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Answer>(
        std::move(run), boost::asio::use_awaitable);
  } else {
    std::optional<R> r = co_await boost::asio::async_initiate<
        const boost::asio::use_awaitable_t<>&, Answer>(std::move(run),
                                                       boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace velmora::net
