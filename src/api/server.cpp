/*
 * Builds the client API server in local or pilot mode, maps its routes to handler coroutines and
 * supplies the helpers that sign-in depends on. Both factories check their settings before they
 * construct the server, so a failure yields an error and no half-built object. A request passes
 * through the handler, which sets the common headers, then the router, then a member function. The
 * translate route goes further: it upgrades the connection and stays in the relay until that has
 * ended. At shutdown, closeRelays ends those long-running requests.
 */
#include "api/server.hpp"

#include "api/invitations.hpp"
#include "api/json_io.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/text.hpp"
#include "net/ip.hpp"
#include "net/mail_address.hpp"
#include "mail/failure.hpp"
#include "store/end_reason.hpp"

namespace velmora::api {

const Error ErrTrustedProxyRefused =
    Error::make("trusted proxy must be a loopback IP in pilot mode");

namespace {

// The trusted proxy as named, in the server's mode.
Result<std::optional<boost::asio::ip::address>> trustedProxy(
    const std::optional<std::string>& text, bool localMode) {
  // An unset proxy is valid in both modes and gives an empty optional. In local mode anything that
  // is set, even a loopback address, is refused.
  if (!text) {
    return std::optional<boost::asio::ip::address>();
  }
  auto ip = net::parseIp(*text);
  if (localMode || !ip || !net::isLoopback(*ip)) {
    return ErrTrustedProxyRefused;
  }
  return std::optional<boost::asio::ip::address>(*ip);
}

}  // namespace

const net::HeaderList& responseHeaders() {
  // Built on the first call and kept for the life of the process, so callers may hold the
  // reference.
  static const net::HeaderList kHeaders = {{"Cache-Control", "no-store"},
                                           {"X-Content-Type-Options", "nosniff"}};
  return kHeaders;
}

Server::Server(const ServerDeps& deps, bool localMode)
    : store_(deps.store),
      engine_(deps.engine),
      now_(deps.now),
      localMode_(localMode),
      blocking_(deps.blocking),
      timeouts_(deps.timeouts),
      observer_(deps.observer),
      readiness_(deps.readiness),
      readyTimeout_(deps.readyTimeout) {
  // Every end reason shows from the start, so the first of one is a change.
  for (store::EndReason r : store::kEndReasons) {
    metrics::metrics().relaysEnded.prepare({{store::text(r)}});
  }
}

Result<std::unique_ptr<Server>> Server::newLocalServer(ServerDeps deps) {
  auto pepper = randomBytes(32);
  if (!pepper.ok()) {
    return pepper.error();
  }
  auto proxy = trustedProxy(deps.trustedProxyIp, true);
  if (!proxy.ok()) {
    return proxy.error();
  }
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<Server> s(new Server(deps, true));
  // The pepper keys digestCode, so a code digested by one local server does not match on another,
  // or after a restart.
  s->pepper_ = pepper.value();
  return s;
}

Result<std::unique_ptr<Server>> Server::newPilotServer(ServerDeps deps, PilotDeps pilot) {
  if (pilot.mailer == nullptr || pilot.pepper.size() < 32) {
    return Error::make("pilot authentication is not fully configured");
  }
  // Only whether the budget can be read matters here; the amount itself is dropped. A store that
  // cannot answer stops the server from being built.
  if (auto remaining = deps.store.pilotAudioRemaining(Ctx::background()); !remaining.ok()) {
    return Error::wrap("pilot audio budget: ", remaining.error());
  }
  for (const auto& entry : pilot.invited) {
    auto normalized = net::normalizeEmail(entry);
    // isInvited looks up the normalized address by exact match, so an entry in any other spelling
    // could never be found. It is refused at startup instead.
    if (!normalized || *normalized != entry) {
      return Error::make("invalid invitation email");
    }
  }
  // Last: the caller tells a refused proxy apart, as a setting of its own.
  auto proxy = trustedProxy(deps.trustedProxyIp, false);
  if (!proxy.ok()) {
    return proxy.error();
  }
  std::unique_ptr<Server> s(new Server(deps, false));
  s->trustedProxyIP_ = proxy.value();
  s->invited_ = std::move(pilot.invited);
  s->invitationFile_ = std::move(pilot.invitationFile);
  s->pepper_ = std::move(pilot.pepper);
  s->mailer_ = pilot.mailer;
  s->mailPool_ = pilot.mailPool;
  // Every cause shows from the start, so the first failure of one is a change.
  for (mail::MailFailure f : mail::allFailures()) {
    metrics::metrics().mailFailures.prepare({{mail::failureName(f)}});
  }
  return s;
}

net::Handler Server::handler() {
  // The routes are built on the first call; later calls, router() included, share the same table.
  if (!router_) {
    auto r = std::make_shared<net::Router>();
    using net::http::verb;
    auto route = [this](auto member) {
      // Captures the server by raw pointer. The returned handler keeps the router alive but not
      // the server, which must therefore outlive it.
      return [this, member](net::Exchange& ex) { return (this->*member)(ex); };
    };
    // Each route reads no more body than it can use.
    constexpr net::RouteLimits kNoBody{.body = 0};
    constexpr net::RouteLimits kJsonBody{.body = 8192};
    r->add(verb::get, "/healthz", route(&Server::health), kNoBody);
    r->add(verb::get, "/readyz", route(&Server::ready), kNoBody);
    r->add(verb::post, "/v1/auth/request-code", route(&Server::requestCode), kJsonBody);
    r->add(verb::post, "/v1/auth/verify-code", route(&Server::verifyCode), kJsonBody);
    r->add(verb::post, "/v1/auth/refresh", route(&Server::refresh), kJsonBody);
    r->add(verb::post, "/v1/auth/logout", route(&Server::logout), kJsonBody);
    r->add(verb::get, "/v1/me", route(&Server::me), kNoBody);
    r->add(verb::get, "/v1/translate", route(&Server::translate), kNoBody);
    router_ = std::move(r);
  }
  return [router = router_](net::Exchange& ex) -> boost::asio::awaitable<void> {
    // Set before dispatch, because a WebSocket upgrade sends its answer from inside the route.
    net::setHeaders(ex.response().base(), responseHeaders());
    co_await router->dispatch(ex);
  };
}

boost::asio::awaitable<void> Server::translate(net::Exchange& ex) {
  // On nullopt the 401 has already been written, so returning is enough.
  auto user = co_await authorized(ex);
  if (!user) {
    co_return;
  }
  // The upgrade answer carries the headers already set on the response.
  net::WebSocketOptions opts;
  opts.readLimit = kRelayReadLimit;
  auto ws = co_await ex.upgrade(std::move(opts));
  if (!ws) {
    co_return;
  }
  // Lives in this coroutine's frame, which stays suspended until runRelay finishes, so the
  // reference passed below remains valid. The last field turns on the audio budget checks in pilot
  // mode only.
  const RelayContext rc{store_,    engine_,   blocking_, live_,
                        now_,      timeouts_, observer_, !localMode_};
  co_await runRelay(rc, std::move(ws), std::move(*user));
}

void Server::closeRelays(std::chrono::steady_clock::time_point deadline) {
  // Close first: waiting on relays that were not told to stop could use up the whole deadline.
  live_.closeAll();
  live_.waitIdle(deadline);
}

boost::asio::awaitable<void> Server::health(net::Exchange& ex) {
  writeJson(ex.response(), net::http::status::ok, R"({"status":"ok"})");
  co_return;
}

boost::asio::awaitable<void> Server::ready(net::Exchange& ex) {
  co_await net::answerReadiness(ex, blocking_, readiness_, readyTimeout_);
}

Result<std::string> Server::clientIP(const net::Exchange& ex) const {
  // The connection's own address; a trusted proxy may name the client instead.
  const auto& remote = ex.remote();
  const auto ip = remote.address();
  // From any other peer the forwarding header is ignored, not refused. Local mode leaves the proxy
  // unset and always takes this path.
  if (!trustedProxyIP_ || !net::sameIp(ip, *trustedProxyIP_)) {
    return net::canonicalIp(ip);
  }
  const auto& req = ex.request();
  auto range = req.equal_range("X-Forwarded-For");
  std::vector<std::string_view> lines;
  for (auto it = range.first; it != range.second; ++it) {
    lines.push_back(it->value());
  }
  // Exactly one header line holding one address is accepted. No line, two lines, or a single "a,
  // b" list are all errors, so there is never a choice between candidates.
  if (lines.size() != 1 || lines[0].find(',') != std::string_view::npos) {
    return Error::make("trusted proxy must supply one client IP");
  }
  auto forwarded = net::parseIp(trimSpace(lines[0]));
  if (!forwarded || net::isUnspecified(*forwarded) || net::isMulticast(*forwarded)) {
    return Error::make("invalid forwarded client IP");
  }
  // One canonical spelling per address keeps the request limits from counting the same client
  // under several keys.
  return net::canonicalIp(*forwarded);
}

std::string Server::digestCode(const std::string& email, const std::string& code) const {
  std::string data = email;
  // The zero byte marks where the email ends. Without it "ab" with "c" and "a" with "bc" would
  // give the same digest.
  data.push_back('\0');
  data += code;
  return hmacSha256(pepper_, data);
}

bool Server::isInvited(const std::string& email) const {
  // A named file replaces the built-in set entirely; the two are never merged. Reading it blocks,
  // so requestCode calls this on the blocking pool.
  if (invitationFile_.empty()) {
    return invited_.count(email) != 0;
  }
  // Read again on every request, so that edits count at once; a file that
  // breaks the rule invites nobody, and the operator learns why.
  auto invited = readInvitations(invitationFile_);
  if (!invited.ok()) {
    const Error& e = invited.error();
    const char* reason = e.is(ErrInvitationFileMissing)    ? "missing"
                         : e.is(ErrInvitationFileUnsafe)   ? "unsafe"
                         : e.is(ErrInvitationFileTooLarge) ? "too_large"
                                                           : "unreadable";
    logLine(std::string("calvaret_ops invitation_file_refused reason=") + reason);
    return false;
  }
  return invited.value().count(email) != 0;
}

Result<std::string> newCode() {
  // Draws from 0 to 999999. Zero padding turns 42 into "000042", which matters because verifyCode
  // accepts exactly six digits. The buffer holds those six and the terminator.
  auto n = randomBelow(1000000);
  if (!n.ok()) {
    return n.error();
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06llu", static_cast<unsigned long long>(n.value()));
  return std::string(buf);
}

}  // namespace velmora::api
