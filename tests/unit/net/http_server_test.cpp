/*
 * Drives the HTTP server and its router over real loopback connections and checks what a client
 * sees: status, headers, body, and whether the connection stays open. A test starts a harness
 * around a handler, often one that echoes the request, then sends raw bytes or built requests and
 * reads the answers. Small limits and short timeouts in the server options bring the edge cases
 * within reach. Time checks leave slack on both sides, because client and server start their
 * clocks at different moments. A router must be declared before the harness that uses it, since
 * the handler only refers to it.
 */
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <span>

#include "net/router.hpp"
#include "net_fixture.hpp"

namespace velmora::net::test {
namespace {

namespace bhttp = beast::http;

// Waits on the coroutine's own executor without blocking the thread, so other connections go on
// being served. as_tuple turns a cancelled wait into a returned error code, so the sleep then ends
// early instead of throwing.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Answers with the request's method, target, body size and the peer's port.
// Behind a router the body has already been read with the route's limit.
asio::awaitable<void> echo(Exchange& ex) {
  // When the body cannot be read, the handler leaves the response alone; an answer such as the 400
  // for a broken chunk is then not this handler's.
  if (!co_await ex.readBody()) {
    co_return;
  }
  const auto& req = ex.request();
  // The order matters to the tests, which compare the start of the text: "POST /p 16 cut 51234" is
  // 16 bytes kept of a longer body, from port 51234. The port comes last because it differs from
  // run to run.
  std::string text = std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                     std::to_string(req.body().size()) + (ex.bodyTruncated() ? " cut" : "") + " " +
                     std::to_string(ex.remote().port());
  setBody(ex.response(), bhttp::status::ok, "text/plain", text);
}

// The client's port stays the same only as long as the TCP connection does, so equal ports in
// three answers prove that one connection served them.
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
    // Everything from the last space on, which is the port. The space stays in, and that does no
    // harm as both sides of the comparison have it.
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
  // HTTP/1.1 keeps a connection open unless told otherwise, so the close has to be asked for.
  // HTTP/1.0 below closes without being asked.
  client.send("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto [ec, res] = client.receive();
  ASSERT_FALSE(ec);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(client.waitClosed(5s));

  HttpClient old(server.port());
  old.send("GET /b HTTP/1.0\r\n\r\n");
  auto [ec2, res2] = old.receive();
  ASSERT_FALSE(ec2);
  // The version is the major number times ten plus the minor one, so 10 is HTTP/1.0.
  EXPECT_EQ(res2.version(), 10);
  EXPECT_TRUE(old.waitClosed(5s));
}

TEST(HttpServer, MalformedRequestsGet400AndClose) {
  ServerHarness server(echo);
  // Each request needs a new client, because the refusal closes the connection. A missing Host is
  // an error only from HTTP/1.1 on: the HTTP/1.0 request in the test above has none and is served.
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
  // The rest of the header adds 36 bytes, so this one is 17036 bytes long and the one below 15036.
  // The server's limit lies between the two.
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
  // One field line but no blank line, so the server goes on waiting for the header to end.
  silent.send("GET / HTTP/1.1\r\nHost: x\r\n");
  auto took = silent.waitClosed(5s);
  ASSERT_TRUE(took);
  // Below the configured 300 ms because the client starts measuring only after its bytes are sent,
  // when the server's timer may already be running.
  EXPECT_GE(*took, 200ms);

  // Keeps sending a byte at a time: progress does not extend the limit.
  HttpClient dribbler(server.port());
  // The text has no closing blank line, so the header would stay unfinished even if all of it were
  // sent. Its 133 bytes at 20 ms each would take more than 2.6 s, far beyond the 300 ms limit.
  std::string raw = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
  bool closed = false;
  for (char c : raw) {
    dribbler.send(std::string(1, c));
    // Serves as the pause between two bytes and as the check for the close.
    if (dribbler.waitClosed(20ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
}

TEST(HttpServer, IdleTimeoutAppliesBetweenRequests) {
  ServerOptions opts;
  // The two limits lie on either side of the 300 ms pause below: the connection would be gone by
  // then if the header limit of 100 ms ran between requests.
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
  // More than the header limit of 100 ms could explain, and less than the idle limit of 700 ms to
  // allow for late measuring.
  EXPECT_GE(*took, 500ms);
}

TEST(HttpServer, OversizedBodyReachesHandlerCutAndClosesConnection) {
  ServerOptions opts;
  // No router stands in front here, so echo itself reads the body, with the server's limit.
  opts.bodyLimit = 16;
  ServerHarness server(echo, opts);
  struct Case {
    const char* name;
    std::string raw;
    const char* expect;
  };
  // A declared body of 40 bytes is cut at exactly 16. The chunked one has two chunks of 10 (hex
  // "a"): the first fits, the second would make 20, so 10 bytes are kept and not 16.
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
    // After a cut, unread body bytes would be taken for the next request, so the connection cannot
    // be kept. This check also tells the first row apart, since its expected prefix "POST /p 16 "
    // would match a cut answer too.
    EXPECT_EQ(res.keep_alive(), !cut) << c.name;
    if (cut) {
      EXPECT_TRUE(client.waitClosed(5s)) << c.name;
    }
  }
}

TEST(HttpServer, ExpectContinueGetsInterimAnswer) {
  ServerHarness server(echo);
  HttpClient client(server.port());
  // Only the header goes out. The client holds back its three bytes until the interim answer
  // arrives, so a server that just waited for the body would leave both sides waiting.
  client.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto [ec, interim] = client.receive();
  ASSERT_FALSE(ec);
  EXPECT_EQ(interim.result(), bhttp::status::continue_);
  client.send("abc");
  // The 100 was a message of its own; the real answer is the second one on the connection.
  auto [ec2, res] = client.receive();
  ASSERT_FALSE(ec2);
  EXPECT_EQ(res.body().rfind("POST /p 3 ", 0), 0u);
}

TEST(HttpServer, ThrowingHandlerGets500) {
  ServerHarness server([](Exchange&) -> asio::awaitable<void> {
    throw std::runtime_error("bug");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself and not the awaited coroutine.
    co_return;
  });
  HttpClient client(server.port());
  client.request(bhttp::verb::get, "/");
  auto [ec, res] = client.receive();
  ASSERT_FALSE(ec);
  EXPECT_EQ(res.result(), bhttp::status::internal_server_error);
}

// A listener's headers are on every answer: the handler's own, and those the
// server writes itself for requests no handler sees or for a failed handler.
TEST(HttpServer, OwnAnswersCarryTheListenersHeaders) {
  ServerOptions opts;
  opts.headers = {{"Cache-Control", "no-store"}, {"X-Listener", "one"}};
  ServerHarness server(
      [](Exchange& ex) -> asio::awaitable<void> {
        // One target fails on purpose, so a single server covers both the failed handler and the
        // normal answer.
        if (ex.request().target() == "/throw") {
          throw std::runtime_error("bug");
        }
        co_await echo(ex);
      },
      opts);
  struct Case {
    const char* name;
    std::string raw;
    bhttp::status status;
  };
  // "gzip, chunked" has a clear end but a content the server cannot decode, hence 501; the rows
  // whose framing is broken or contradictory get 400. The chunk size "zz" is no hex number, which
  // comes to light only when the body is read.
  const Case cases[] = {
      {"bad request line", "NOT A REQUEST\r\n\r\n", bhttp::status::bad_request},
      {"oversized header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n",
       bhttp::status::request_header_fields_too_large},
      {"Transfer-Encoding with Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "abc",
       bhttp::status::bad_request},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", bhttp::status::bad_request},
      {"folded field", "GET / HTTP/1.1\r\nHost: x\r\nX-Note: one\r\n two\r\n\r\n",
       bhttp::status::bad_request},
      {"coding we cannot undo",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       bhttp::status::not_implemented},
      {"broken chunked body",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
       bhttp::status::bad_request},
      {"failing handler", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n",
       bhttp::status::internal_server_error},
      {"the handler's answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", bhttp::status::ok},
  };
  for (const auto& c : cases) {
    HttpClient client(server.port());
    client.send(c.raw);
    auto [ec, res] = client.receive();
    ASSERT_FALSE(ec) << c.name << ": " << ec.message();
    EXPECT_EQ(res.result(), c.status) << c.name;
    EXPECT_EQ(res[bhttp::field::cache_control], "no-store") << c.name;
    EXPECT_EQ(res["X-Listener"], "one") << c.name;
    // Exactly once: on the handler's own answer the server must not add the header a second time.
    EXPECT_EQ(res.count("X-Listener"), 1u) << c.name;
  }
}

// The service wraps its router to put these two headers on every answer.
Handler withServiceHeaders(const Router& router) {
  // Holds the router by reference, so the router must outlive the server. The headers are set
  // before dispatch, so they are also on the 404 and 405 answers the router writes, as long as it
  // fills in the existing response and does not replace it.
  return [&router](Exchange& ex) -> asio::awaitable<void> {
    ex.response().set(bhttp::field::cache_control, "no-store");
    ex.response().set("X-Content-Type-Options", "nosniff");
    co_await router.dispatch(ex);
  };
}

// One request of a routing table and what must come back.
struct RouteCase {
  // A row names the Allow header even when none is expected, so that an Allow on an ordinary
  // answer is noticed too.
  bhttp::verb method;
  const char* target;
  bhttp::status status;
  const char* body;   // prefix of the body; nullptr for HEAD
  const char* allow;  // expected Allow header or ""
};

// Sends every case over one connection (a HEAD answer that carried a body
// would break the parsing of the next answer) and checks each answer, the
// service's headers included.
void expectRoutes(unsigned short port, std::span<const RouteCase> cases) {
  // ASSERT in here ends only this helper; the calling test goes on after it.
  HttpClient client(port);
  for (const auto& c : cases) {
    client.request(c.method, c.target);
    const bool head = c.method == bhttp::verb::head;
    // The answer to HEAD can announce a length without sending a body. The reader has to be told,
    // or it would wait for bytes that never come.
    auto [ec, res] = client.receive(head);
    ASSERT_FALSE(ec) << c.target;
    EXPECT_EQ(res.result(), c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(res.body().rfind(c.body, 0), 0u) << c.target << ": " << res.body();
    } else {
      EXPECT_TRUE(res.body().empty()) << c.target;
    }
    // Only successful answers are checked for the length; a HEAD refusal just has to come without
    // a body.
    if (head && c.status == bhttp::status::ok) {
      EXPECT_NE(res[bhttp::field::content_length], "0") << "HEAD keeps the GET length";
    }
    // A missing field reads as an empty string, so "" in the table means that the header must be
    // absent.
    EXPECT_EQ(res[bhttp::field::allow], c.allow) << c.target;
    EXPECT_EQ(res[bhttp::field::cache_control], "no-store") << c.target;
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << c.target;
  }
}

TEST(Router, RoutesByMethodAndExactPath) {
  Router router;
  router.add(bhttp::verb::get, "/healthz", echo);
  router.add(bhttp::verb::get, "/multi", echo);
  router.add(bhttp::verb::post, "/multi", echo);
  router.add(bhttp::verb::post, "/post", echo);
  ServerHarness server(withServiceHeaders(router));

  // The query plays no part in finding the route but stays in the target the handler sees. A GET
  // route also answers HEAD and puts both into Allow. A trailing slash makes a different path, so
  // "/healthz/" is not found.
  const RouteCase cases[] = {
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
  expectRoutes(server.port(), cases);
  // The router's own refusals are plain text.
  HttpClient client(server.port());
  // A second pass over the same table, again on one connection, this time only for the rows the
  // router refuses.
  for (const auto& c : cases) {
    if (c.status == bhttp::status::ok) {
      continue;
    }
    client.request(c.method, c.target);
    auto [ec, res] = client.receive(c.method == bhttp::verb::head);
    ASSERT_FALSE(ec) << c.target;
    EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8") << c.target;
  }
}

// With a GET catch-all every path has a GET route: a GET without a route of
// its own reaches the catch-all, any other method without one gets the 405.
TEST(Router, GetFallbackTakesEveryGetWithoutARouteOfItsOwn) {
  Router router;
  router.add(bhttp::verb::get, "/summary", echo);
  router.add(bhttp::verb::post, "/login", echo);
  // Its 404 has a different text from the router's own "404 page not found", so the body shows
  // which of the two answered.
  router.getFallback([](Exchange& ex) -> asio::awaitable<void> {
    setBody(ex.response(), bhttp::status::not_found, "text/plain", "no such file");
    co_return;
  });
  ServerHarness server(withServiceHeaders(router));
  // "/login" has only a POST route, so GET and HEAD go on to the catch-all. PUT there gets 405
  // with all three methods: GET and HEAD from the catch-all, POST from the route.
  const RouteCase cases[] = {
      {bhttp::verb::get, "/summary", bhttp::status::ok, "GET /summary 0", ""},
      {bhttp::verb::post, "/login", bhttp::status::ok, "POST /login 0", ""},
      {bhttp::verb::get, "/nothing", bhttp::status::not_found, "no such file", ""},
      {bhttp::verb::head, "/nothing", bhttp::status::not_found, nullptr, ""},
      {bhttp::verb::get, "/login", bhttp::status::not_found, "no such file", ""},
      {bhttp::verb::head, "/login", bhttp::status::not_found, nullptr, ""},
      {bhttp::verb::post, "/nothing", bhttp::status::method_not_allowed, "Method Not Allowed\n",
       "GET, HEAD"},
      {bhttp::verb::post, "/summary", bhttp::status::method_not_allowed, "Method Not Allowed\n",
       "GET, HEAD"},
      {bhttp::verb::put, "/login", bhttp::status::method_not_allowed, "Method Not Allowed\n",
       "GET, HEAD, POST"},
  };
  expectRoutes(server.port(), cases);
}

TEST(HttpServerShutdown, WaitsForActiveRequestAndClosesIdleOnes) {
  // Tells the test that the handler is running. Without it the shutdown could begin before the
  // request had become active. It can be set only once, so "/slow" may be requested only once.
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

  // One finished request leaves this connection open and idle, which is the state the shutdown has
  // to treat differently from the busy one.
  HttpClient idle(server.port());
  idle.request(bhttp::verb::get, "/fast");
  ASSERT_FALSE(idle.receive().first);

  HttpClient slow(server.port());
  slow.request(bhttp::verb::get, "/slow");
  ASSERT_EQ(startedFuture.wait_for(30s), std::future_status::ready);

  auto begin = std::chrono::steady_clock::now();
  // shutdown() blocks until it is finished, so it runs on a thread of its own while the test
  // watches both clients.
  auto done = std::async(std::launch::async,
                         [&] { server.shutdown(std::chrono::steady_clock::now() + 10s); });
  // The idle keep-alive connection goes at once, the active one answers.
  EXPECT_TRUE(idle.waitClosed(2s));
  auto [ec, res] = slow.receive();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body(), "done");
  // The request is still answered, but the answer already announces that the connection will
  // close.
  EXPECT_FALSE(res.keep_alive());
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - begin;
  // The request needs 400 ms and the deadline is 10 s away. Finishing within 5 s shows that the
  // shutdown ends with the last request and does not sit out its deadline.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(slow.waitClosed(2s));

  // No longer accepting.
  boost::system::error_code connectError;
  asio::io_context io;
  tcp::socket probe(io);
  // The error_code overload reports a refused connection as a value; the other one would throw.
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), connectError);
  EXPECT_TRUE(connectError);
}

TEST(HttpServerShutdown, DeadlineCutsOffRequestsThatDoNotFinish) {
  std::promise<void> started;
  auto startedFuture = started.get_future();
  ServerHarness server([&](Exchange& ex) -> asio::awaitable<void> {
    started.set_value();
    // Ten times the 300 ms the shutdown allows, so the handler cannot finish in time.
    co_await sleepFor(3s);
    setBody(ex.response(), bhttp::status::ok, "text/plain", "late");
  });
  HttpClient client(server.port());
  client.request(bhttp::verb::get, "/");
  ASSERT_EQ(startedFuture.wait_for(30s), std::future_status::ready);
  auto begin = std::chrono::steady_clock::now();
  server.shutdown(begin + 300ms);
  auto took = std::chrono::steady_clock::now() - begin;
  // The lower bound shows that the request got its time, the upper one that nobody waited for the
  // 3 s sleep to end.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(client.receive().first) << "the connection was closed without an answer";
}

TEST(Router, ReadsNoMoreBodyThanTheRouteTakes) {
  Router router;
  router.add(bhttp::verb::post, "/small", echo, RouteLimits{.body = 16});
  router.add(bhttp::verb::post, "/none", echo, RouteLimits{.body = 0});
  router.add(bhttp::verb::post, "/default", echo);
  ServerOptions opts;
  // Larger than the 16 of "/small" and smaller than the 40 bytes sent to "/default", so the cut
  // shows which of the limits applied.
  opts.bodyLimit = 32;
  ServerHarness server(withServiceHeaders(router), opts);

  struct Case {
    const char* name;
    std::string raw;
    bhttp::status status;
    const char* body;  // prefix of the answer
    bool keepAlive;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  // The limited routes still reach their handler, with the body cut: 40 bytes to "/default" become
  // 32, and of two 10-byte chunks to "/small" only the first fits into 16. The chunked row never
  // sends its final chunk, and "/none" gets none of its 5 declared bytes, so these answers cannot
  // depend on the end of the body.
  const Case cases[] = {
      {"within the route's limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'b'),
       bhttp::status::ok, "POST /small 16 ", true},
      // Only the first 16 bytes of a declared megabyte are ever sent: the
      // answer must not wait for the rest.
      {"declared far over the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(16, 'b'),
       bhttp::status::ok, "POST /small 16 cut ", false},
      {"chunked over the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\n" + chunked + "a\r\naaaaaaaaaa\r\na\r\naaaaaaaaaa\r\n",
       bhttp::status::ok, "POST /small 10 cut ", false},
      {"route that takes no body", "POST /none HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
       bhttp::status::ok, "POST /none 0 cut ", false},
      {"route without limits takes the server's",
       "POST /default HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'd'),
       bhttp::status::ok, "POST /default 32 cut ", false},
      {"unknown path reads nothing",
       "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n",
       bhttp::status::not_found, "404 page not found", false},
      {"unknown path gets no interim answer",
       "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
       bhttp::status::not_found, "404 page not found", false},
      {"wrong method reads nothing",
       "PUT /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n",
       bhttp::status::method_not_allowed, "Method Not Allowed", false},
  };
  for (const auto& c : cases) {
    HttpClient client(server.port());
    client.send(c.raw);
    // Takes the first message on the connection. For the Expect row that must already be the 404;
    // an interim 100 would show up here as the wrong status.
    auto [ec, res] = client.receive();
    ASSERT_FALSE(ec) << c.name << ": " << ec.message();
    EXPECT_EQ(res.result(), c.status) << c.name;
    EXPECT_EQ(res.body().rfind(c.body, 0), 0u) << c.name << ": " << res.body();
    // A body left partly unread rules out reuse of the connection, whatever the status, so only
    // the row that fits its limit keeps it.
    EXPECT_EQ(res.keep_alive(), c.keepAlive) << c.name;
    if (!c.keepAlive) {
      EXPECT_TRUE(client.waitClosed(5s)) << c.name;
    }
  }
}

TEST(HttpServer, BodyMustArriveWithinItsDeadline) {
  ServerOptions opts;
  opts.bodyTimeout = 300ms;
  ServerHarness server(echo, opts);
  // Every byte arrives well within the idle limit, but the body as a whole
  // takes far longer than its deadline.
  HttpClient dribbler(server.port());
  // 1000 bytes at 20 ms each would take about 20 s, against a deadline of 300 ms for the whole
  // body.
  dribbler.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  auto begin = std::chrono::steady_clock::now();
  bool closed = false;
  // Ends at the first sign of a close. If the server never closed, the loop would run out and the
  // check below would fail.
  for (int i = 0; i < 1000 && !closed; ++i) {
    dribbler.send("a");
    closed = dribbler.waitClosed(20ms).has_value();
  }
  ASSERT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);

  // A body that arrives in time is served.
  HttpClient prompt(server.port());
  // Header and body go out in separate sends, so the server cannot count on finding the body
  // together with the header.
  prompt.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n");
  prompt.send("abc");
  auto [ec, res] = prompt.receive();
  ASSERT_FALSE(ec);
  EXPECT_EQ(res.body().rfind("POST /p 3 ", 0), 0u) << res.body();
}

TEST(HttpServer, ConnectionCapRefusesTheExcessAndServesTheRest) {
  Router router;
  router.add(bhttp::verb::get, "/healthz", echo);
  router.add(bhttp::verb::post, "/p", echo);
  ServerOptions opts;
  // Just enough for the three clients below; the next one is over the cap.
  opts.maxConnections = 3;
  ServerHarness server(withServiceHeaders(router), opts);

  // Two clients that hold their connections: one never finishes its body,
  // one never sends anything.
  HttpClient slowBody(server.port());
  // Two of 100 declared bytes, so the server goes on waiting for the body and the connection stays
  // taken.
  slowBody.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  HttpClient silent(server.port());

  // Optional, so that the test can close this one connection later with reset() while the others
  // stay open.
  std::optional<HttpClient> health;
  health.emplace(server.port());
  health->request(bhttp::verb::get, "/healthz");
  // Reading the answer before the next client connects makes sure that this one has its place.
  auto [ec, res] = health->receive();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result(), bhttp::status::ok);

  // The fourth is closed at once, unanswered.
  HttpClient excess(server.port());
  excess.request(bhttp::verb::get, "/healthz");
  auto [excessEc, excessRes] = excess.receive();
  // An error instead of a status: the excess connection gets no HTTP answer at all, not even a
  // refusal.
  EXPECT_TRUE(excessEc);
  EXPECT_FALSE(slowBody.waitClosed(50ms)) << "connections within the cap stay";

  // A place that frees up is taken by the next client.
  health->request(bhttp::verb::get, "/healthz");
  ASSERT_FALSE(health->receive().first) << "still served on its kept-alive connection";
  // Closes the third connection. The server may notice that a little later, so the place is not
  // necessarily free at once.
  health.reset();
  EXPECT_TRUE(servedSoon(server.port(), "/healthz"));
}

TEST(HttpServer, AmbiguousFramingIsRefusedAndCloses) {
  ServerHarness server(echo);
  // Each body holds a second request: served, it would be smuggled past a
  // proxy that framed the first one differently.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    bhttp::status status;
  };
  // Most rows leave it unclear where the body ends, because chunked is missing, repeated, not last
  // or contradicted by a length. In the Content-Length row the 35 declared bytes are exactly the
  // inner request: read by length it is a body, read as chunked it is not. "gzip, chunked" has a
  // clear end but cannot be decoded, hence 501 and not 400.
  const Case cases[] = {
      {"gzip last", "Transfer-Encoding: gzip\r\n", bhttp::status::bad_request},
      {"identity", "Transfer-Encoding: identity\r\n", bhttp::status::bad_request},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n",
       bhttp::status::bad_request},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", bhttp::status::bad_request},
      {"two field lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
       bhttp::status::bad_request},
      {"empty coding list", "Transfer-Encoding: ,\r\n", bhttp::status::bad_request},
      {"with Content-Length",
       "Content-Length: " + std::to_string(smuggled.size()) + "\r\nTransfer-Encoding: chunked\r\n",
       bhttp::status::bad_request},
      {"folded coding", "Transfer-Encoding: identity\r\n chunked\r\n", bhttp::status::bad_request},
      {"folded field", "X-Note: one\r\n\ttwo\r\n", bhttp::status::bad_request},
      {"coding we cannot undo", "Transfer-Encoding: gzip, chunked\r\n",
       bhttp::status::not_implemented},
  };
  for (const auto& c : cases) {
    HttpClient client(server.port());
    // The inner request follows directly after the blank line, where a server that saw no body
    // would look for the next request.
    client.send("POST /p HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + smuggled);
    auto [ec, res] = client.receive();
    ASSERT_FALSE(ec) << c.name << ": " << ec.message();
    EXPECT_EQ(res.result(), c.status) << c.name << ": " << res.body();
    EXPECT_FALSE(res.keep_alive()) << c.name;
    // The read must fail. A message here would mean that the bytes after the header had been
    // served as a request.
    EXPECT_TRUE(client.receive().first) << c.name << ": a second answer";
  }

  HttpClient old(server.port());
  // The body is correctly chunked, so only the version can be the reason for the refusal.
  old.send("POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto [oldEc, oldRes] = old.receive();
  ASSERT_FALSE(oldEc);
  EXPECT_EQ(oldRes.result(), bhttp::status::bad_request) << "HTTP/1.0 has no chunked";

  // Chunked alone, in any letter case, frames the body and keeps the connection.
  HttpClient sound(server.port());
  // All three go over one connection, so a body read too short or too long would spoil the request
  // after it.
  for (const char* coding : {"chunked", "Chunked", " chunked "}) {
    // No space follows the colon here, so the blanks around the last value come from the list
    // itself; they are not part of the field's value.
    sound.send(std::string("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:") + coding +
               "\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    auto [ec, res] = sound.receive();
    ASSERT_FALSE(ec) << coding;
    EXPECT_EQ(res.body().rfind("POST /p 3 ", 0), 0u) << coding << ": " << res.body();
    EXPECT_TRUE(res.keep_alive()) << coding;
  }
}

}  // namespace
}  // namespace velmora::net::test
