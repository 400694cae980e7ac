/*
 * Tests who may reach the admin console and with what credential. The checks are taken from the
 * outside in: the address it may listen on, the peer's address, the Host header, and then the
 * bootstrap token, password, sessions and login throttle. Pure rules are called directly with
 * tables of cases, while the rest goes over HTTP through AdminHarness, or through a hand-made
 * exchange where the peer has to be remote. Time stands still at kNoon unless a test assigns the
 * harness's clock, so expiry and lock times can be checked to the millisecond.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include <boost/algorithm/string/case_conv.hpp>
#include <thread>

#include "admin_harness.hpp"
#include "support/prices.hpp"

namespace velmora::test {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::make_address;

// Its 21 characters satisfy the 12 to 128 rule for passwords, so a login with it reaches the real
// comparison.
const std::string kPassword = "correct horse battery";

TEST(AdminStartup, BootstrapTokenOfAtLeast32Bytes) {
  TempDir dir;
  auto store = store::Store::open(dir.file("backend.sqlite"), qwenPrices());
  ASSERT_TRUE(store.ok());
  boost::asio::thread_pool pool(1);
  auto create = [&](std::string token) {
    return admin::Console::create(
        {.store = *store.value(), .blocking = pool, .bootstrapToken = std::move(token)});
  };
  // One byte under the minimum; the 32-byte token below is the first length accepted.
  auto short31 = create(std::string(31, 'x'));
  ASSERT_FALSE(short31.ok());
  EXPECT_EQ(short31.error().text(), "admin token must contain at least 32 characters");
  // Bytes, not characters: 11 three-byte characters are 33 bytes.
  EXPECT_TRUE(create(std::string(32, 'x')).ok());
  EXPECT_TRUE(create("令牌令牌令牌令牌令牌令").ok());
  pool.join();
}

TEST(AdminStartup, ListenAddressRules) {
  struct Case {
    std::string admin;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8788", true},  {"127.0.0.2:8787", true},   {"[::1]:8787", true},
      {"127.0.0.1:8787", false},  // the client's text
      {"localhost:8788", false}, {"10.0.0.1:8788", false},  {"0.0.0.0:8788", false},
      {"8788", false},           {"[::ffff:10.0.0.1]:8788", false},
  };
  for (const auto& c : cases) {
    Error e = admin::checkAdminListen(c.admin, "127.0.0.1:8787");
    // An Error converts to true when it holds a failure, so !e means the address was accepted.
    EXPECT_EQ(!e, c.ok) << c.admin;
    if (e) {
      EXPECT_EQ(e.text(), "管理页面必须使用独立回环地址") << c.admin;
    }
  }
  EXPECT_EQ(admin::listeningLine("127.0.0.1:8788"), "Velmora 管理页面仅在 127.0.0.1:8788 内部监听");
  EXPECT_EQ(admin::kDefaultAdminListen, "127.0.0.1:8788");
}

TEST(AdminAuth, PeerCheckAcceptsLoopbackOnly) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {{"127.0.0.1", true},       {"127.255.0.9", true},      {"::1", true},
               {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},       {"192.168.1.1", false},
               {"::ffff:10.0.0.1", false}, {"::", false},             {"0.0.0.0", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(admin::localPeer(make_address(c.ip)), c.local) << c.ip;
  }
}

// Only the listener's own address, as a browser writes it in Host, is served.
TEST(AdminHost, OnlyTheListenersOwnAddress) {
  // The comparison is on the text apart from letter case: LocalHost:8788 matches, but a leading
  // zero in the port, a trailing dot or a mapped form of the same address does not. A Host without
  // a port stands for port 80, so it matches only when the listener is on 80. IPv6 needs its
  // brackets.
  struct Case {
    const char* listener;
    unsigned short port;
    std::string host;
    bool served;
  } cases[] = {
      {"127.0.0.1", 8788, "127.0.0.1:8788", true},
      {"127.0.0.1", 8788, "localhost:8788", true},
      {"127.0.0.1", 8788, "LocalHost:8788", true},
      {"127.0.0.1", 8788, "evil.example:8788", false},
      {"127.0.0.1", 8788, "evil.example", false},
      {"127.0.0.1", 8788, "127.0.0.1:8788.evil.example", false},
      {"127.0.0.1", 8788, "localhost.:8788", false},
      {"127.0.0.1", 8788, "127.0.0.1", false},  // that would be port 80
      {"127.0.0.1", 8788, "127.0.0.1:80", false},
      {"127.0.0.1", 8788, "127.0.0.1:08788", false},
      {"127.0.0.1", 8788, "127.0.0.2:8788", false},
      {"127.0.0.1", 8788, "[::1]:8788", false},
      {"127.0.0.1", 8788, "[::ffff:127.0.0.1]:8788", false},
      {"127.0.0.1", 8788, "", false},
      {"127.0.0.2", 8787, "127.0.0.2:8787", true},
      {"127.0.0.2", 8787, "127.0.0.1:8787", false},
      {"::1", 8788, "[::1]:8788", true},
      {"::1", 8788, "localhost:8788", true},
      {"::1", 8788, "::1:8788", false},
      {"::1", 8788, "127.0.0.1:8788", false},
      {"127.0.0.1", 80, "127.0.0.1", true},
      {"127.0.0.1", 80, "localhost", true},
      {"127.0.0.1", 80, "127.0.0.1:80", true},
      {"127.0.0.1", 80, "evil.example", false},
  };
  for (const auto& c : cases) {
    net::Request req{http::verb::get, "/", 11};
    req.set(http::field::host, c.host);
    const boost::asio::ip::tcp::endpoint listener(make_address(c.listener), c.port);
    EXPECT_EQ(admin::addressedToListener(req, listener), c.served)
        << c.listener << " " << c.port << " Host: " << c.host;
  }
  // One Host, no more and no less.
  const boost::asio::ip::tcp::endpoint listener(make_address("127.0.0.1"), 8788);
  // Version 10 is HTTP/1.0, which allows a request without Host, so the check itself has to refuse
  // it.
  net::Request none{http::verb::get, "/", 10};
  EXPECT_FALSE(admin::addressedToListener(none, listener));
  net::Request two{http::verb::get, "/", 10};
  two.insert(http::field::host, "127.0.0.1:8788");
  two.insert(http::field::host, "127.0.0.1:8788");
  // Two Host fields are refused even when both are identical and right.
  EXPECT_FALSE(admin::addressedToListener(two, listener));
}

// A page of another site whose name resolves to loopback reaches the
// listener from the operator's browser: it is answered 421, before routing,
// whatever credential it carries, and its logins count for nothing.
TEST(AdminHost, OtherNamesGet421BeforeRouting) {
  AdminHarness h;
  const std::string evil = "evil.example:" + std::to_string(h.port());
  // The valid bootstrap token goes with each request, so a refusal cannot be put down to a missing
  // credential. Content-Length is taken from the body and is 0 when there is none.
  auto raw = [&](const std::string& method, const std::string& target, const std::string& host,
                 const std::string& body = {}) {
    return rawRequest(h.port(), method + " " + target + " HTTP/1.1\r\nHost: " + host +
                                    "\r\nAuthorization: Bearer " + kBootstrap +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // Six wrong logins are one more than the five that lock sign-in. Had they been counted, the
  // login at the end of the test would get 429 instead of 401.
  for (int i = 0; i < 6; ++i) {
    auto login = raw("POST", "/api/login", evil, R"({"password":"wrong password here"})");
    EXPECT_EQ(login.status, 421);
  }
  // The list mixes API routes, the page, the metrics, an unknown path and a method that does not
  // fit its path. One identical answer to all of them shows that routing was not consulted.
  for (const auto& [method, target] : {std::pair<std::string, std::string>{"GET", "/api/summary"},
                                       {"GET", "/"},
                                       {"GET", "/metrics"},
                                       {"GET", "/nothing"},
                                       {"POST", "/api/password"},
                                       {"DELETE", "/api/summary"}}) {
    auto r = raw(method, target, evil, method == "POST" ? R"({"password":"x"})" : "");
    EXPECT_EQ(r.status, 421) << method << " " << target;
    EXPECT_EQ(r.body, "421 Misdirected Request\n") << target;
    // An Allow header would mean that the path had been looked up and only the method turned down.
    EXPECT_EQ(r.header("allow"), "") << target;
    for (const auto& [name, value] : admin::securityHeaders()) {
      EXPECT_EQ(r.header(boost::algorithm::to_lower_copy(name)), value) << target << " " << name;
    }
  }
  // The same requests under the listener's own names are served; the refused
  // logins did not lock sign-in.
  EXPECT_EQ(raw("GET", "/api/summary", "127.0.0.1:" + std::to_string(h.port())).status, 200);
  EXPECT_EQ(raw("GET", "/api/summary", "localhost:" + std::to_string(h.port())).status, 200);
  auto login = raw("POST", "/api/login", "127.0.0.1:" + std::to_string(h.port()),
                   R"({"password":"wrong password here"})");
  EXPECT_EQ(login.status, 401) << login.body;
}

// The operator's Prometheus scrapes without a credential, under the
// listener's own name only.
TEST(AdminHost, MetricsNeedNoCredential) {
  // The request is written by hand with nothing but a Host line, because the harness's get() sends
  // the bootstrap token by default.
  AdminHarness h;
  auto r = rawRequest(h.port(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(h.port()) + "\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4");
  EXPECT_NE(r.body.find("# TYPE velmora_relays_active gauge"), std::string::npos) << r.body;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
}

// An exchange that arrives from any address, for peers this machine cannot
// be, at a listener on 127.0.0.1:8788.
class RemoteExchange : public net::Exchange {
 public:
  // Host is overwritten with the name of the pretended listener, so the Host check passes and the
  // peer's address is what decides the outcome.
  RemoteExchange(net::Request req, boost::asio::ip::tcp::endpoint remote)
      : req_(std::move(req)), remote_(remote), local_(make_address("127.0.0.1"), 8788) {
    req_.set(http::field::host, "127.0.0.1:8788");
  }
  const net::Request& request() const override { return req_; }
  bool bodyTruncated() const override { return false; }
  const boost::asio::ip::tcp::endpoint& remote() const override { return remote_; }
  const boost::asio::ip::tcp::endpoint& local() const override { return local_; }
  net::Response& response() override { return res_; }
  // The routes under test are plain HTTP, so an upgrade just yields a null socket.
  boost::asio::awaitable<std::shared_ptr<net::WebSocket>> upgrade(net::WebSocketOptions) override {
    co_return nullptr;
  }

 private:
  net::Request req_;
  boost::asio::ip::tcp::endpoint remote_;
  boost::asio::ip::tcp::endpoint local_;
  net::Response res_;
};

TEST(AdminAuth, NonLoopbackPeerIsRefusedOnEveryRouteEvenWithASession) {
  AdminHarness h;
  // The session is made at the harness's own time and is therefore valid, which leaves the remote
  // address as the reason for the 401.
  auto session = h.store().newAdminSession(Ctx::background(), kNoon);
  ASSERT_TRUE(session.ok());
  net::Handler handler = h.console().handler();
  const std::pair<http::verb, const char*> routes[] = {
      {http::verb::get, "/api/setup-state"}, {http::verb::post, "/api/login"},
      {http::verb::post, "/api/password"},   {http::verb::post, "/api/logout"},
      {http::verb::get, "/api/summary"},     {http::verb::get, "/api/users"},
      {http::verb::get, "/api/usage?email=a@b.cn"}, {http::verb::post, "/api/safety"},
      {http::verb::post, "/api/defaults"},   {http::verb::post, "/api/quota"},
      {http::verb::post, "/api/status"}};
  // A remote IPv4 peer is tried plain and in its mapped IPv6 form, against eleven routes each. The
  // list includes setup-state and login, which local callers use without a credential.
  for (const char* peer : {"192.0.2.7", "::ffff:192.0.2.7"}) {
    for (const auto& [method, target] : routes) {
      net::Request req{method, target, 11};
      req.set(http::field::authorization, "Bearer " + session.value());
      req.set(http::field::content_type, "application/json");
      req.body() = R"({"password":"correct horse battery"})";
      RemoteExchange ex(std::move(req), {make_address(peer), 40000});
      // The handler runs on this thread. run() returns once the coroutine has finished, so ex,
      // which the coroutine holds by reference, outlives it and its response can be read straight
      // after.
      boost::asio::io_context ioc;
      boost::asio::co_spawn(ioc, handler(ex), boost::asio::detached);
      ioc.run();
      EXPECT_EQ(ex.response().result_int(), 401u) << peer << " " << target;
      EXPECT_EQ(ex.response().body(), envelope("admin_unauthorized", "管理验证失败"))
          << peer << " " << target;
      EXPECT_EQ(ex.response()["Referrer-Policy"], "no-referrer");
    }
  }
}

TEST(AdminAuth, BootstrapTokenUntilAPasswordIsSet) {
  AdminHarness h;
  EXPECT_EQ(h.get("/api/setup-state", "").body, "{\"password_configured\":false}\n");
  EXPECT_EQ(h.get("/api/summary").status, 200);
  std::string oneByteOff = kBootstrap;
  // Flipping the lowest bit turns the final j into k, which gives a wrong token of the right
  // length. The other candidates are one byte too long, one byte too short, and empty.
  oneByteOff.back() ^= 1;
  for (const std::string& bad : {oneByteOff, kBootstrap + "x", kBootstrap.substr(1),
                                 std::string()}) {
    auto r = h.get("/api/summary", bad);
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_EQ(r.body, envelope("admin_unauthorized", "管理验证失败"));
  }
  // Logout with the bootstrap token ends nothing.
  auto out = h.post("/api/logout", "");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"signed_out\":true}\n");
  EXPECT_EQ(h.get("/api/summary").status, 200);

  // A refused password must leave setup open: the bootstrap token still authorizes the valid
  // attempt further down.
  auto refused = h.post("/api/password", R"({"password":" leading space here"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            envelope("invalid_password", "密码须为 12 至 128 个字符，首尾不能有空格"));
  EXPECT_EQ(h.post("/api/password", R"({"password":"x","other":1})").status, 400);

  auto set = h.post("/api/password", R"({"password":"correct horse battery"})");
  ASSERT_EQ(set.status, 200) << set.body;
  const std::string token = jsonField(set.body, "token");
  EXPECT_EQ(token.size(), 49u);
  // 2592000 seconds are 30 days of 86400. Setting the password also signs the caller in, so the
  // reply carries a session token to replace the bootstrap token that has just stopped working.
  EXPECT_EQ(set.body, "{\"expires_in\":2592000,\"token\":\"" + token + "\"}\n");
  EXPECT_EQ(h.get("/api/setup-state", "").body, "{\"password_configured\":true}\n");
  EXPECT_EQ(h.get("/api/summary").status, 401);  // the bootstrap token is done
  EXPECT_EQ(h.get("/api/summary", token).status, 200);

  // Sessions last 30 days to the millisecond; logout ends the caller's own.
  h.now = kNoon + 2'592'000'000 - 1;
  EXPECT_EQ(h.get("/api/summary", token).status, 200);
  h.now = kNoon + 2'592'000'000;
  EXPECT_EQ(h.get("/api/summary", token).status, 401);
  // The clock goes back so that age no longer explains a 401; the one after the logout has to come
  // from the logout. The second session shows that other sign-ins survive it.
  h.now = kNoon;
  auto other = h.store().newAdminSession(Ctx::background(), kNoon);
  EXPECT_EQ(h.post("/api/logout", "", token).body, "{\"signed_out\":true}\n");
  EXPECT_EQ(h.get("/api/summary", token).status, 401);
  EXPECT_EQ(h.get("/api/summary", other.value()).status, 200);
}

// Follows the failure counter through one reset and one lock. Each step depends on the count left
// by the steps before it, so adding or moving a login changes what the later ones should answer.
TEST(AdminAuth, LoginThrottle) {
  AdminHarness h;
  auto login = [&](const std::string& password) {
    return postJson(h.port(), "/api/login", R"({"password":")" + password + "\"}");
  };
  const std::string wrong = envelope("invalid_password", "管理员密码不正确");
  const std::string limited = envelope("login_limited", "尝试过多，请稍后重试");

  // Before any password exists a login fails, and counts.
  EXPECT_EQ(login(kPassword).body, wrong);
  ASSERT_TRUE(h.store().setAdminPassword(Ctx::background(), kPassword, kNoon).ok());
  // Together with the attempt made before a password existed, these bring the count to four, one
  // short of the lock.
  for (int i = 0; i < 3; ++i) {
    auto r = login("wrong");  // fails the form rule: no key derivation, still counted
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, wrong);
  }
  // Four wrong, then the right one: success, and the count starts again.
  auto ok = login(kPassword);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(jsonField(ok.body, "expires_in"), "2592000");
  EXPECT_EQ(h.get("/api/summary", jsonField(ok.body, "token")).status, 200);

  // Five wrong: the fifth still answers invalid_password, then even the right
  // password is refused until 300 seconds have passed.
  EXPECT_EQ(login("correct horse batterx").body, wrong);  // a derivation, counted too
  // The near miss above was the first failure since the reset, so these four make it five. The
  // fifth is still answered as a wrong password; the lock shows on the next attempt.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(login("wrong").body, wrong);
  }
  auto locked = login(kPassword);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, limited);
  EXPECT_EQ(locked.header("retry-after"), "300");
  // 149999 ms remain and the header is rounded up to whole seconds, giving 150. In the same way
  // the last single millisecond is reported as 1, not 0.
  h.now = kNoon + 150'001;
  EXPECT_EQ(login(kPassword).header("retry-after"), "150");
  h.now = kNoon + 299'999;
  auto last = login(kPassword);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.header("retry-after"), "1");
  // The lock ends at exactly 300000 ms. The logins refused in the meantime have not extended it.
  h.now = kNoon + 300'000;
  EXPECT_EQ(login(kPassword).status, 200);
}

// However many wrong passwords arrive at once, no more are checked than the
// lock allows failures: the others are refused before any key derivation.
TEST(AdminAuth, ConcurrentWrongPasswordsCheckedNoMoreThanTheLockAllows) {
  // Checks wait on a key pool kept busy until every login has come in, so
  // that all of them are in flight together.
  boost::asio::thread_pool keys(1);
  // The key pool is declared before the harness so that it outlives the console that uses it.
  AdminHarness h({.keyPool = &keys});
  ASSERT_TRUE(h.store().setAdminPassword(Ctx::background(), kPassword, kNoon).ok());
  std::promise<void> release;
  // This job occupies the pool's only thread until release is set, so no password check can finish
  // before then.
  boost::asio::post(keys, [gate = release.get_future().share()] { gate.wait(); });

  constexpr int kLogins = 50;
  constexpr int kChecked = 5;
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < kLogins; ++i) {
    // launch::async gives each login a thread of its own; a deferred call would not send anything
    // until its get().
    replies.push_back(std::async(std::launch::async, [&h] {
      return postJson(h.port(), "/api/login", R"({"password":"correct horse batterx"})");
    }));
  }
  auto answered = [&] {
    int n = 0;
    for (auto& r : replies) {
      // A wait of zero seconds only asks whether the reply is there, so counting does not block on
      // the logins that are being held.
      n += r.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
    }
    return n;
  };
  // Those refused come back while the checked ones wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered() < kLogins - kChecked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly 45 must be back. Fewer would mean that more than five were let through to a check, and
  // more that one of the five was turned away early.
  EXPECT_EQ(answered(), kLogins - kChecked);
  release.set_value();

  int checked = 0;
  int refused = 0;
  for (auto& f : replies) {
    HttpReply r = f.get();
    if (r.status == 401) {
      EXPECT_EQ(r.body, envelope("invalid_password", "管理员密码不正确"));
      ++checked;
    } else {
      EXPECT_EQ(r.status, 429) << r.body;
      EXPECT_EQ(r.body, envelope("login_limited", "尝试过多，请稍后重试"));
      // Refusals made while the five checks are still undecided ask for a retry after 1 second.
      // Once those checks have failed and the lock is set, the answer is 300.
      EXPECT_EQ(r.header("retry-after"), "1");
      ++refused;
    }
  }
  EXPECT_EQ(checked, kChecked);
  EXPECT_EQ(refused, kLogins - kChecked);
  // The five failures locked sign-in, the right password included.
  auto after = postJson(h.port(), "/api/login", R"({"password":"correct horse battery"})");
  EXPECT_EQ(after.status, 429);
  EXPECT_EQ(after.header("retry-after"), "300");
  keys.join();
}

// The change is authorized by the first session, yet that session ends along with the unrelated
// one. Only the token in the reply works afterwards, so a client has to switch to it.
TEST(AdminAuth, PasswordChangeEndsEverySession) {
  AdminHarness h;
  auto first = h.store().setAdminPassword(Ctx::background(), kPassword, kNoon);
  ASSERT_TRUE(first.ok());
  auto other = h.store().newAdminSession(Ctx::background(), kNoon);
  auto changed = h.post("/api/password", R"({"password":"another good password"})", first.value());
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(h.get("/api/summary", first.value()).status, 401);
  EXPECT_EQ(h.get("/api/summary", other.value()).status, 401);
  EXPECT_EQ(h.get("/api/summary", jsonField(changed.body, "token")).status, 200);
}

}  // namespace
}  // namespace velmora::test
