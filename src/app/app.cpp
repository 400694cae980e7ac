#include "app/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "admin/metrics_route.hpp"
#include "app/allocator.hpp"
#include "app/ops_lines.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/private_folder.hpp"
#include "net/limits.hpp"
#include "net/offload.hpp"
#include "net/readiness.hpp"
#include "store/errors.hpp"
#include "engine/mock/mock_stream.hpp"
#include "engine/qwen/factory.hpp"
#include "app/pilot.hpp"
#include "app/prices.hpp"
#include "app/systemd_notify.hpp"
#include "privacy/startup.hpp"

namespace velmora::app {

namespace {

constexpr std::chrono::seconds kShutdownDeadline{5};
constexpr std::chrono::seconds kPostgresOpenDeadline{10};
constexpr std::chrono::seconds kLockCheckDeadline{5};
constexpr std::string_view kStandbyWaitingLine = "calvaret_ops standby_waiting_for_database_lock";
constexpr std::string_view kTookOverLine = "calvaret_ops standby_took_over";
// Code requests whose mail can wait on the server at once; more queue.
constexpr std::size_t kMailThreads = 16;
// How long a scrape waits for the figures it reads from the store.
constexpr std::chrono::seconds kScrapeStoreDeadline{2};

// Whether the store can serve: empty when it can, else the reason code. The
// readiness gauge follows every check, from /readyz and from each scrape.
std::string checkReadiness(store::Store& store, const Ctx& ctx) {
  Error e = store.checkReady(ctx);
  metrics::metrics().ready.set(e ? 0 : 1);
  if (!e) {
    return {};
  }
  return e.is(store::ErrLockLost) ? "lock_lost" : "store_unavailable";
}

}  // namespace

App::~App() { stop(std::chrono::steady_clock::now() + kShutdownDeadline); }

Error App::openStore() {
  if (config_.standby) {
    return openStandbyStore();
  }
  if (!config_.postgresDsn.empty()) {
    auto store = store::Store::openPostgres(Ctx::withTimeout(kPostgresOpenDeadline),
                                            config_.postgresDsn, providerPrices());
    if (!store.ok()) {
      return Error::wrap("本地数据库连接失败：", store.error());
    }
    store_ = std::move(store.value());
    return {};
  }
  if (Error e = makeFolder(std::filesystem::path(config_.databasePath).parent_path().string())) {
    return e;
  }
  auto store = store::Store::open(config_.databasePath, providerPrices());
  if (!store.ok()) {
    return Error::wrap("本地数据库连接失败：", store.error());
  }
  store_ = std::move(store.value());
  return {};
}

// Where another instance holds the database's lock, a standby waits for it
// with nothing open to clients; stopped meanwhile, it leaves the store unset.
Error App::openStandbyStore() {
  store::LockWait wait;
  wait.stop = standbyStop_;
  wait.interval = standbyPollInterval_;
  bool waited = false;
  wait.onWaiting = [&waited] {
    waited = true;
    logLine(std::string(kStandbyWaitingLine));
    notifyStandby();
  };
  auto store = store::Store::openPostgresStandby(kPostgresOpenDeadline, config_.postgresDsn,
                                                 providerPrices(), wait);
  if (!store.ok()) {
    if (store.error().is(ErrCanceled)) {
      return {};
    }
    return Error::wrap("本地数据库连接失败：", store.error());
  }
  store_ = std::move(store.value());
  setRole(Role::active);
  if (waited) {
    logLine(std::string(kTookOverLine));
  }
  return {};
}

void App::setRole(Role role) {
  role_ = role;
  metrics::metrics().setStandby(role == Role::standby);
}

Error App::buildEngine() {
  metrics::metrics().useEngine(config_.translator);
  if (config_.translator != "qwen") {
    engine_ = std::make_shared<engine::MockStreamFactory>();
    return {};
  }
  engine::qwen::FactoryOptions options;
  options.endpoint = config_.qwenTestEndpoint;
  options.extraCaPem = config_.qwenTestCaPem;
  options.standardVadThreshold = config_.qwenVadThreshold;
  options.diagnostics = config_.qwenDiagnostics;
  auto factory = engine::qwen::newFactory(config_.qwenApiKey, config_.qwenWorkspaceId,
                                          config_.qwenRegion, std::move(options));
  if (!factory.ok()) {
    return Error::wrap("千问服务端配置无效：", factory.error());
  }
  engine_ = std::move(factory.value());
  return {};
}

Error App::buildServer() {
  api::ServerDeps deps{.store = *store_, .engine = *engine_, .blocking = blocking_};
  if (!config_.trustedProxyIp.empty()) {
    deps.trustedProxyIp = config_.trustedProxyIp;
  }
  deps.readiness = [store = store_.get()](const Ctx& ctx) { return checkReadiness(*store, ctx); };
  Result<std::unique_ptr<api::Server>> built;
  std::size_t invited = 0;
  if (!config_.pilot) {
    built = api::Server::newLocalServer(std::move(deps));
  } else {
    auto pilot = preparePilot(config_.pilotSettings, *store_);
    if (!pilot.ok()) {
      return pilot.error();
    }
    mailer_ = std::move(pilot->mailer);
    invited = pilot->invited.size();
    mail_ = std::make_unique<boost::asio::thread_pool>(kMailThreads);
    built = api::Server::newPilotServer(std::move(deps),
                                        {.mailer = mailer_.get(),
                                         .invited = std::move(pilot->invited),
                                         .pepper = std::move(pilot->pepper),
                                         .invitationFile = config_.pilotSettings.inviteFile,
                                         .mailPool = mail_.get()});
  }
  if (!built.ok()) {
    // The trusted proxy is checked last; its refusal names the setting.
    if (built.error().is(api::ErrTrustedProxyRefused)) {
      return Error::wrap("可信代理配置无效：", built.error());
    }
    return built.error();
  }
  server_ = std::move(built.value());
  if (config_.pilot) {
    logLine(pilotOnLine(config_.pilotSettings.totalAudioMinutes, invited,
                        config_.pilotSettings.smtpMode));
  }
  return {};
}

net::ServerOptions App::serverOptions(const net::HeaderList& headers) const {
  net::ServerOptions opts;
  opts.headers = headers;
  // The connection cap, not the descriptor table, must be what refuses the
  // excess: keep it well inside the descriptors the process may open.
  opts.maxConnections = static_cast<std::size_t>(
      std::min<std::uint64_t>(opts.maxConnections, net::descriptorLimit() / 4));
  return opts;
}

Error App::startPrivacy() {
  // Deleting a user closes its live relays at once (under the store lock).
  privacy_ = std::make_unique<privacy::Privacy>(
      *store_, [server = server_.get()](const std::string& userId) {
        server->liveRelays().closeUser(userId);
      });
  // Without a journal, accounts cannot be deleted and nothing expires.
  if (config_.privacyJournal.empty()) {
    return {};
  }
  metrics::metrics().enableCleanupTimestamp();
  const privacy::JournalSettings settings{config_.privacyJournal, config_.privacyPepperB64,
                                          config_.privacyCleanup};
  if (Error e = privacy::startJournal(*privacy_, Ctx::background(), settings)) {
    return e;
  }
  logLine(journalOnLine(config_.privacyCleanup == "1"));
  boost::asio::co_spawn(io_.front(), cleanupLoop(), boost::asio::detached);
  return {};
}

// Retention cleanup at once, then every interval, for the life of the process.
boost::asio::awaitable<void> App::cleanupLoop() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const privacy::CleanupReport report = co_await net::offload(blocking_, [this] {
      return privacy_->cleanup(store::systemNowMs());
    });
    // The error itself may name personal data: only fixed lines are logged.
    privacy::logCleanupReport(report);
    timer.expires_after(!report.error && !report.finished ? cleanupResume_ : cleanupInterval_);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      co_return;
    }
  }
}

Error App::startConsole() {
  if (config_.adminToken.empty()) {
    return {};
  }
  if (Error e = admin::checkAdminListen(config_.adminListen, config_.listen)) {
    return e;
  }
  // A derivation keeps a core busy for a good part of a second: a run of
  // wrong logins must not take that time from the I/O threads.
  keys_ = std::make_unique<boost::asio::thread_pool>(1);
  boost::asio::post(*keys_, [this] { keyBudget_.bind(); });
  auto console = admin::Console::create(
      {.store = *store_,
       .blocking = blocking_,
       .bootstrapToken = config_.adminToken,
       .keyPool = keys_.get(),
       .deleteAccount = [p = privacy_.get()](const Ctx& ctx, const std::string& email,
                                             const std::string& userId, store::Millis now) {
         return p->deleteAccount(ctx, email, userId, now);
       },
       .privacy = {[p = privacy_.get()](const Ctx& ctx) { return p->status(ctx); },
                   [p = privacy_.get()](store::Millis now) {
                     const privacy::CleanupReport report = p->cleanup(now);
                     privacy::logCleanupReport(report);
                     return report.error;
                   }}});
  if (!console.ok()) {
    return Error::wrap(std::string(admin::kConfigRefused), console.error());
  }
  console_ = std::move(console.value());
  net::ServerOptions options = serverOptions(admin::securityHeaders());
  options.listener = "admin";
  adminHttp_ = std::make_unique<net::HttpServer>(io_.executors(), console_->handler(), options);
  if (Error e = adminHttp_->listen(config_.adminListen)) {
    return Error::wrap(std::string(admin::kListenFailed), e);
  }
  adminHttp_->start();
  logLine(admin::listeningLine(config_.adminListen));
  logLine(consoleOnLine(config_.adminListen));
  logLine(metricsOnLine(config_.adminListen));
  return {};
}

Error App::startMetrics() {
  auto& m = metrics::metrics();
  if (config_.pilot) {
    m.enablePilotBudget();
  }
  m.setScrapeHook([store = store_.get()] {
    auto& m = metrics::metrics();
    checkReadiness(*store, Ctx::withTimeout(net::kReadyTimeout));
    auto a = store->serviceAudio(Ctx::withTimeout(kScrapeStoreDeadline), store::systemNowMs());
    if (!a.ok()) {
      return;  // the gauges keep the figures last read
    }
    m.serviceAudioReservedDay.set(static_cast<double>(a->dayReservedMs));
    m.serviceAudioReservedMonth.set(static_cast<double>(a->monthReservedMs));
    m.serviceAudioCeilingDay.set(static_cast<double>(a->settings.dailyAudioMs));
    m.serviceAudioCeilingMonth.set(static_cast<double>(a->settings.monthlyAudioMs));
    if (a->pilotLimitMs) {
      m.serviceAudioCeilingTotal.set(static_cast<double>(*a->pilotLimitMs));
      m.serviceAudioReservedTotal.set(static_cast<double>(*a->pilotReservedMs));
    }
    m.servicePaused.set(a->settings.paused ? 1 : 0);
  });
  if (config_.metricsListen.empty() || metricsHttp_) {
    return {};
  }
  return openMetricsListener();
}

Error App::openMetricsListener() {
  net::ServerOptions options = serverOptions(admin::securityHeaders());
  options.listener = "metrics";
  // The store is read only once this instance holds it: role_ turns active
  // after store_ is set.
  auto readiness = [this](const Ctx& ctx) -> std::string {
    if (role_.load() == Role::standby) {
      return "standby";
    }
    return checkReadiness(*store_, ctx);
  };
  metricsHttp_ = std::make_unique<net::HttpServer>(
      io_.executors(), admin::metricsOnlyHandler(blocking_, std::move(readiness)), options);
  if (Error e = metricsHttp_->listen(config_.metricsListen)) {
    return Error::wrap("指标监听失败：", e);
  }
  metricsHttp_->start();
  logLine(admin::metricsListeningLine(config_.metricsListen));
  logLine(metricsOnLine(config_.metricsListen));
  return {};
}

Error App::start() {
  // Many clients at once need many descriptors; the hard limit is the ceiling.
  if (Error e = net::raiseDescriptorLimit()) {
    return e;
  }
  if (!config_.refusal.empty() && config_.refusedBeforeStore) {
    return Error::make(config_.refusal);
  }
  // A standby says what it is while it waits: its metrics listener, if one
  // is set, is the one listener it opens before it holds the database.
  if (config_.standby) {
    setRole(Role::standby);
    if (!config_.metricsListen.empty() && config_.refusal.empty()) {
      if (Error e = openMetricsListener()) {
        return e;
      }
      io_.run();
    }
  }
  if (Error e = openStore()) {
    return e;
  }
  if (!store_) {
    return {};  // a standby stopped while it waited
  }
  if (!config_.refusal.empty()) {
    return Error::make(config_.refusal);
  }
  if (Error e = buildEngine()) {
    return e;
  }
  if (Error e = buildServer()) {
    return e;
  }
  if (Error e = startPrivacy()) {
    return e;
  }
  if (Error e = startConsole()) {
    return e;
  }
  if (Error e = startMetrics()) {
    return e;
  }
  http_ = std::make_unique<net::HttpServer>(io_.executors(), server_->handler(),
                                            serverOptions(api::responseHeaders()));
  if (Error e = http_->listen(config_.listen)) {
    return e;
  }
  logLine("Velmora 本地后台已在 http://" + config_.listen + " 启动；翻译模式 " +
          config_.translator + "；不能公开部署");
  http_->start();
  notifyReady();
  if (!config_.postgresDsn.empty()) {
    boost::asio::co_spawn(io_.front(), keepLock(), boost::asio::detached);
  }
  io_.run();
  return {};
}

// A PostgreSQL restart drops the connection that holds the one-instance
// lock, and the lock with it: take it back at once, and stop serving rather
// than run beside another backend that took it first.
boost::asio::awaitable<void> App::keepLock() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(lockCheckInterval_);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    Error e = co_await net::offload(blocking_, [this] {
      return store_->keepLock(Ctx::withTimeout(kLockCheckDeadline));
    });
    if (e.is(store::ErrLockLost)) {
      logLine(e.text());
      if (onFatal_) {
        onFatal_();
      }
      co_return;
    }
  }
}

void App::stop(std::chrono::steady_clock::time_point deadline) {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  notifyStopping();
  const bool served = http_ != nullptr;
  const std::size_t live = server_ ? server_->liveRelays().size() : 0;
  if (served) {
    logLine(shutdownStartedLine(live));
  }
  // Relays first: they end their sessions while requests in flight drain.
  // Mail waiting on its server is cut short: those requests answer at once.
  if (server_) {
    server_->liveRelays().closeAll();
    server_->cancelMail();
  }
  if (http_) {
    http_->shutdown(deadline);
  }
  if (adminHttp_) {
    adminHttp_->shutdown(deadline);
  }
  if (metricsHttp_) {
    metricsHttp_->shutdown(deadline);
  }
  if (server_) {
    server_->liveRelays().waitIdle(deadline);
  }
  const std::size_t unfinished = server_ ? server_->liveRelays().size() : 0;
  // Nothing may touch the store once it is closed: stop the I/O threads and
  // drain the blocking pool first.
  io_.stop();
  blocking_.join();
  // No scrape runs now; none may reach the store after this.
  metrics::metrics().setScrapeHook(nullptr);
  if (mail_) {
    mail_->join();
  }
  if (keys_) {
    keyBudget_.release();
    keys_->join();
  }
  http_.reset();
  adminHttp_.reset();
  metricsHttp_.reset();
  if (store_) {
    if (Error e = store_->close()) {
      logLine("store close: " + e.text());
    }
  }
  if (served) {
    logLine(shutdownFinishedLine(live - std::min(live, unfinished), unfinished));
  }
}

unsigned short App::clientPort() const { return http_ ? http_->localEndpoint().port() : 0; }

unsigned short App::metricsPort() const {
  return metricsHttp_ ? metricsHttp_->localEndpoint().port() : 0;
}

unsigned short App::adminPort() const {
  return adminHttp_ ? adminHttp_->localEndpoint().port() : 0;
}

int run() {
  tuneAllocator();
  // Installed before anything starts, so an early signal is not lost; it
  // stays installed to the end, so later signals are not acted on.
  boost::asio::io_context signalContext(1);
  boost::asio::signal_set signals(signalContext, SIGINT, SIGTERM);
  App app(readConfig(processEnv));
  std::atomic<int> status{0};
  app.onFatal([&] {
    status = 1;
    signalContext.stop();
  });
  // Signals are taken from the start: a standby waits inside start(), and
  // the first signal ends that wait (start() then returns having started
  // nothing).
  signals.async_wait([&app](const boost::system::error_code& ec, int) {
    if (!ec) {
      app.interrupt();
    }
  });
  std::thread signalWaiter([&signalContext] { signalContext.run(); });
  if (Error e = app.start()) {
    logLine(e.text());
    signalContext.stop();
    signalWaiter.join();
    app.stop(std::chrono::steady_clock::now());
    return 1;
  }
  signalWaiter.join();
  app.stop(std::chrono::steady_clock::now() + kShutdownDeadline);
  return status;
}

}  // namespace velmora::app
