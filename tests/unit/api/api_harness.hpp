#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/mock/mock_stream.hpp"
#include "api/server.hpp"
#include "store/store.hpp"
#include "net/http_server.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {

// Records codes instead of mailing them; can be told to fail.
class FakeCodeSender : public mail::CodeSender {
 public:
  Error sendCode(const Ctx&, const std::string& email, const std::string& code) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_) {
      return Error::make("smtp: connection refused");
    }
    sent_.emplace_back(email, code);
    return {};
  }
  void setFail(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = fail;
  }
  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  bool fail_ = false;
  std::vector<std::pair<std::string, std::string>> sent_;
};

struct HarnessOptions {
  bool pilot = false;
  std::set<std::string> invited;
  engine::StreamFactory* engine = nullptr;  // default: the simulated engine
  api::RelayTimeouts timeouts;
  // The server's repository: the store, or what a test wraps around it.
  std::function<store::Repository&(store::Store&)> repository;
};

// The client API served on 127.0.0.1 with a store in a temporary SQLite file.
class ApiHarness {
 public:
  explicit ApiHarness(HarnessOptions opts = {}) : pool_(4) {
    auto opened = store::Store::open(dir_.file("backend.sqlite"));
    if (!opened.ok()) {
      throw std::runtime_error(opened.error().text());
    }
    store_ = std::move(opened.value());
    engine::StreamFactory& engine = opts.engine ? *opts.engine : mock_;
    store::Repository& repo = opts.repository ? opts.repository(*store_) : *store_;
    if (opts.pilot) {
      store_->ensurePilotAudioBudget(Ctx::background(), 600'000'000);
      auto s = api::Server::newPilotServer(repo, engine, &mailer_, &opts.invited,
                                           std::string(32, 'k'), pool_);
      if (!s.ok()) {
        throw std::runtime_error(s.error().text());
      }
      server_ = std::move(s.value());
    } else {
      auto s = api::Server::newLocalServer(repo, engine, pool_);
      server_ = std::move(s.value());
    }
    server_->setRelayTimeouts(opts.timeouts);
    http_ = std::make_unique<net::HttpServer>(ioc_.get_executor(), server_->handler());
    if (Error e = http_->listen("127.0.0.1:0")) {
      throw std::runtime_error(e.text());
    }
    http_->start();
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { ioc_.run(); });
    }
  }

  ~ApiHarness() {
    http_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    server_->closeRelays(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ioc_.stop();
    for (auto& t : threads_) {
      t.join();
    }
    pool_.join();
    // Abandoned handlers go with the I/O context, before what they refer to.
    http_.reset();
    iocHolder_.reset();
  }

  unsigned short port() const { return http_->localEndpoint().port(); }
  store::Store& store() { return *store_; }
  api::Server& server() { return *server_; }
  FakeCodeSender& mailer() { return mailer_; }
  const TempDir& dir() const { return dir_; }

  // Signs in through the API in local mode; returns the verify-code answer.
  HttpReply signIn(const std::string& email) {
    auto code = postJson(port(), "/v1/auth/request-code", R"({"email":")" + email + R"("})");
    return postJson(port(), "/v1/auth/verify-code",
                    R"({"email":")" + email + R"(","code":")" + jsonField(code.body, "dev_code") +
                        R"("})");
  }
  std::string accessToken(const std::string& email) {
    return jsonField(signIn(email).body, "access_token");
  }

 private:
  TempDir dir_;
  boost::asio::thread_pool pool_;
  std::unique_ptr<boost::asio::io_context> iocHolder_ = std::make_unique<boost::asio::io_context>();
  boost::asio::io_context& ioc_ = *iocHolder_;
  engine::MockStreamFactory mock_;
  FakeCodeSender mailer_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<api::Server> server_;
  std::unique_ptr<net::HttpServer> http_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::test
