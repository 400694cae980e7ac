#include "app/service.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "api/contract/mock_stream.hpp"
#include "api/server.hpp"
#include "api/store.hpp"
#include "app/config.hpp"
#include "base/log.hpp"
#include "net/http_server.hpp"

namespace velmora::app {

namespace {

constexpr std::chrono::seconds kShutdownDeadline{5};
constexpr std::chrono::seconds kPostgresOpenDeadline{10};
constexpr unsigned kIoThreads = 2;
constexpr unsigned kBlockingThreads = 8;

int fatal(const std::string& line) {
  logLine(line);
  return 1;
}

Result<std::unique_ptr<api::Store>> openStore() {
  const std::string dsn = env("VELMORA_POSTGRES_DSN");
  if (!dsn.empty()) {
    auto store = api::Store::openPostgres(Ctx::withTimeout(kPostgresOpenDeadline), dsn);
    if (!store.ok()) {
      return Error::wrap("本地数据库连接失败：", store.error());
    }
    return store;
  }
  std::string path = env("VELMORA_BACKEND_DB");
  if (path.empty()) {
    auto def = defaultDatabasePath();
    if (!def.ok()) {
      return def.error();
    }
    path = def.value();
  }
  if (Error e = makeFolder(std::filesystem::path(path).parent_path().string())) {
    return e;
  }
  auto store = api::Store::open(path);
  if (!store.ok()) {
    return Error::wrap("本地数据库连接失败：", store.error());
  }
  return store;
}

}  // namespace

int run() {
  std::string listen = env("VELMORA_BACKEND_LISTEN");
  if (listen.empty()) {
    listen = "127.0.0.1:8787";
  }
  if (!isLoopbackListenAddress(listen)) {
    return fatal("本地原型只能监听回环地址，例如 127.0.0.1:8787");
  }

  auto opened = openStore();
  if (!opened.ok()) {
    return fatal(opened.error().text());
  }
  // Declared first so it is destroyed last: nothing below may outlive it.
  std::unique_ptr<api::Store> store = std::move(opened.value());

  std::string translator = env("VELMORA_TRANSLATOR");
  if (translator.empty()) {
    translator = "mock";
  }
  if (translator != "mock" && translator != "qwen") {
    return fatal("VELMORA_TRANSLATOR 只能是 mock 或 qwen");
  }
  if (translator == "qwen") {
    return fatal("千问服务端配置无效：the qwen engine is not available in this build");
  }
  api::MockStreamFactory mockFactory;
  api::StreamFactory& engine = mockFactory;

  if (env("VELMORA_PILOT") == "1") {
    return fatal("pilot mode is not available in this build");
  }
  if (!env("VELMORA_PRIVACY_JOURNAL").empty()) {
    return fatal("注销保护记录不可用；后台未开放");
  }

  boost::asio::thread_pool blocking(kBlockingThreads);
  // One single-threaded I/O context per core, connections spread over them;
  // destroyed explicitly before the server and the store (see the shutdown).
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
  std::vector<boost::asio::any_io_executor> executors;
  // Keeps each context running while it has no connection yet.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy;
  for (unsigned i = 0; i < kIoThreads; ++i) {
    iocs.push_back(std::make_unique<boost::asio::io_context>(1));
    executors.push_back(iocs.back()->get_executor());
    busy.push_back(boost::asio::make_work_guard(*iocs.back()));
  }
  boost::asio::io_context& ioc = *iocs.front();
  auto built = api::Server::newLocalServerWithStream(*store, engine, blocking);
  if (!built.ok()) {
    return fatal(built.error().text());
  }
  std::unique_ptr<api::Server> server = std::move(built.value());
  if (std::string proxy = env("VELMORA_TRUSTED_PROXY_IP"); !proxy.empty()) {
    if (Error e = server->setTrustedProxyIP(proxy)) {
      return fatal("可信代理配置无效：" + e.text());
    }
  }

  auto http = std::make_unique<net::HttpServer>(executors, server->handler());
  if (Error e = http->listen(listen)) {
    return fatal(e.text());
  }
  logLine("Velmora 本地后台已在 http://" + listen + " 启动；翻译模式 " + translator +
          "；不能公开部署");

  // The first SIGINT or SIGTERM starts the shutdown; later ones are not acted on.
  std::promise<void> signalled;
  auto signals = std::make_unique<boost::asio::signal_set>(ioc, SIGINT, SIGTERM);
  signals->async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) {
      signalled.set_value();
    }
  });

  http->start();
  std::vector<std::thread> threads;
  for (auto& ctx : iocs) {
    threads.emplace_back([&ctx] { ctx->run(); });
  }

  signalled.get_future().wait();
  const auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  http->shutdown(deadline);
  // Live relays hold the store: close them and let them end their sessions.
  server->closeRelays(deadline);

  // Nothing may touch the store once it is closed: stop the I/O threads and
  // drain the blocking pool first.
  busy.clear();
  for (auto& ctx : iocs) {
    ctx->stop();
  }
  for (auto& t : threads) {
    t.join();
  }
  blocking.join();
  // Abandoned handlers are destroyed with the I/O context, before what they refer to.
  signals.reset();
  http.reset();
  iocs.clear();
  server.reset();
  if (Error e = store->close()) {
    logLine("store close: " + e.text());
  }
  return 0;
}

}  // namespace velmora::app
