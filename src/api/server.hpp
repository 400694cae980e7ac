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
#include "net/router.hpp"
#include "store/repository.hpp"

namespace velmora::api {

using store::Millis;
using store::User;

// The client API. Read-only once serving starts.
class Server {
 public:
  // Local mode: the pepper is drawn anew from the random source.
  static Result<std::unique_ptr<Server>> newLocalServer(store::Repository& store,
                                                        engine::StreamFactory& engine,
                                                        boost::asio::thread_pool& blocking);
  // Pilot mode.
  static Result<std::unique_ptr<Server>> newPilotServer(store::Repository& store,
                                                        engine::StreamFactory& engine,
                                                        mail::CodeSender* mailer,
                                                        const std::set<std::string>* invited,
                                                        const std::string& pepper,
                                                        boost::asio::thread_pool& blocking);

  Error setTrustedProxyIP(const std::string& text);
  void setInvitationFile(std::string path) { invitationFile_ = std::move(path); }
  void setClock(std::function<Millis()> now) { now_ = std::move(now); }
  void setRelayTimeouts(RelayTimeouts t) { timeouts_ = t; }
  void setRelayObserver(RelayObserver* observer) { observer_ = observer; }
  bool localMode() const { return localMode_; }
  // Mail is sent on this pool instead of the blocking pool: a mail server that
  // stalls then holds no thread the store needs. Set before serving; the pool
  // must be joined before the server's coroutines are destroyed.
  void setMailPool(boost::asio::thread_pool& pool) { mailPool_ = &pool; }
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
  Server(store::Repository& store, engine::StreamFactory& engine,
         boost::asio::thread_pool& blocking, bool localMode);

  boost::asio::awaitable<void> health(net::Exchange& ex);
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
  RelayTimeouts timeouts_;
  RelayObserver* observer_ = nullptr;
  LiveRelays live_;
};

// The headers on every answer of the client API, the router's 404 and 405,
// the WebSocket upgrade and the HTTP server's own refusals included.
const net::HeaderList& responseHeaders();

// A fresh six-digit code.
Result<std::string> newCode();

}  // namespace velmora::api
