#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "engine/mock/mock_stream.hpp"
#include "mail/failure.hpp"
#include "store/store.hpp"
#include "support/http_client.hpp"
#include "support/prices.hpp"
#include "support/served_handler.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {

// Records codes instead of mailing them; can be told to fail.
class FakeCodeSender : public mail::CodeSender {
 public:
  Error sendCode(const Ctx&, const std::string& email, const std::string& code) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Returning before the code is recorded keeps failed mails out of sent(). The wrapped failure
    // still carries its cause, which the server's log line reports as recipient_refused.
    if (fail_) {
      return Error::wrap("RCPT failed: 550: ",
                         mail::failureError(mail::MailFailure::recipientRefused));
    }
    sent_.emplace_back(email, code);
    return {};
  }
  void setFail(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = fail;
  }
  // Returns a copy made under the lock, so a test can go through it while a handler adds another
  // code.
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
  std::optional<std::string> trustedProxyIp;
  // Pilot mode: read on every code request instead of the invited set.
  std::string invitationFile;
  // The server's clock; empty: the system clock.
  std::function<store::Millis()> now;
};

// The client API served on 127.0.0.1 with a store in a temporary SQLite file.
class ApiHarness {
 public:
  explicit ApiHarness(HarnessOptions opts = {}) : pool_(4) {
    auto opened = store::Store::open(dir_.file("backend.sqlite"), qwenPrices());
    if (!opened.ok()) {
      throw std::runtime_error(opened.error().text());
    }
    store_ = std::move(opened.value());
    engine::StreamFactory& engine = opts.engine ? *opts.engine : mock_;
    store::Repository& repo = opts.repository ? opts.repository(*store_) : *store_;
    api::ServerDeps deps{.store = repo,
                         .engine = engine,
                         .blocking = pool_,
                         .trustedProxyIp = opts.trustedProxyIp,
                         .timeouts = opts.timeouts};
    if (opts.now) {
      deps.now = opts.now;
    }
    Result<std::unique_ptr<api::Server>> built;
    if (opts.pilot) {
      store_->ensurePilotAudioBudget(Ctx::background(), 600'000'000);
      built = api::Server::newPilotServer(std::move(deps),
                                          {.mailer = &mailer_,
                                           .invited = opts.invited,
                                           .pepper = std::string(32, 'k'),
                                           .invitationFile = opts.invitationFile});
    } else {
      built = api::Server::newLocalServer(std::move(deps));
    }
    if (!built.ok()) {
      throw std::runtime_error(built.error().text());
    }
    server_ = std::move(built.value());
    net::ServerOptions serving;
    serving.headers = api::responseHeaders();
    served_.emplace(server_->handler(), serving);
  }

  // The pool comes last because join waits for outstanding work, which relays still running would
  // prolong. Each deadline starts at its own call, so the first two steps may take ten seconds
  // together.
  ~ApiHarness() {
    served_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    server_->closeRelays(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    served_->stop();
    pool_.join();
  }

  unsigned short port() const { return served_->port(); }
  store::Store& store() { return *store_; }
  api::Server& server() { return *server_; }
  FakeCodeSender& mailer() { return mailer_; }
  const TempDir& dir() const { return dir_; }

  // Signs in through the API in local mode; returns the verify-code answer.
  HttpReply signIn(const std::string& email) { return signInLocal(port(), email); }
  std::string accessToken(const std::string& email) {
    return jsonField(signIn(email).body, "access_token");
  }

 private:
  // Members are destroyed from the bottom up: the server goes before the store it uses, and the
  // directory goes last, after the database file in it has been closed.
  TempDir dir_;
  boost::asio::thread_pool pool_;
  engine::MockStreamFactory mock_;
  FakeCodeSender mailer_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<api::Server> server_;
  // Last: abandoned handlers go with it, before what they refer to.
  std::optional<ServedHandler> served_;
};

// The text of the error the server is refused with; "" when it is built.
inline std::string refusal(HarnessOptions opts) {
  try {
    ApiHarness h(std::move(opts));
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace velmora::test
