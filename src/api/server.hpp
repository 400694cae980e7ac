#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "api/code_sender.hpp"
#include "api/contract/stream.hpp"
#include "api/repository.hpp"
#include "net/http.hpp"
#include "net/router.hpp"

namespace velmora::api {

class Store;
class Relay;

// Deadlines of the live relay; tests shorten them.
struct RelayTimeouts {
  std::chrono::milliseconds firstMessage{15000};
  std::chrono::milliseconds idleRead{45000};
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds progressInterval{2000};
  std::chrono::milliseconds storeAfterEnd{5000};  // EndSession, RecordProviderUsage
};

// Measurement seam for benchmarks: told about every audio packet the relay has
// charged and every engine event it has written to a client.
class RelayObserver {
 public:
  virtual ~RelayObserver() = default;
  // From reading the audio message to the committed charge.
  virtual void packetCharged(std::chrono::nanoseconds elapsed) = 0;
  virtual void eventWritten(const SubtitleEvent& ev) = 0;
};

// The client API. Read-only once serving starts.
class Server {
 public:
  // Local mode: the pepper is drawn anew from the random source.
  static Result<std::unique_ptr<Server>> newLocalServerWithStream(
      Repository& store, StreamFactory& stream, boost::asio::thread_pool& blocking);
  // Pilot mode.
  static Result<std::unique_ptr<Server>> newPilotServer(Repository& store, StreamFactory& stream,
                                                        CodeSender* mailer,
                                                        const std::set<std::string>* invited,
                                                        const std::string& pepper,
                                                        boost::asio::thread_pool& blocking);

  Error setTrustedProxyIP(const std::string& text);
  void setInvitationFile(std::string path) { invitationFile_ = std::move(path); }
  void setClock(std::function<Millis()> now) { now_ = std::move(now); }
  void setRelayTimeouts(RelayTimeouts t) { timeouts_ = t; }
  void setRelayObserver(RelayObserver* observer) { observer_ = observer; }
  bool devMode() const { return devMode_; }

  // The HTTP handler of the client API.
  net::Handler handler();
  // Closes every live relay and waits until they have ended their sessions,
  // or until the deadline.
  void closeRelays(std::chrono::steady_clock::time_point deadline);

  // Exposed for tests.
  Result<std::string> clientIP(const net::Exchange& ex) const;
  std::string digestCode(const std::string& email, const std::string& code) const;
  bool isInvited(const std::string& email) const;

 private:
  Server(Repository& store, StreamFactory& stream, boost::asio::thread_pool& blocking)
      : store_(store), stream_(stream), blocking_(blocking) {}

  boost::asio::awaitable<void> health(net::Exchange& ex);
  boost::asio::awaitable<void> requestCode(net::Exchange& ex);
  boost::asio::awaitable<void> verifyCode(net::Exchange& ex);
  boost::asio::awaitable<void> refresh(net::Exchange& ex);
  boost::asio::awaitable<void> me(net::Exchange& ex);
  boost::asio::awaitable<void> logout(net::Exchange& ex);
  boost::asio::awaitable<void> translate(net::Exchange& ex);
  // The signed-in user, or nullopt after writing the 401 answer.
  boost::asio::awaitable<std::optional<User>> authorized(net::Exchange& ex);

  Repository& store_;
  std::string pepper_;
  StreamFactory& stream_;
  std::function<Millis()> now_;
  bool devMode_ = true;
  CodeSender* mailer_ = nullptr;
  std::set<std::string> invited_;
  std::string invitationFile_;
  std::optional<boost::asio::ip::address> trustedProxyIP_;
  boost::asio::thread_pool& blocking_;
  RelayTimeouts timeouts_;
  RelayObserver* observer_ = nullptr;
  std::shared_ptr<net::Router> router_;

  // Live relays, so that shutdown can close them.
  friend class Relay;
  std::mutex relaysMu_;
  std::condition_variable relaysDone_;
  std::map<const Relay*, std::function<void()>> relays_;  // guarded by relaysMu_
};

// The bearer token of the request, or empty text.
std::string bearerToken(const net::Request& req);
// A fresh six-digit code.
Result<std::string> newCode();

}  // namespace velmora::api
