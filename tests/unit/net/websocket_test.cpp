/*
 * Drives the server's WebSocket support over loopback connections, mostly with a blocking client
 * on the test thread. The upgrader handler turns a request into a WebSocket and passes it to a
 * coroutine that plays the server side of the test. That coroutine reports what it saw through a
 * promise, which the test waits on before checking. Promises and other locals captured by
 * reference are declared ahead of the ServerHarness, so they are destroyed after it. Refusals are
 * checked through the HTTP response, sent either by the WebSocket client or as a hand-written
 * request.
 */
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "net/router.hpp"
#include "net/websocket.hpp"
#include "net_fixture.hpp"

namespace velmora::net::test {
namespace {

namespace bhttp = beast::http;
using ClientSocket = websocket::stream<beast::tcp_stream>;
using SocketTask = std::function<asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

// Upgrades every request (after setting a header, as the service does) and
// hands the socket to task.
Handler upgrader(SocketTask task, std::size_t readLimit = 65536) {
  // The coroutine reaches task and readLimit through the closure, not through copies in its own
  // frame, so the Handler must outlive every call still running.
  return [task = std::move(task), readLimit](Exchange& ex) -> asio::awaitable<void> {
    ex.response().set(bhttp::field::cache_control, "no-store");
    WebSocketOptions opts;
    opts.readLimit = readLimit;
    opts.decorate = [](bhttp::response_header<>& h) { h.set("X-Decorated", "yes"); };
    auto ws = co_await ex.upgrade(opts);
    // A refused upgrade yields a null pointer and the task is skipped. The refusal tests expect
    // both the header set on the response and the decorated one to be present even then.
    if (ws) {
      co_await task(ws);
    }
  };
}

// Outcome of one connection attempt. When the server answers but declines the upgrade, ec is set
// and res still holds that answer, which lets tests check the status and body of a refusal.
struct Handshake {
  boost::system::error_code ec;
  websocket::response_type res;
};

// A WebSocket client with its own io_context; every wait is bounded.
class WsClient {
 public:
  WsClient() = default;

  Handshake connect(unsigned short port, std::string host, std::optional<std::string> origin) {
    return runClient(io_, connectOp(port, std::move(host), std::move(origin)));
  }

  boost::system::error_code write(std::string data, bool text = true) {
    return runClient(io_, writeOp(std::move(data), text));
  }

  std::pair<boost::system::error_code, std::string> read() { return runClient(io_, readOp()); }

  ClientSocket& socket() { return ws_; }

 private:
  asio::awaitable<Handshake> connectOp(unsigned short port, std::string host,
                                       std::optional<std::string> origin) {
    Handshake out;
    auto& tcpStream = beast::get_lowest_layer(ws_);
    tcpStream.expires_after(10s);
    std::tie(out.ec) =
        co_await tcpStream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::as_tuple(asio::use_awaitable));
    if (out.ec) {
      co_return out;
    }
    // The 10 second deadline is meant for the TCP connect alone. Left in place, it would also cut
    // off the handshake and later reads and writes on the same stream.
    tcpStream.expires_never();
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) {
        req.set(bhttp::field::origin, *origin);
      }
    }));
    // Zero removes the client's own message limit, so a size limit seen in a test can only come
    // from the server.
    ws_.read_message_max(0);
    std::tie(out.ec) =
        co_await ws_.async_handshake(out.res, host, "/ws", asio::as_tuple(asio::use_awaitable));
    co_return out;
  }

  asio::awaitable<boost::system::error_code> writeOp(std::string data, bool text) {
    ws_.text(text);
    // data is a by-value parameter and so lives in the coroutine frame, keeping the buffer valid
    // until the write completes.
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Reads one whole message into a fresh buffer. On failure the string holds whatever had arrived,
  // so callers must look at the error code before relying on it.
  asio::awaitable<std::pair<boost::system::error_code, std::string>> readOp() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, beast::buffers_to_string(buffer.data())};
  }

  // Declared before ws_, because the socket is built on this context and must be destroyed first.
  asio::io_context io_;
  ClientSocket ws_{io_};
};

// Echoes messages back as text until the connection fails.
asio::awaitable<void> echoTask(std::shared_ptr<WebSocket> ws) {
  for (;;) {
    auto msg = co_await ws->read(10s);
    if (!msg.ok()) {
      co_return;
    }
    // The prefix makes the frame type visible to the client: a text "hello" returns as
    // "text:hello", and the same bytes sent as binary would return as "binary:hello".
    std::string reply = (msg->text ? "text:" : "binary:") + msg->data;
    if (co_await ws->writeText(reply, 5s)) {
      co_return;
    }
  }
}

TEST(WebSocket, UpgradeCarriesHeadersAndEchoes) {
  ServerHarness server(upgrader(echoTask));
  WsClient client;
  auto hs = client.connect(server.port(), "127.0.0.1", std::nullopt);
  ASSERT_FALSE(hs.ec) << hs.ec.message();
  EXPECT_EQ(hs.res.result(), bhttp::status::switching_protocols);
  EXPECT_EQ(hs.res[bhttp::field::cache_control], "no-store");
  EXPECT_EQ(hs.res["X-Decorated"], "yes");
  // Looking up an absent header gives an empty string, so these two checks hold when no
  // subprotocol or extension was negotiated.
  EXPECT_EQ(hs.res[bhttp::field::sec_websocket_protocol], "");
  EXPECT_EQ(hs.res[bhttp::field::sec_websocket_extensions], "");

  ASSERT_FALSE(client.write("hello"));
  EXPECT_EQ(client.read().second, "text:hello");
  ASSERT_FALSE(client.write("\x01\x02", false));
  EXPECT_EQ(client.read().second, "binary:\x01\x02");
}

TEST(WebSocket, OriginRule) {
  ServerHarness server(upgrader(echoTask));
  struct Case {
    const char* host;
    std::optional<std::string> origin;
    bool accepted;
  };
  // Accepted origins are http or https followed by the Host text, ignoring case. Nothing is
  // normalised: port 08787 does not match 8787, a default port is neither added nor dropped, and
  // two spellings of the same IPv6 address differ. A request without an Origin passes, but an
  // empty or "null" one does not.
  const Case cases[] = {
      {"127.0.0.1:8787", std::nullopt, true},
      {"127.0.0.1:8787", "http://127.0.0.1:8787", true},
      {"Example.COM:80", "https://example.com:80", true},
      {"example.com", "http://EXAMPLE.com", true},
      {"[::1]:9", "http://[::1]:9", true},
      {"[::1]:9", "http://[0:0::1]:9", false},
      {"example.com", "http://example.com:80", false},
      {"example.com:80", "http://example.com", false},
      {"127.0.0.1:8787", "http://127.0.0.1:08787", false},
      {"127.0.0.1:8787", "http://127.0.0.1", false},
      {"127.0.0.1:8787", "http://evil.example", false},
      // Text that starts like the right origin but names another.
      {"127.0.0.1:8787", "http://127.0.0.1:8787.evil.example", false},
      {"127.0.0.1:8787", "http://evil.example@127.0.0.1:8787", false},
      {"127.0.0.1:8787", "http://@127.0.0.1:8787", false},
      {"127.0.0.1:8787", "http://127.0.0.1:8787x", false},
      {"127.0.0.1:8787", "http://127.0.0.1:8787/", false},
      {"127.0.0.1:8787", "http://127.0.0.1:8787?", false},
      {"127.0.0.1:8787", "http://127.0.0.1:8787#", false},
      {"127.0.0.1:", "http://127.0.0.1:", false},
      {"127.0.0.1:8787", "127.0.0.1:8787", false},
      {"127.0.0.1:8787", "null", false},
      {"127.0.0.1:8787", "", false},
  };
  for (const auto& c : cases) {
    WsClient client;
    auto hs = client.connect(server.port(), c.host, c.origin);
    std::string label = std::string(c.host) + " / " + c.origin.value_or("(none)");
    EXPECT_EQ(hs.res["X-Decorated"], "yes") << label;
    EXPECT_EQ(hs.res[bhttp::field::cache_control], "no-store") << label;
    if (c.accepted) {
      EXPECT_FALSE(hs.ec) << label;
      EXPECT_EQ(hs.res.result(), bhttp::status::switching_protocols) << label;
    } else {
      // A 403 makes the client handshake fail, yet the response is filled in, so the status and
      // body can still be compared.
      EXPECT_TRUE(hs.ec) << label;
      EXPECT_EQ(hs.res.result(), bhttp::status::forbidden) << label;
      EXPECT_EQ(hs.res.body(), "Forbidden\n") << label;
    }
  }
}

// The handler runs for an ordinary GET too; it is the upgrade call that turns it down, keeping the
// headers already set on the response.
TEST(WebSocket, PlainRequestToUpgradeRouteGets400) {
  ServerHarness server(upgrader(echoTask));
  HttpClient client(server.port());
  client.request(bhttp::verb::get, "/ws");
  auto [ec, res] = client.receive();
  ASSERT_FALSE(ec);
  EXPECT_EQ(res.result(), bhttp::status::bad_request);
  EXPECT_EQ(res["X-Decorated"], "yes");
  EXPECT_EQ(res[bhttp::field::cache_control], "no-store");
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
}

TEST(WebSocket, MessageOverReadLimitClosesWith1009) {
  std::promise<Error> serverSaw;
  ServerHarness server(upgrader([&](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
    auto first = co_await ws->read(10s);
    // The first message is exactly at the 65536 byte limit and must arrive whole; the second, at
    // 65537, is one byte over. Together they pin the limit as inclusive.
    if (!first.ok() || first->data.size() != 65536) {
      // Reporting a different error here makes the final check fail promptly instead of leaving
      // the test waiting for a promise nobody fulfils.
      serverSaw.set_value(Error::make("first message lost"));
      co_return;
    }
    auto second = co_await ws->read(10s);
    serverSaw.set_value(second.error());
  }));
  WsClient client;
  ASSERT_FALSE(client.connect(server.port(), "h", std::nullopt).ec);
  ASSERT_FALSE(client.write(std::string(65536, 'a'), false));
  ASSERT_FALSE(client.write(std::string(65537, 'a'), false));
  auto [ec, data] = client.read();
  // The closed error means a close frame was received, which is what makes the close code on the
  // next line meaningful.
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client.socket().reason().code, websocket::close_code::too_big);
  auto saw = serverSaw.get_future();
  ASSERT_EQ(saw.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(saw.get().is(ErrWebSocketTooBig));
}

TEST(WebSocket, ReadTimesOutAndClosesTheConnection) {
  std::promise<std::pair<Error, std::chrono::milliseconds>> serverSaw;
  ServerHarness server(upgrader([&](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
    auto begin = std::chrono::steady_clock::now();
    auto msg = co_await ws->read(200ms);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    // Writing afterwards fails at once.
    Error writeErr = co_await ws->writeText("late", 1s);
    // Only one error travels back, so a write that wrongly succeeds replaces the read error with
    // one that cannot match ErrWebSocketTimeout.
    serverSaw.set_value({writeErr ? msg.error() : Error::make("write succeeded"), took});
  }));
  WsClient client;
  ASSERT_FALSE(client.connect(server.port(), "h", std::nullopt).ec);
  auto saw = serverSaw.get_future();
  ASSERT_EQ(saw.wait_for(30s), std::future_status::ready);
  auto [err, took] = saw.get();
  EXPECT_TRUE(err.is(ErrWebSocketTimeout)) << err.text();
  // The lower bound sits a little under the 200 ms timeout to allow for timer slack; the upper one
  // is generous for slow machines.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(client.read().first);
}

TEST(WebSocket, ConcurrentWritersNeverInterleave) {
  constexpr int kPerWriter = 150;
  asio::thread_pool elsewhere(1);
  std::promise<int> failures;
  ServerHarness server(upgrader([&](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
    // Shared and atomic because the two writers run on different executors and so may count from
    // different threads.
    auto failed = std::make_shared<std::atomic<int>>(0);
    auto writer = [ws, failed](char tag) -> asio::awaitable<void> {
      for (int i = 0; i < kPerWriter; ++i) {
        // Builds messages such as "a8:" followed by 23000 letters a (20000 + (8 % 7) * 3000). The
        // index shows order, the repeated letter shows whose bytes they are, and the length varies
        // from 20000 to 38000.
        std::string text = std::string(1, tag) + std::to_string(i) + ":" +
                           std::string(20000 + (i % 7) * 3000, tag);
        if (co_await ws->writeText(std::move(text), 10s)) {
          ++*failed;
        }
      }
    };
    // One writer on the socket's strand, one on an unrelated executor.
    auto a = asio::co_spawn(ws->executor(), writer('a'), asio::use_awaitable);
    auto b = asio::co_spawn(elsewhere.get_executor(), writer('b'), asio::use_awaitable);
    co_await std::move(a);
    co_await std::move(b);
    failures.set_value(failed->load());
    (void)co_await ws->read(10s);
  }));
  WsClient client;
  ASSERT_FALSE(client.connect(server.port(), "h", std::nullopt).ec);
  // The next index expected from writer a and from writer b. The order between the two writers is
  // left open; only the order within each is checked.
  int next[2] = {0, 0};
  for (int n = 0; n < 2 * kPerWriter; ++n) {
    auto [ec, data] = client.read();
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(data.empty());
    char tag = data[0];
    ASSERT_TRUE(tag == 'a' || tag == 'b');
    auto colon = data.find(':');
    ASSERT_NE(colon, std::string::npos);
    // For "b12:bbb" the colon is at position 3, so the two characters after the tag give 12, which
    // must equal next[1].
    int index = std::stoi(data.substr(1, colon - 1));
    EXPECT_EQ(index, next[tag - 'a']) << "writes of one writer stay in order";
    next[tag - 'a'] = index + 1;
    EXPECT_EQ(data.find_first_not_of(tag, colon + 1), std::string::npos) << "interleaved bytes";
  }
  auto f = failures.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  // Drops the TCP connection without a closing handshake, so the server's last read ends now
  // rather than after its 10 second timeout.
  client.socket().next_layer().close();
}

TEST(WebSocket, WriteToAPeerThatDoesNotReadTimesOut) {
  std::promise<std::pair<Error, Error>> serverSaw;
  ServerHarness server(upgrader([&](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
    std::string big(1 << 20, 'x');
    Error err;
    // The client never reads, so the socket buffers fill up and a write stalls. Up to 256 messages
    // of 1 MiB are tried, and the loop stops at the first error, normally long before the end.
    for (int i = 0; i < 256 && !err; ++i) {
      err = co_await ws->writeText(big, 300ms);
    }
    // The timed-out write has already ended the connection, so this one must report closed rather
    // than a second timeout.
    Error after = co_await ws->writeText("x", 1s);
    serverSaw.set_value({err, after});
  }));
  WsClient client;
  ASSERT_FALSE(client.connect(server.port(), "h", std::nullopt).ec);
  auto saw = serverSaw.get_future();
  ASSERT_EQ(saw.wait_for(30s), std::future_status::ready);
  auto [err, after] = saw.get();
  EXPECT_TRUE(err.is(ErrWebSocketTimeout)) << err.text();
  EXPECT_TRUE(after.is(ErrWebSocketClosed)) << after.text();
}

TEST(WebSocket, CloseNowFromAnotherThreadFailsPendingRead) {
  std::promise<std::shared_ptr<WebSocket>> opened;
  std::promise<std::pair<Error, std::chrono::milliseconds>> serverSaw;
  ServerHarness server(upgrader([&](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
    opened.set_value(ws);
    auto begin = std::chrono::steady_clock::now();
    auto msg = co_await ws->read(20s);
    serverSaw.set_value({msg.error(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - begin)});
  }));
  WsClient client;
  ASSERT_FALSE(client.connect(server.port(), "h", std::nullopt).ec);
  auto ws = opened.get_future().get();
  // Gives the server's read time to become pending, since the test is about interrupting a read
  // and not about starting one on a closed socket.
  std::this_thread::sleep_for(100ms);
  std::thread([ws] { ws->closeNow(); }).join();
  auto saw = serverSaw.get_future();
  ASSERT_EQ(saw.wait_for(30s), std::future_status::ready);
  auto [err, took] = saw.get();
  EXPECT_TRUE(err.is(ErrWebSocketClosed)) << err.text();
  // Far below the read's own 20 second timeout, which shows that closeNow ended it.
  EXPECT_LT(took, 5s);
  // No closing handshake: the client just loses the connection.
  auto [ec, data] = client.read();
  EXPECT_TRUE(ec);
  // The closed error would mean that a WebSocket close frame had arrived.
  EXPECT_NE(ec, websocket::error::closed);
}

TEST(WebSocket, ShutdownDoesNotWaitForUpgradedConnections) {
  std::promise<void> opened;
  ServerHarness server(upgrader([&](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
    opened.set_value();
    (void)co_await ws->read(20s);
  }));
  WsClient client;
  ASSERT_FALSE(client.connect(server.port(), "h", std::nullopt).ec);
  opened.get_future().wait();
  auto begin = std::chrono::steady_clock::now();
  server.shutdown(begin + 5s);
  // The server side may sit in its read for 20 seconds and shutdown was given 5, so returning
  // within 2 shows that it waited for neither.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  // The relay still works after the server has shut down.
  EXPECT_FALSE(client.write("still here"));
}

// Sends a valid upgrade request for /ws (Host h) with the extra header lines,
// then body, and reads the answer.
std::pair<boost::system::error_code, ClientResponse> sendUpgrade(unsigned short port,
                                                                 std::string_view extra,
                                                                 std::string_view body = {}) {
  HttpClient client(port);
  // Written out by hand so that a test can repeat a header or append a body. Each line in extra
  // must end in CRLF itself, because the CRLF added after it is the blank line that ends the
  // headers.
  client.send(
      std::string("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n") +
      std::string(extra) + "\r\n" + std::string(body));
  return client.receive();
}

// The first Origin matches Host h and would be accepted alone, so the refusal comes from the
// second one being there.
TEST(WebSocket, OriginHeaderTwiceIsRefused) {
  ServerHarness server(upgrader(echoTask));
  auto [ec, res] =
      sendUpgrade(server.port(), "Origin: http://h\r\nOrigin: http://evil.example\r\n");
  ASSERT_FALSE(ec);
  EXPECT_EQ(res.result(), bhttp::status::forbidden);
}

TEST(WebSocket, UpgradeWithAnUnreadBodyIsRefused) {
  // The route reads no body: what is left would be taken for frames.
  Router router;
  router.add(bhttp::verb::get, "/ws", upgrader(echoTask), RouteLimits{.body = 0});
  ServerHarness server([&router](Exchange& ex) { return router.dispatch(ex); });
  // The body is six bytes, matching Content-Length, and is shaped like a small text frame: two
  // header bytes, then "ping".
  auto [ec, res] = sendUpgrade(server.port(), "Content-Length: 6\r\n", "\x81\x04ping");
  ASSERT_FALSE(ec);
  EXPECT_EQ(res.result(), bhttp::status::bad_request);
}

TEST(WebSocket, OpenWebSocketsCountAgainstTheConnectionCap) {
  ServerOptions opts;
  opts.maxConnections = 1;
  ServerHarness server(upgrader(echoTask), opts);
  // Held by pointer so that the test can drop the connection partway through.
  auto ws = std::make_unique<WsClient>();
  ASSERT_FALSE(ws->connect(server.port(), "h", std::nullopt).ec);
  ASSERT_FALSE(ws->write("hi"));
  // The completed echo proves that the WebSocket is open and holds the only place before the next
  // client connects.
  ASSERT_EQ(ws->read().second, "text:hi");

  HttpClient excess(server.port());
  excess.request(bhttp::verb::get, "/ws");
  EXPECT_TRUE(excess.receive().first) << "closed at once while the WebSocket is open";

  // Once the WebSocket is gone its place serves the next client.
  ws.reset();
  EXPECT_TRUE(servedSoon(server.port(), "/ws"));
}

}  // namespace
}  // namespace velmora::net::test
