#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/event_queue.hpp"
#include "engine/qwen/factory.hpp"
#include "support/fake_provider.hpp"

namespace velmora::engine::qwen::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Generous: the machine may be loaded; waits end as soon as the thing happens.
inline constexpr auto kWait = 20s;

// Log lines written by the engine, kept for assertions.
class LogSink {
 public:
  LogFn fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(std::string_view line) const {
    for (const auto& l : lines()) {
      if (l == line) {
        return true;
      }
    }
    return false;
  }
  bool anyStartingWith(std::string_view prefix) const {
    for (const auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A running I/O thread, like one of the service's I/O contexts.
class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() { halt(); }
  // Stops the thread. Work pending here may still refer to another thread's
  // context: destroy it with shutdown() while both contexts exist.
  void halt() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  void shutdown() { io_.shutdown(); }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs a coroutine here and waits for its result from the test thread.
  template <class T>
  T run(asio::awaitable<T> coro) {
    auto fut = asio::co_spawn(
        io_,
        [c = std::move(coro)]() mutable -> asio::awaitable<std::optional<T>> {
          co_return std::optional<T>(co_await std::move(c));
        },
        asio::use_future);
    if (fut.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return std::move(*fut.get());
  }

 private:
  // io_context keeps shutdown() protected; the harness needs it.
  struct Context : asio::io_context {
    using asio::execution_context::shutdown;
  };
  Context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

inline StartConfig config(std::string model = "standard", std::string source = "auto",
                          std::string target = "en") {
  return StartConfig{"start", std::move(source), std::move(target), std::move(model)};
}

// What a reader of a stream's queue saw.
struct Drained {
  std::vector<SubtitleEvent> events;
  bool ended = false;  // the queue was closed
};

// The engine against a fake provider, with shortened limits.
class QwenTest : public ::testing::Test {
 protected:
  // A stream runs beside the relay that started it: stop the relay's
  // thread, then drop what is pending there, before the provider goes.
  ~QwenTest() override {
    factory_.reset();
    relayIo_.halt();
    relayIo_.shutdown();
  }

  Timeouts shortTimeouts() {
    Timeouts t;
    t.connect = 3s;
    t.send = 2s;
    t.finish = 1s;
    t.closeWait = 500ms;
    return t;
  }

  // Options for a factory that talks to provider and logs into log_.
  FactoryOptions factoryOptions(test::FakeProvider& provider,
                                std::optional<Timeouts> timeouts = std::nullopt) {
    FactoryOptions o;
    o.timeouts = timeouts ? *timeouts : shortTimeouts();
    o.extraCaPem = provider.caPem();
    o.endpoint = provider.url();
    o.log = log_.fn();
    return o;
  }

  std::shared_ptr<Factory> makeFactory(FactoryOptions o) {
    auto f = newFactory("test-key", "ws-1", "cn-beijing", std::move(o));
    EXPECT_TRUE(f.ok()) << f.error().text();
    return f.value();
  }
  std::shared_ptr<Factory> makeFactory(test::FakeProvider& provider,
                                       std::optional<Timeouts> timeouts = std::nullopt) {
    return makeFactory(factoryOptions(provider, timeouts));
  }

  Result<std::shared_ptr<TranslationStream>> start(Factory& factory, const StartConfig& cfg) {
    // start() takes references: the coroutine here keeps what they refer to.
    return relayIo_.run([](Factory& f, StartConfig c)
                            -> asio::awaitable<Result<std::shared_ptr<TranslationStream>>> {
      const Ctx ctx = Ctx::background();
      co_return co_await f.start(ctx, c);
    }(factory, cfg));
  }

  // Starts a stream that must start.
  std::shared_ptr<TranslationStream> open(test::FakeScript script,
                                          const StartConfig& cfg = config()) {
    provider_.setScript(std::move(script));
    factory_ = makeFactory(provider_);
    auto s = start(*factory_, cfg);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.value();
  }

  Error send(TranslationStream& s, std::string pcm) {
    return relayIo_.run(s.sendAudio(pcm));
  }

  // Reads until the queue ends, or until `count` events when given.
  Drained drain(TranslationStream& s, std::optional<std::size_t> count = std::nullopt) {
    auto queue = s.events();
    return relayIo_.run([](std::shared_ptr<EventQueue> q,
                           std::optional<std::size_t> n) -> asio::awaitable<Drained> {
      Drained d;
      while (!n || d.events.size() < *n) {
        auto ev = co_await q->pop();
        if (!ev) {
          d.ended = true;
          break;
        }
        d.events.push_back(std::move(*ev));
      }
      co_return d;
    }(queue, count));
  }

  LogSink log_;
  test::FakeProvider provider_;
  IoThread relayIo_;
  std::shared_ptr<Factory> factory_;
};

}  // namespace velmora::engine::qwen::testing
