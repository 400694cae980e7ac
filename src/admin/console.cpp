/*
 * Sets up the admin listener and guards what reaches it. The handler puts the security headers on
 * the answer, turns away requests with a foreign Host, and only then lets the router pick a member
 * coroutine. Routing does not check credentials, so a guarded route has to await authorized()
 * itself before it reads the body or acts, as account deletion does. Blocking work goes to a
 * thread pool while the coroutine waits.
 */
#include "admin/console.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "admin/json_io.hpp"
#include "admin/metrics_route.hpp"
#include "net/ip.hpp"
#include "net/mail_address.hpp"
#include "net/offload.hpp"

namespace velmora::admin {

namespace {

constexpr std::size_t kMinBootstrapToken = 32;
constexpr unsigned short kDefaultHttpPort = 80;

}  // namespace

const net::HeaderList& securityHeaders() {
  // Built once, on the first call, and kept until the process ends, so callers may hold the
  // reference.
  static const net::HeaderList kHeaders = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  };
  return kHeaders;
}

bool addressedToListener(const net::Request& req, const boost::asio::ip::tcp::endpoint& listener) {
  // A missing Host names no listener, and with two of them it would be unclear which one counts,
  // so exactly one is required.
  if (req.count(net::http::field::host) != 1) {
    return false;
  }
  const std::string_view host = req[net::http::field::host];
  std::string ip = net::canonicalIp(listener.address());
  // A colon marks an IPv6 address, which a URL writes in brackets: ::1 on port 8788 becomes
  // [::1]:8788.
  if (ip.find(':') != std::string::npos) {
    ip = "[" + ip + "]";
  }
  const std::string port = std::to_string(listener.port());
  std::vector<std::string> names = {ip};
  if (net::isLoopback(listener.address())) {
    names.emplace_back("localhost");
  }
  for (const auto& name : names) {
    // Browsers leave the port out of Host only when it is the scheme's default.
    if (boost::beast::iequals(host, name + ":" + port) ||
        (listener.port() == kDefaultHttpPort && boost::beast::iequals(host, name))) {
      return true;
    }
  }
  return false;
}

// True means the 421 answer is already written, so the caller must stop there and not route the
// request.
bool refusedMisdirected(net::Exchange& ex) {
  if (addressedToListener(ex.request(), ex.local())) {
    return false;
  }
  net::setBody(ex.response(), net::http::status::misdirected_request,
               "text/plain; charset=utf-8", "421 Misdirected Request\n");
  return true;
}

std::string listeningLine(const std::string& adminListen) {
  return "Velmora 管理页面仅在 " + adminListen + " 内部监听";
}

Error checkAdminListen(const std::string& adminListen, const std::string& clientListen) {
  const Error refused = Error::make("管理页面必须使用独立回环地址");
  std::string host;
  std::string port;
  if (!net::splitHostPort(adminListen, host, port)) {
    return refused;
  }
  // A host name such as localhost could resolve elsewhere: literal IPs only.
  auto ip = net::parseIp(host);
  if (!ip || !net::isLoopback(*ip)) {
    return refused;
  }
  // Two different loopback addresses, or one address with another port, are
  // separate listeners; the texts are compared as written.
  if (adminListen == clientListen) {
    return refused;
  }
  // An empty Error tests as false, which callers read as success.
  return {};
}

bool localPeer(const boost::asio::ip::address& remote) { return net::isLoopback(remote); }

// The key pool is a reference and must be bound here, so a null pointer is replaced by the
// blocking pool once and later code need not test for it.
Console::Console(ConsoleDeps deps)
    : store_(deps.store),
      blocking_(deps.blocking),
      bootstrapToken_(std::move(deps.bootstrapToken)),
      now_(std::move(deps.now)),
      deleteAccount_(std::move(deps.deleteAccount)),
      privacy_(std::move(deps.privacy)),
      keyPool_(deps.keyPool != nullptr ? *deps.keyPool : deps.blocking) {}

Result<std::unique_ptr<Console>> Console::create(ConsoleDeps deps) {
  // size() counts bytes, so 31 bytes fail and 32 pass, whatever characters they encode.
  if (deps.bootstrapToken.size() < kMinBootstrapToken) {
    return Error::make("admin token must contain at least 32 characters");
  }
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<Console>(new Console(std::move(deps)));
}

std::shared_ptr<net::Router> Console::buildRouter() {
  auto r = std::make_shared<net::Router>();
  using net::http::verb;
  // Wraps a member function as a route handler. The wrapper holds a bare this, so the console must
  // outlive every copy of the router.
  auto route = [this](auto member) {
    return [this, member](net::Exchange& ex) { return (this->*member)(ex); };
  };
  r->add(verb::get, "/api/setup-state", route(&Console::setupState));
  r->add(verb::post, "/api/login", route(&Console::login));
  r->add(verb::post, "/api/password", route(&Console::password));
  r->add(verb::post, "/api/logout", route(&Console::logout));
  r->add(verb::get, "/api/summary", route(&Console::summary));
  r->add(verb::get, "/api/users", route(&Console::users));
  r->add(verb::get, "/api/usage", route(&Console::usage));
  r->add(verb::post, "/api/safety", route(&Console::safety));
  r->add(verb::post, "/api/defaults", route(&Console::defaults));
  r->add(verb::post, "/api/quota", route(&Console::quota));
  r->add(verb::post, "/api/status", route(&Console::accountState));
  r->add(verb::post, "/api/users/sign-in-limits/clear", route(&Console::clearSignInLimits));
  r->add(verb::post, "/api/privacy/delete-account", route(&Console::deleteAccount));
  r->add(verb::get, "/api/privacy", route(&Console::privacyStatus));
  r->add(verb::post, "/api/privacy/cleanup", route(&Console::privacyCleanup));
  r->add(verb::get, "/api/accounting.csv", route(&Console::exportAccounting));
  // For the operator's Prometheus on this host: no credential, nothing personal.
  r->add(verb::get, "/metrics", route(&Console::metrics), net::RouteLimits{.body = 0});
  // Every other GET asks for a page file; the page needs no credential: it
  // asks for one.
  r->getFallback(route(&Console::page));
  return r;
}

net::Handler Console::handler() {
  // The first call builds the router and later calls reuse it. Nothing locks this test, so calls
  // must not overlap.
  if (!router_) {
    router_ = buildRouter();
  }
  // The handler shares ownership of the router, but not of the console that the routes point back
  // to.
  return [router = router_](net::Exchange& ex) -> boost::asio::awaitable<void> {
    // Set before anything else, so that static files, JSON, errors, the
    // router's own 404 and 405 and the refusal below all carry them.
    net::setHeaders(ex.response().base(), securityHeaders());
    // Any web page the operator opens could otherwise drive the console from
    // the operator's browser, by giving its own name a loopback address.
    if (refusedMisdirected(ex)) {
      co_return;
    }
    co_await router->dispatch(ex);
  };
}

boost::asio::awaitable<void> Console::deleteAccount(net::Exchange& ex) {
  using net::http::status;
  // On false the 401 is already written, so returning is enough.
  if (!co_await authorized(ex)) {
    co_return;
  }
  std::string rawEmail;
  std::string userId;
  std::string confirmation;
  const net::JsonField fields[] = {
      {"email", &rawEmail}, {"user_id", &userId}, {"confirmation", &confirmation}};
  if (!decodeJsonBody(ex, fields)) {
    co_return;
  }
  // The operator types the whole address again, exactly as it is kept.
  auto email = net::normalizeAccountEmail(rawEmail);
  // The confirmation is compared with the normalised address, not with the email field as sent.
  // The test for a missing address comes first because the next one dereferences it.
  if (!email || confirmation != *email || userId.empty()) {
    writeError(ex.response(), status::bad_request, "confirmation_required",
               "请输入完整邮箱确认注销");
    co_return;
  }
  // Starts out as a failure, so that without a deleter the request ends in the same 409 as a
  // deletion that failed.
  Error e = Error::make("privacy protection unavailable");
  if (deleteAccount_) {
    const Ctx ctx = Ctx::background();
    // The lambda may capture locals by reference because they live in the coroutine frame, which
    // stays suspended until the pool has finished the call.
    e = co_await net::offload(blocking_,
                              [&] { return deleteAccount_(ctx, *email, userId, now_()); });
  }
  if (e) {
    // The client gets this one text for every failure; the content of e is not passed on.
    writeError(ex.response(), status::conflict, "deletion_failed",
               "注销未完成，请刷新账号并检查注销保护状态");
    co_return;
  }
  net::JsonWriter w;
  w.beginObject()
      .key("backup_cleanup")
      .string("pending")
      .key("deleted")
      .boolean(true)
      .key("message")
      .string("账号关联信息已删除，旧登录已失效；备份清理等待运维同步")
      .endObject();
  writeJson(ex.response(), status::ok, w.take());
}

boost::asio::awaitable<void> Console::metrics(net::Exchange& ex) {
  co_await serveMetrics(ex, blocking_);
}

std::string queryParam(const net::Request& req, std::string_view name) {
  // A target that does not parse gives an empty string, just like an absent parameter.
  auto url = boost::urls::parse_origin_form(req.target());
  if (!url) {
    return {};
  }
  boost::urls::encoding_opts opts;
  // Reads a plus as a space, as HTML forms send it: a+b gives "a b", while a literal plus must
  // arrive as %2B.
  opts.space_as_plus = true;
  auto params = url->params(opts);
  auto it = params.find(name);
  if (it == params.end()) {
    return {};
  }
  // A parameter present without a value also gives an empty string, so callers cannot tell it from
  // an absent one.
  return (*it).value;
}

}  // namespace velmora::admin
