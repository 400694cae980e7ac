#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "api/live_relays.hpp"
#include "api/relay.hpp"
#include "engine/stream.hpp"
#include "mail/code_sender.hpp"
#include "net/http.hpp"
#include "net/readiness.hpp"
#include "net/router.hpp"
#include "store/repository.hpp"

namespace velmora::api {

using store::Millis;
using store::User;

// What every server is built from. The store, the engine, the pools and the
// observer must outlive the server.
struct ServerDeps {
  store::Repository& store;
  engine::StreamFactory& engine;
  boost::asio::thread_pool& blocking;
  // The one peer whose X-Forwarded-For names the client. Only a loopback IP
  // in pilot mode is accepted (ErrTrustedProxyRefused otherwise).
  std::optional<std::string> trustedProxyIp{};
  std::function<Millis()> now = store::systemNowMs;
  RelayTimeouts timeouts{};
  RelayObserver* observer = nullptr;
  // What GET /readyz asks; without one the service is ready.
  net::ReadinessProbe readiness{};
  // How long the probe may take before the service counts as not ready.
  std::chrono::milliseconds readyTimeout = net::kReadyTimeout;
};

// What pilot mode adds: codes mailed to invited addresses only.
struct PilotDeps {
  mail::CodeSender* mailer = nullptr;
  // Who may sign in when no invitation file is named.
  std::set<std::string> invited{};
  // At least 32 bytes.
  std::string pepper{};
  // Read again on every code request, so that edits count at once.
  std::string invitationFile{};
  // Mail is sent on this pool instead of the blocking pool: a mail server
  // that stalls then holds no thread the store needs. The pool must be joined
  // before the server's coroutines are destroyed. Null: the blocking pool.
  boost::asio::thread_pool* mailPool = nullptr;
};

// A trusted proxy that is not a loopback IP, or one named in local mode.
extern const Error ErrTrustedProxyRefused;  // "trusted proxy must be a loopback IP in pilot mode"

// The client API. Read-only once built: everything it needs is given to the
// factory.
class Server {
 public:
  // Local mode: the pepper is drawn anew from the random source.
  static Result<std::unique_ptr<Server>> newLocalServer(ServerDeps deps);
  // Pilot mode.
  static Result<std::unique_ptr<Server>> newPilotServer(ServerDeps deps, PilotDeps pilot);

  bool localMode() const { return localMode_; }
  // Ends the mail exchanges under way (their requests answer that the mail
  // failed) and those that begin later; for shutdown.
  void cancelMail() { mailCtx_.cancel(); }

  // The HTTP handler of the client API.
  net::Handler handler();
  // The router behind handler(), for checks of the route table.
  const net::Router& router() {
    handler();
    return *router_;
  }
  // The live relays of this server.
  LiveRelays& liveRelays() { return live_; }
  // Closes every live relay (and any that begins later) and waits until they
  // have ended their sessions, or until the deadline.
  void closeRelays(std::chrono::steady_clock::time_point deadline);

  // Exposed for tests.
  Result<std::string> clientIP(const net::Exchange& ex) const;
  std::string digestCode(const std::string& email, const std::string& code) const;
  bool isInvited(const std::string& email) const;

 private:
  Server(const ServerDeps& deps, bool localMode);

  boost::asio::awaitable<void> health(net::Exchange& ex);
  boost::asio::awaitable<void> ready(net::Exchange& ex);
  boost::asio::awaitable<void> requestCode(net::Exchange& ex);
  boost::asio::awaitable<void> verifyCode(net::Exchange& ex);
  boost::asio::awaitable<void> refresh(net::Exchange& ex);
  boost::asio::awaitable<void> me(net::Exchange& ex);
  boost::asio::awaitable<void> logout(net::Exchange& ex);
  boost::asio::awaitable<void> translate(net::Exchange& ex);
  // The signed-in user, or nullopt after writing the 401 answer.
  boost::asio::awaitable<std::optional<User>> authorized(net::Exchange& ex);

  store::Repository& store_;
  engine::StreamFactory& engine_;
  std::string pepper_;
  std::function<Millis()> now_;
  bool localMode_ = true;
  mail::CodeSender* mailer_ = nullptr;
  std::set<std::string> invited_;
  std::string invitationFile_;
  std::optional<boost::asio::ip::address> trustedProxyIP_;
  boost::asio::thread_pool& blocking_;
  boost::asio::thread_pool* mailPool_ = nullptr;  // null: the blocking pool
  const Ctx mailCtx_ = Ctx::cancellable();
  std::shared_ptr<net::Router> router_;
  const RelayTimeouts timeouts_;
  RelayObserver* const observer_;
  const net::ReadinessProbe readiness_;
  const std::chrono::milliseconds readyTimeout_;
  LiveRelays live_;
};

// The headers on every answer of the client API, the router's 404 and 405,
// the WebSocket upgrade and the HTTP server's own refusals included.
const net::HeaderList& responseHeaders();

// A fresh six-digit code.
Result<std::string> newCode();

}  // namespace velmora::api
