/*
 * Runs the admin console inside the test process behind real loopback HTTP. Construction opens the
 * store, builds the console on it and then serves the console's handler; a failure to open, build
 * or listen throws. Tests act through get() and post(), prepare rows through sql() or store(), and
 * move time by assigning now, which the console's clock reads. Teardown goes the other way, from
 * the server back to the blocking pool.
 */
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "admin/console.hpp"
#include "store/store.hpp"
#include "support/http_client.hpp"
#include "support/prices.hpp"
#include "support/served_handler.hpp"
#include "support/store_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {

inline const std::string kBootstrap = "bootstrap-token-0123456789abcdefghij";  // 36 bytes
inline constexpr store::Millis kNoon = 1773115200000;  // 12:00 at UTC+8

// Both texts are pasted in unescaped, so they must hold no quotes or backslashes. The final
// newline is part of the body, because tests compare bodies whole.
inline std::string envelope(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// What a test gives the console beyond the harness's store, pool and clock.
struct AdminOptions {
  admin::AccountDeleter deleteAccount{};
  boost::asio::thread_pool* keyPool = nullptr;
};

// The admin console served on 127.0.0.1 with a store in a temporary SQLite
// file and a clock the test moves.
class AdminHarness {
 public:
  explicit AdminHarness(AdminOptions options = {}) : pool_(4) {
    auto opened = store::Store::open(dir_.file("backend.sqlite"), qwenPrices());
    if (!opened.ok()) {
      throw std::runtime_error(opened.error().text());
    }
    store_ = std::move(opened.value());
    auto console = admin::Console::create({.store = *store_,
                                           .blocking = pool_,
                                           .bootstrapToken = kBootstrap,
                                           .keyPool = options.keyPool,
                                           .deleteAccount = std::move(options.deleteAccount),
                                           .now = [this] { return now.load(); }});
    if (!console.ok()) {
      throw std::runtime_error(console.error().text());
    }
    console_ = std::move(console.value());
    // As the service serves it: the HTTP server's own refusals carry the
    // console's headers too.
    net::ServerOptions opts;
    opts.headers = admin::securityHeaders();
    served_.emplace(console_->handler(), opts);
  }

  // Active requests get up to five seconds, then the I/O threads stop. The pool is joined after
  // them, while the store and the console still exist for the jobs it finishes.
  ~AdminHarness() {
    served_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    served_->stop();
    pool_.join();
  }

  unsigned short port() const { return served_->port(); }
  store::Store& store() { return *store_; }
  admin::Console& console() { return *console_; }

  // Throws instead of returning the error, so a bad statement ends the test during setup and names
  // itself in the message.
  void sql(const std::string& statement, std::initializer_list<db::Value> args = {}) {
    auto r = store::StoreTestPeer::exec(*store_, Ctx::background(), statement, args);
    if (!r.ok()) {
      throw std::runtime_error(statement + ": " + r.error().text());
    }
  }
  void addUser(const std::string& id, const std::string& email, std::int64_t usedMs = 0) {
    sql("INSERT INTO users(id,email,created_at) VALUES(?,?,10)", {id, email});
    // 600000 ms is a grant of ten minutes; a non-zero usedMs starts the user with part of it
    // spent.
    sql("INSERT INTO entitlements(user_id,granted_ms,used_ms) VALUES(?,600000,?)", {id, usedMs});
  }

  HttpReply get(const std::string& target, const std::string& bearer = kBootstrap) {
    return getWithBearer(port(), target, bearer);
  }
  HttpReply post(const std::string& target, const std::string& body,
                 const std::string& bearer = kBootstrap) {
    return postJson(port(), target, body, bearer);
  }

  // Atomic because the test thread writes it while the server's threads read it.
  std::atomic<store::Millis> now{kNoon};

 private:
  TempDir dir_;
  boost::asio::thread_pool pool_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<admin::Console> console_;
  // Last: abandoned handlers go with it, before what they refer to.
  std::optional<ServedHandler> served_;
};

}  // namespace velmora::test
