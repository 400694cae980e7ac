#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "app/io_contexts.hpp"
#include "app/role.hpp"
#include "admin/console.hpp"
#include "api/server.hpp"
#include "base/cpu_budget.hpp"
#include "engine/stream.hpp"
#include "mail/code_sender.hpp"
#include "net/http_server.hpp"
#include "privacy/privacy.hpp"
#include "store/store.hpp"

namespace velmora::app {

// A backlog of old records larger than one cleanup run can retire is worked
// off in runs this far apart, rather than one an hour.
inline constexpr std::chrono::milliseconds kCleanupResume = std::chrono::minutes(1);

// How often the service's own background work runs; tests shorten them.
struct AppIntervals {
  // How often the one-instance lock of a PostgreSQL store is checked.
  std::chrono::milliseconds lockCheck{1000};
  // How often a standby tries that lock while another instance holds it.
  std::chrono::milliseconds standbyPoll{store::LockWait{}.interval};
  // How often retention cleanup runs while a deletion journal is configured,
  // and how soon a run that ran out of time with work left is followed by
  // the next (never later than the interval).
  std::chrono::milliseconds cleanup{std::chrono::hours(1)};
  std::chrono::milliseconds cleanupResume{kCleanupResume};
};

// The running service: owns every component, declared in dependency order so
// that each is destroyed only after everything that uses it. The I/O contexts
// come after the store, the engine, the client API and the blocking pool,
// because coroutines abandoned in them still refer to those; the listeners
// come after the contexts, because they hold sockets and strands of them.
class App {
 public:
  explicit App(Config config, AppIntervals intervals = {})
      : config_(std::move(config)),
        lockCheckInterval_(intervals.lockCheck),
        standbyPollInterval_(intervals.standbyPoll),
        cleanupInterval_(intervals.cleanup),
        cleanupResume_(std::min(intervals.cleanupResume, intervals.cleanup)) {}
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds and starts every component in start-up order; on failure returns
  // the one fatal log line, and what was built is torn down by stop(). A
  // standby first waits here, with nothing else started, until it holds the
  // database's lock; interrupted meanwhile, it returns success with nothing
  // started.
  Error start();
  // Ends a standby's wait in start(); callable from any thread, once the
  // process is to stop. Nothing to do for an instance that serves.
  void interrupt() { standbyStop_.cancel(); }
  // Standby until the database's lock is held, then active.
  Role role() const { return role_.load(); }
  // Stops serving under one deadline: live relays are closed at once, then
  // requests in flight get until the deadline to finish, then the relays'
  // sessions are ended, the threads stopped, and the store closed last.
  void stop(std::chrono::steady_clock::time_point deadline);

  unsigned short clientPort() const;
  unsigned short adminPort() const;
  unsigned short metricsPort() const;
  // Told once, from an I/O thread, when the service must stop with exit
  // status 1: another backend took the database's one-instance lock.
  void onFatal(std::function<void()> f) { onFatal_ = std::move(f); }

 private:
  Error openStore();
  Error openStandbyStore();
  // The role, as role() and the metrics tell it.
  void setRole(Role role);
  Error buildEngine();
  Error buildServer();
  Error startPrivacy();
  Error startConsole();
  // The gauges read from the store at every scrape, and the listener of
  // VELMORA_METRICS_LISTEN when it is set and not yet open.
  Error startMetrics();
  // The listener of VELMORA_METRICS_LISTEN: /metrics, and /readyz ("standby"
  // until this instance holds the database).
  Error openMetricsListener();
  // The settings of both listeners; headers go on every answer of the one.
  net::ServerOptions serverOptions(const net::HeaderList& headers) const;
  boost::asio::awaitable<void> keepLock();
  boost::asio::awaitable<void> cleanupLoop();

  Config config_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<engine::StreamFactory> engine_;
  std::unique_ptr<mail::CodeSender> mailer_;
  std::unique_ptr<api::Server> server_;
  std::unique_ptr<privacy::Privacy> privacy_;
  std::unique_ptr<admin::Console> console_;
  boost::asio::thread_pool blocking_{8};
  // Pilot mode's mail: each send may wait on the mail server for its whole deadline.
  std::unique_ptr<boost::asio::thread_pool> mail_;
  // The console's admin key derivations: one thread, held to a twentieth of
  // a core whenever others want the CPU. The budget outlives the thread.
  CpuBudget keyBudget_{0.05};
  std::unique_ptr<boost::asio::thread_pool> keys_;
  // Two, not one per core: the I/O threads only move bytes and parse, as the
  // store, mail and key derivations run on pools of their own; the second
  // keeps one busy connection from holding up every other.
  IoContexts io_{2};
  std::unique_ptr<net::HttpServer> http_;
  std::unique_ptr<net::HttpServer> adminHttp_;
  std::unique_ptr<net::HttpServer> metricsHttp_;
  bool stopped_ = false;
  std::function<void()> onFatal_;
  const std::chrono::milliseconds lockCheckInterval_;
  std::atomic<Role> role_{config_.standby ? Role::standby : Role::active};
  const Ctx standbyStop_ = Ctx::cancellable();
  const std::chrono::milliseconds standbyPollInterval_;
  const std::chrono::milliseconds cleanupInterval_;
  const std::chrono::milliseconds cleanupResume_;
};

// The whole life of the process: start-up from the environment, serving, and
// shutdown on SIGINT or SIGTERM. Returns the exit status.
int run();

}  // namespace velmora::app
