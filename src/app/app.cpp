#include "app/app.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <filesystem>
#include <future>

#include "base/log.hpp"
#include "engine/mock/mock_stream.hpp"

namespace velmora::app {

namespace {

constexpr std::chrono::seconds kShutdownDeadline{5};
constexpr std::chrono::seconds kPostgresOpenDeadline{10};

}  // namespace

App::~App() { stop(std::chrono::steady_clock::now() + kShutdownDeadline); }

Error App::openStore() {
  if (!config_.postgresDsn.empty()) {
    auto store =
        store::Store::openPostgres(Ctx::withTimeout(kPostgresOpenDeadline), config_.postgresDsn);
    if (!store.ok()) {
      return Error::wrap("本地数据库连接失败：", store.error());
    }
    store_ = std::move(store.value());
    return {};
  }
  if (Error e = makeFolder(std::filesystem::path(config_.databasePath).parent_path().string())) {
    return e;
  }
  auto store = store::Store::open(config_.databasePath);
  if (!store.ok()) {
    return Error::wrap("本地数据库连接失败：", store.error());
  }
  store_ = std::move(store.value());
  return {};
}

Error App::buildEngine() {
  if (config_.translator == "qwen") {
    return Error::make("千问服务端配置无效：the qwen engine is not available in this build");
  }
  engine_ = std::make_unique<engine::MockStreamFactory>();
  return {};
}

Error App::start() {
  if (!config_.refusal.empty() && config_.refusedBeforeStore) {
    return Error::make(config_.refusal);
  }
  if (Error e = openStore()) {
    return e;
  }
  if (!config_.refusal.empty()) {
    return Error::make(config_.refusal);
  }
  if (Error e = buildEngine()) {
    return e;
  }
  auto built = api::Server::newLocalServer(*store_, *engine_, blocking_);
  if (!built.ok()) {
    return built.error();
  }
  server_ = std::move(built.value());
  if (!config_.trustedProxyIp.empty()) {
    if (Error e = server_->setTrustedProxyIP(config_.trustedProxyIp)) {
      return Error::wrap("可信代理配置无效：", e);
    }
  }
  http_ = std::make_unique<net::HttpServer>(io_.executors(), server_->handler());
  if (Error e = http_->listen(config_.listen)) {
    return e;
  }
  logLine("Velmora 本地后台已在 http://" + config_.listen + " 启动；翻译模式 " +
          config_.translator + "；不能公开部署");
  http_->start();
  io_.run();
  return {};
}

void App::stop(std::chrono::steady_clock::time_point deadline) {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  // Relays first: they end their sessions while requests in flight drain.
  if (server_) {
    server_->liveRelays().closeAll();
  }
  if (http_) {
    http_->shutdown(deadline);
  }
  if (server_) {
    server_->liveRelays().waitIdle(deadline);
  }
  // Nothing may touch the store once it is closed: stop the I/O threads and
  // drain the blocking pool first.
  io_.stop();
  blocking_.join();
  http_.reset();
  if (store_) {
    if (Error e = store_->close()) {
      logLine("store close: " + e.text());
    }
  }
}

unsigned short App::clientPort() const { return http_ ? http_->localEndpoint().port() : 0; }

int run() {
  // Installed before anything starts, so an early signal is not lost; it
  // stays installed to the end, so later signals are not acted on.
  boost::asio::io_context signalContext(1);
  boost::asio::signal_set signals(signalContext, SIGINT, SIGTERM);
  App app(readConfig(processEnv));
  if (Error e = app.start()) {
    logLine(e.text());
    app.stop(std::chrono::steady_clock::now());
    return 1;
  }
  signals.async_wait([](const boost::system::error_code&, int) {});
  signalContext.run();
  app.stop(std::chrono::steady_clock::now() + kShutdownDeadline);
  return 0;
}

}  // namespace velmora::app
