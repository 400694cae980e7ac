#include <boost/asio/steady_timer.hpp>
#include <future>

#include "net/router.hpp"
#include "net_fixture.hpp"

namespace velmora::net::test {
namespace {

namespace bhttp = beast::http;

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Answers with the request's method, target, body size and the peer's port.
asio::awaitable<void> echo(Exchange& ex) {
  const auto& req = ex.request();
  std::string text = std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                     std::to_string(req.body().size()) + (ex.bodyTruncated() ? " cut" : "") + " " +
                     std::to_string(ex.remote().port());
  setBody(ex.response(), bhttp::status::ok, "text/plain", text);
  co_return;
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  ServerHarness server(echo);
  HttpClient client(server.port());
  std::string firstPeer;
  for (int i = 0; i < 3; ++i) {
    client.request(bhttp::verb::get, "/n" + std::to_string(i));
    auto [ec, res] = client.receive();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result(), bhttp::status::ok);
    EXPECT_TRUE(res.keep_alive());
    std::string body = res.body();
    EXPECT_EQ(body.rfind("GET /n" + std::to_string(i) + " 0 ", 0), 0u) << body;
    std::string peer = body.substr(body.rfind(' '));
    if (i == 0) {
      firstPeer = peer;
    }
    EXPECT_EQ(peer, firstPeer);
  }
}

TEST(HttpServer, AnswersHttp10AndConnectionCloseThenCloses) {
  ServerHarness server(echo);
  HttpClient client(server.port());
  client.send("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto [ec, res] = client.receive();
  ASSERT_FALSE(ec);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(client.waitClosed(5s));

  HttpClient old(server.port());
  old.send("GET /b HTTP/1.0\r\n\r\n");
  auto [ec2, res2] = old.receive();
  ASSERT_FALSE(ec2);
  EXPECT_EQ(res2.version(), 10);
  EXPECT_TRUE(old.waitClosed(5s));
}

TEST(HttpServer, MalformedRequestsGet400AndClose) {
  ServerHarness server(echo);
  for (const char* raw :
       {"GET / HTTP/1.1\r\n\r\n",  // no Host
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "NOT A REQUEST\r\n\r\n"}) {
    HttpClient client(server.port());
    client.send(raw);
    auto [ec, res] = client.receive();
    ASSERT_FALSE(ec) << raw;
    EXPECT_EQ(res.result(), bhttp::status::bad_request) << raw;
    EXPECT_TRUE(client.waitClosed(5s)) << raw;
  }
}

TEST(HttpServer, OversizedHeaderIsRefused) {
  ServerHarness server(echo);
  HttpClient client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n");
  auto [ec, res] = client.receive();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result(), bhttp::status::request_header_fields_too_large);
  EXPECT_TRUE(client.waitClosed(5s));

  // Just under the limit is served.
  HttpClient ok(server.port());
  ok.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(15000, 'a') + "\r\n\r\n");
  auto [ec2, res2] = ok.receive();
  ASSERT_FALSE(ec2);
  EXPECT_EQ(res2.result(), bhttp::status::ok);
}

TEST(HttpServer, HeaderTimeoutClosesSlowClients) {
  ServerOptions opts;
  opts.headerTimeout = 300ms;
  ServerHarness server(echo, opts);

  // Never finishes its header.
  HttpClient silent(server.port());
  silent.send("GET / HTTP/1.1\r\nHost: x\r\n");
  auto took = silent.waitClosed(5s);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 200ms);

  // Keeps sending a byte at a time: progress does not extend the limit.
  HttpClient dribbler(server.port());
  std::string raw = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
  bool closed = false;
  for (char c : raw) {
    dribbler.send(std::string(1, c));
    if (dribbler.waitClosed(20ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
}

TEST(HttpServer, IdleTimeoutAppliesBetweenRequests) {
  ServerOptions opts;
  opts.headerTimeout = 100ms;
  opts.idleTimeout = 700ms;
  ServerHarness server(echo, opts);
  HttpClient client(server.port());
  client.request(bhttp::verb::get, "/1");
  ASSERT_FALSE(client.receive().first);
  // Longer than the header limit but within the idle limit.
  EXPECT_FALSE(client.waitClosed(300ms));
  client.request(bhttp::verb::get, "/2");
  auto [ec, res] = client.receive();
  ASSERT_FALSE(ec);
  EXPECT_EQ(res.result(), bhttp::status::ok);
  auto took = client.waitClosed(5s);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 500ms);
}

TEST(HttpServer, OversizedBodyReachesHandlerCutAndClosesConnection) {
  ServerOptions opts;
  opts.bodyLimit = 16;
  ServerHarness server(echo, opts);
  struct Case {
    const char* name;
    std::string raw;
    const char* expect;
  };
  const Case cases[] = {
      {"within limit",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'b'),
       "POST /p 16 "},
      {"content-length over limit",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'b'),
       "POST /p 16 cut "},
      {"chunked over limit",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\naaaaaaaaaa\r\na\r\naaaaaaaaaa\r\n0\r\n\r\n",
       "POST /p 10 cut "},
  };
  for (const auto& c : cases) {
    HttpClient client(server.port());
    client.send(c.raw);
    auto [ec, res] = client.receive();
    ASSERT_FALSE(ec) << c.name;
    EXPECT_EQ(res.body().rfind(c.expect, 0), 0u) << c.name << ": " << res.body();
    bool cut = std::string_view(c.expect).find("cut") != std::string_view::npos;
    EXPECT_EQ(res.keep_alive(), !cut) << c.name;
    if (cut) {
      EXPECT_TRUE(client.waitClosed(5s)) << c.name;
    }
  }
}

TEST(HttpServer, ExpectContinueGetsInterimAnswer) {
  ServerHarness server(echo);
  HttpClient client(server.port());
  client.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto [ec, interim] = client.receive();
  ASSERT_FALSE(ec);
  EXPECT_EQ(interim.result(), bhttp::status::continue_);
  client.send("abc");
  auto [ec2, res] = client.receive();
  ASSERT_FALSE(ec2);
  EXPECT_EQ(res.body().rfind("POST /p 3 ", 0), 0u);
}

TEST(HttpServer, ThrowingHandlerGets500) {
  ServerHarness server([](Exchange&) -> asio::awaitable<void> {
    throw std::runtime_error("bug");
    co_return;
  });
  HttpClient client(server.port());
  client.request(bhttp::verb::get, "/");
  auto [ec, res] = client.receive();
  ASSERT_FALSE(ec);
  EXPECT_EQ(res.result(), bhttp::status::internal_server_error);
}

// The service wraps its router to put these two headers on every answer.
Handler withServiceHeaders(const Router& router) {
  return [&router](Exchange& ex) -> asio::awaitable<void> {
    ex.response().set(bhttp::field::cache_control, "no-store");
    ex.response().set("X-Content-Type-Options", "nosniff");
    co_await router.dispatch(ex);
  };
}

TEST(Router, RoutesByMethodAndExactPath) {
  Router router;
  router.add(bhttp::verb::get, "/healthz", echo);
  router.add(bhttp::verb::get, "/multi", echo);
  router.add(bhttp::verb::post, "/multi", echo);
  router.add(bhttp::verb::post, "/post", echo);
  ServerHarness server(withServiceHeaders(router));

  struct Case {
    bhttp::verb method;
    const char* target;
    bhttp::status status;
    const char* body;   // prefix of the body; nullptr for HEAD
    const char* allow;  // expected Allow header or ""
  };
  const Case cases[] = {
      {bhttp::verb::get, "/healthz", bhttp::status::ok, "GET /healthz 0", ""},
      {bhttp::verb::get, "/healthz?x=1", bhttp::status::ok, "GET /healthz?x=1 0", ""},
      {bhttp::verb::head, "/healthz", bhttp::status::ok, nullptr, ""},
      {bhttp::verb::post, "/healthz", bhttp::status::method_not_allowed, "Method Not Allowed\n",
       "GET, HEAD"},
      {bhttp::verb::delete_, "/multi", bhttp::status::method_not_allowed, "Method Not Allowed\n",
       "GET, HEAD, POST"},
      {bhttp::verb::get, "/post", bhttp::status::method_not_allowed, "Method Not Allowed\n",
       "POST"},
      {bhttp::verb::head, "/post", bhttp::status::method_not_allowed, nullptr, "POST"},
      {bhttp::verb::post, "/multi", bhttp::status::ok, "POST /multi 0", ""},
      {bhttp::verb::get, "/nope", bhttp::status::not_found, "404 page not found\n", ""},
      {bhttp::verb::get, "/healthz/", bhttp::status::not_found, "404 page not found\n", ""},
  };
  // One connection for all: a HEAD answer that carried a body would break
  // the parsing of the next answer.
  HttpClient client(server.port());
  for (const auto& c : cases) {
    client.request(c.method, c.target);
    bool head = c.method == bhttp::verb::head;
    auto [ec, res] = client.receive(head);
    ASSERT_FALSE(ec) << c.target;
    EXPECT_EQ(res.result(), c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(res.body().rfind(c.body, 0), 0u) << c.target << ": " << res.body();
    } else {
      EXPECT_TRUE(res.body().empty());
    }
    if (head && c.status == bhttp::status::ok) {
      EXPECT_NE(res[bhttp::field::content_length], "0") << "HEAD keeps the GET length";
    }
    EXPECT_EQ(res[bhttp::field::allow], c.allow) << c.target;
    EXPECT_EQ(res[bhttp::field::cache_control], "no-store") << c.target;
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << c.target;
    if (c.status != bhttp::status::ok) {
      EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8") << c.target;
    }
  }
}

TEST(HttpServerShutdown, WaitsForActiveRequestAndClosesIdleOnes) {
  std::promise<void> started;
  auto startedFuture = started.get_future();
  Router router;
  router.add(bhttp::verb::get, "/slow", [&](Exchange& ex) -> asio::awaitable<void> {
    started.set_value();
    co_await sleepFor(400ms);
    setBody(ex.response(), bhttp::status::ok, "text/plain", "done");
  });
  router.add(bhttp::verb::get, "/fast", echo);
  ServerHarness server(withServiceHeaders(router));

  HttpClient idle(server.port());
  idle.request(bhttp::verb::get, "/fast");
  ASSERT_FALSE(idle.receive().first);

  HttpClient slow(server.port());
  slow.request(bhttp::verb::get, "/slow");
  ASSERT_EQ(startedFuture.wait_for(30s), std::future_status::ready);

  auto begin = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async,
                         [&] { server.shutdown(std::chrono::steady_clock::now() + 10s); });
  // The idle keep-alive connection goes at once, the active one answers.
  EXPECT_TRUE(idle.waitClosed(2s));
  auto [ec, res] = slow.receive();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body(), "done");
  EXPECT_FALSE(res.keep_alive());
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(slow.waitClosed(2s));

  // No longer accepting.
  boost::system::error_code connectError;
  asio::io_context io;
  tcp::socket probe(io);
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), connectError);
  EXPECT_TRUE(connectError);
}

TEST(HttpServerShutdown, DeadlineCutsOffRequestsThatDoNotFinish) {
  std::promise<void> started;
  auto startedFuture = started.get_future();
  ServerHarness server([&](Exchange& ex) -> asio::awaitable<void> {
    started.set_value();
    co_await sleepFor(3s);
    setBody(ex.response(), bhttp::status::ok, "text/plain", "late");
  });
  HttpClient client(server.port());
  client.request(bhttp::verb::get, "/");
  ASSERT_EQ(startedFuture.wait_for(30s), std::future_status::ready);
  auto begin = std::chrono::steady_clock::now();
  server.shutdown(begin + 300ms);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(client.receive().first) << "the connection was closed without an answer";
}

}  // namespace
}  // namespace velmora::net::test
