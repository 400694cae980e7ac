#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "net/router.hpp"
#include "store/store.hpp"

// The admin console's HTTP API, served on a loopback listener of its own.
namespace velmora::admin {

// Where the console listens unless configured otherwise.
inline constexpr std::string_view kDefaultAdminListen = "127.0.0.1:8788";
// Texts of the console's start-up and serving lines; each prefix is followed
// by an error text.
inline constexpr std::string_view kConfigRefused = "管理页面配置无效：";
inline constexpr std::string_view kListenFailed = "管理页面监听失败：";
inline constexpr std::string_view kServingStopped = "管理页面停止：";
// "Velmora 管理页面仅在 <address> 内部监听", logged once the listener is open.
std::string listeningLine(const std::string& adminListen);

// The admin listener must be a literal loopback IP with a port, written
// differently from the client listener; otherwise the error's text is the
// fatal line "管理页面必须使用独立回环地址".
Error checkAdminListen(const std::string& adminListen, const std::string& clientListen);

// Whether a connection's peer is a loopback address (also IPv4-mapped).
// Forwarding headers are never consulted.
bool localPeer(const boost::asio::ip::address& remote);

// Whether a request names the listener it arrived at as its one Host: the
// listener's IP and port as written in a URL ("127.0.0.1:8788",
// "[::1]:8788"), or localhost with that port; the port may be left out only
// when it is 80. Any other name reached the listener through a name that
// merely resolves to it, as a page of another site does after rebinding its
// name to a loopback address.
bool addressedToListener(const net::Request& req, const boost::asio::ip::tcp::endpoint& listener);

// Answers 421 when the request is not addressed to its listener (see
// addressedToListener); true when it did.
bool refusedMisdirected(net::Exchange& ex);

// The security headers on every answer of the admin listener.
const net::HeaderList& securityHeaders();

// Deletes the account with a normalised address, provided its id is still
// the given one; blocking. The application supplies it from the privacy
// component; without one, every deletion is refused.
using AccountDeleter = std::function<Error(const Ctx& ctx, const std::string& email,
                                           const std::string& userId, store::Millis now)>;

// The privacy component's status and on-demand cleanup; blocking. Without
// them the status route fails and cleanup is refused as unavailable.
struct PrivacyHooks {
  std::function<Result<store::PrivacyStatus>(const Ctx& ctx)> status;
  // Runs one cleanup under its own deadline.
  std::function<Error(store::Millis now)> cleanup;
};

// What the console is built from. The store and the pools must outlive it.
struct ConsoleDeps {
  store::Store& store;
  boost::asio::thread_pool& blocking;
  // At least 32 bytes.
  std::string bootstrapToken;
  // Admin password key derivations run on this pool instead of the blocking
  // pool (the application gives it one low-priority thread). The pool must be
  // joined before the console's coroutines are destroyed. Null: the blocking pool.
  boost::asio::thread_pool* keyPool = nullptr;
  AccountDeleter deleteAccount{};
  PrivacyHooks privacy{};
  // The clock of sessions and the login lock.
  std::function<store::Millis()> now = store::systemNowMs;
};

// The console: authentication and the operator's routes. The application
// owns it, and it must outlive the HTTP server that serves handler().
class Console {
 public:
  // Fails with "admin token must contain at least 32 characters" when the
  // bootstrap token is shorter than 32 bytes.
  static Result<std::unique_ptr<Console>> create(ConsoleDeps deps);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Every answer, the router's 404 and 405 included, carries the security
  // headers. A request whose Host is not the listener's own gets 421 before
  // routing.
  net::Handler handler();
  // The router behind handler(), for checks of the route table.
  const net::Router& router() {
    handler();
    return *router_;
  }

 private:
  explicit Console(ConsoleDeps deps);

  std::shared_ptr<net::Router> buildRouter();

  // Admin authentication.
  boost::asio::awaitable<void> setupState(net::Exchange& ex);
  boost::asio::awaitable<void> login(net::Exchange& ex);
  boost::asio::awaitable<void> password(net::Exchange& ex);
  boost::asio::awaitable<void> logout(net::Exchange& ex);
  // True when the caller may use a guarded route; otherwise the 401 answer
  // has been written.
  boost::asio::awaitable<bool> authorized(net::Exchange& ex);

  // What a login attempt turned out to be.
  enum class LoginOutcome {
    verified,  // the right password
    refused,   // a wrong one (or none is set): counts toward the lock
    unknown,   // not checked to the end (an error, a dropped request)
  };
  // A login attempt taken from the throttle; it ends as unknown unless settled.
  class LoginAttempt {
   public:
    explicit LoginAttempt(Console& console) : console_(&console) {}
    LoginAttempt(const LoginAttempt&) = delete;
    LoginAttempt& operator=(const LoginAttempt&) = delete;
    ~LoginAttempt() { settle(LoginOutcome::unknown); }
    void settle(LoginOutcome outcome);

   private:
    Console* console_;  // null once settled
  };
  // How long until a login may go ahead (0: now). With take, a login that
  // may go ahead takes its attempt: at most as many attempts as the lock
  // allows failures are checked at once, so concurrent wrong passwords
  // cannot all be checked inside one lock window.
  store::Millis loginWait(bool take);
  void endLoginAttempt(LoginOutcome outcome);

  // The operator's routes.
  boost::asio::awaitable<void> summary(net::Exchange& ex);
  boost::asio::awaitable<void> users(net::Exchange& ex);
  boost::asio::awaitable<void> usage(net::Exchange& ex);
  boost::asio::awaitable<void> safety(net::Exchange& ex);
  boost::asio::awaitable<void> defaults(net::Exchange& ex);
  boost::asio::awaitable<void> quota(net::Exchange& ex);
  boost::asio::awaitable<void> accountState(net::Exchange& ex);
  boost::asio::awaitable<void> clearSignInLimits(net::Exchange& ex);
  boost::asio::awaitable<void> deleteAccount(net::Exchange& ex);
  boost::asio::awaitable<void> privacyStatus(net::Exchange& ex);
  boost::asio::awaitable<void> privacyCleanup(net::Exchange& ex);
  boost::asio::awaitable<void> exportAccounting(net::Exchange& ex);
  boost::asio::awaitable<void> metrics(net::Exchange& ex);
  // The embedded page files: "/", "/app.js", "/style.css" and "/favicon.svg".
  boost::asio::awaitable<void> page(net::Exchange& ex);

  store::Store& store_;
  boost::asio::thread_pool& blocking_;
  const std::string bootstrapToken_;
  const std::function<store::Millis()> now_;
  std::shared_ptr<net::Router> router_;
  const AccountDeleter deleteAccount_;
  const PrivacyHooks privacy_;
  boost::asio::thread_pool& keyPool_;

  // The login throttle, shared by every caller and lost at restart. loginMu_
  // is held only to read or change the fields, never across a derivation.
  std::mutex loginMu_;
  int failures_ = 0;                 // guarded by loginMu_
  int attemptsInFlight_ = 0;         // guarded by loginMu_: taken, not yet settled
  store::Millis lockedUntil_ = 0;    // guarded by loginMu_; 0: not locked
};

// The first value of a query parameter, decoded; empty when absent.
std::string queryParam(const net::Request& req, std::string_view name);

}  // namespace velmora::admin
