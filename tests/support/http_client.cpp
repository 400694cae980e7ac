#include "support/http_client.hpp"

#include "support/contract_log.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace velmora::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // byte above 127 becomes where char is signed.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

}  // namespace

namespace {

void record(std::string method, std::string target, std::string requestContentType,
            std::string requestBody, const HttpReply& reply) {
  contract::recordHttp({.method = std::move(method),
                        .target = std::move(target),
                        .requestContentType = std::move(requestContentType),
                        .requestBody = std::move(requestBody),
                        .status = reply.status,
                        .headers = reply.headers,
                        .body = reply.body});
}

// The method, target, Content-Type and body of a request written out as bytes.
void recordRaw(const std::string& bytes, const HttpReply& reply) {
  http::request_parser<http::string_body> parser;
  // Without eager the parser stops after the header and the recorded body would be empty.
  parser.eager(true);
  beast::error_code ec;
  parser.put(asio::buffer(bytes), ec);
  // Only the header has to be complete; a body shorter than its Content-Length is recorded as far
  // as it goes.
  if (ec || !parser.is_header_done()) {
    return;  // the service cannot have routed it either
  }
  const auto& req = parser.get();
  record(std::string(req.method_string()), std::string(req.target()),
         std::string(req[http::field::content_type]), req.body(), reply);
}

// Connects the stream's socket to 127.0.0.1:port, from sourceIp when given.
void connectTcp(beast::tcp_stream& stream, const Peer& peer) {
  // bind() needs an open socket and has to come before the connect. Port 0 leaves the choice of
  // the local port to the system.
  stream.socket().open(tcp::v4());
  if (!peer.sourceIp.empty()) {
    stream.socket().bind(tcp::endpoint(asio::ip::make_address(peer.sourceIp), 0));
  }
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port));
}

// Loads no system authorities, so only a chain ending at caFile verifies. The host name is not
// checked here; callers set that on the stream before the handshake.
asio::ssl::context clientTls(const Peer& peer) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(peer.caFile);
  tls.set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

// Expects a stream that is connected and, for TLS, past its handshake. Failures throw before
// anything is recorded, so the log holds completed exchanges only.
template <class Stream>
HttpReply exchange(Stream& stream, const Peer& peer, http::verb method, const std::string& target,
                   const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(peer.port));
  for (const auto& [k, v] : headers) {
    // insert keeps repeated names as separate fields, where set would replace the earlier one.
    req.insert(k, v);
  }
  req.body() = body;
  // Adds Content-Length. An empty POST still gets a length of 0, while other methods with an empty
  // body go out without the field unless the caller supplies it.
  if (!body.empty() || method == http::verb::post) {
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 67108864 bytes (64 MiB); a longer body makes the read throw.
  parser.body_limit(64 << 20);
  // A HEAD reply may announce a Content-Length but carries no body, so without skip the read would
  // wait for bytes that never come.
  if (method == http::verb::head) {
    parser.skip(true);
  }
  http::read(stream, buffer, parser);
  auto res = parser.release();
  HttpReply out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  for (const auto& f : res) {
    // Repeated headers, such as several Set-Cookie lines, stay separate entries of the multimap.
    out.headers.emplace(lower(std::string(f.name_string())), std::string(f.value()));
  }
  record(std::string(req.method_string()), target, std::string(req[http::field::content_type]),
         body, out);
  return out;
}

}  // namespace

HttpReply httpRequest(const Peer& peer, http::verb method, const std::string& target,
                      const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context ioc;
  beast::error_code ec;
  if (peer.caFile.empty()) {
    beast::tcp_stream stream(ioc);
    connectTcp(stream, peer);
    HttpReply out = exchange(stream, peer, method, target, body, headers);
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return out;
  }
  auto tls = clientTls(peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  connectTcp(beast::get_lowest_layer(stream), peer);
  stream.handshake(asio::ssl::stream_base::client);
  HttpReply out = exchange(stream, peer, method, target, body, headers);
  // The reply is already read, so an error here, such as a server that drops TCP without a TLS
  // close, is ignored.
  stream.shutdown(ec);
  return out;
}

HttpReply httpRequest(unsigned short port, http::verb method, const std::string& target,
                      const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  return httpRequest(Peer{port, {}, {}}, method, target, body, headers);
}

// The bytes go out unchecked, which allows malformed requests. Connect and write errors throw; a
// failed read gives status 0 and no log entry.
HttpReply rawRequest(unsigned short port, const std::string& bytes) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  connectTcp(stream, Peer{port, {}, {}});
  asio::write(stream.socket(), asio::buffer(bytes));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  beast::error_code ec;
  http::read(stream, buffer, parser, ec);
  HttpReply out;
  if (ec) {
    return out;
  }
  auto res = parser.release();
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  for (const auto& f : res) {
    out.headers.emplace(lower(std::string(f.name_string())), std::string(f.value()));
  }
  recordRaw(bytes, out);
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

HttpReply postJson(unsigned short port, const std::string& target, const std::string& body,
                   const std::string& bearer) {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  if (!bearer.empty()) {
    headers.emplace_back("Authorization", "Bearer " + bearer);
  }
  return httpRequest(port, http::verb::post, target, body, headers);
}

// Sends the Authorization header even for an empty token, unlike postJson.
HttpReply getWithBearer(unsigned short port, const std::string& target,
                        const std::string& bearer) {
  return httpRequest(port, http::verb::get, target, {},
                     {{"Authorization", "Bearer " + bearer}});
}

// The WebSocket over whatever carries it: the operations the client uses.
struct WsClient::Impl {
  // Needed because impl_ deletes the derived stream through this base.
  virtual ~Impl() = default;
  virtual void write(bool text, const std::string& data) = 0;
  virtual void asyncRead(beast::flat_buffer& buffer,
                         std::function<void(beast::error_code)> done) = 0;
  virtual bool gotText() const = 0;
  virtual void cancel() = 0;
  virtual void close() = 0;
  // Kept in the base so that it exists before the derived stream is built on it and is destroyed
  // after it.
  asio::io_context ioc;
  // A TLS stream's context; the base outlives the derived stream.
  std::shared_ptr<asio::ssl::context> tls;
  // Set by a failed or timed-out read and by closeAbruptly; never reset.
  bool closed = false;
  // Who this connection is in the contract log.
  std::string conn = contract::newConnectionId();
  std::string target;
};

// The constructor arguments follow the io_context into the next layer: none for a TCP stream, the
// TLS context for a TLS one.
template <class Next>
struct WsClient::StreamImpl final : WsClient::Impl {
  template <class... Args>
  explicit StreamImpl(Args&&... args) : ws(ioc, std::forward<Args>(args)...) {}
  void write(bool text, const std::string& data) override {
    // The option sticks to the stream, so it is set again for each message.
    ws.text(text);
    ws.write(asio::buffer(data));
  }
  void asyncRead(beast::flat_buffer& buffer, std::function<void(beast::error_code)> done) override {
    // This only starts the read; done runs when read() runs the io_context, and buffer must live
    // until then.
    ws.async_read(buffer, [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
  }
  bool gotText() const override { return ws.got_text(); }
  void cancel() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().cancel(ec);
  }
  void close() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  websocket::stream<Next> ws;
};

namespace {

template <class Ws>
void upgrade(Ws& ws, const Peer& peer, const std::string& target, const std::string& bearer,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  // Capturing by reference works because the decorator is called inside the handshake below, while
  // the arguments are alive.
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    if (!bearer.empty()) {
      req.set(http::field::authorization, "Bearer " + bearer);
    }
    for (const auto& [k, v] : headers) {
      // set replaces, so a header in the list overrides the bearer and the last of a repeated name
      // wins.
      req.set(k, v);
    }
  }));
  // 0 lifts Beast's limit on the size of an incoming message.
  ws.read_message_max(0);
  websocket::response_type res;
  try {
    ws.handshake(res, "127.0.0.1:" + std::to_string(peer.port), target);
  } catch (const beast::system_error&) {
    // A refusal is an answer of the service like any other.
    if (res.result_int() != 0) {
      HttpReply out;
      out.status = static_cast<int>(res.result_int());
      out.body = res.body();
      for (const auto& f : res) {
        out.headers.emplace(lower(std::string(f.name_string())), std::string(f.value()));
      }
      record("GET", target, {}, {}, out);
    }
    // Rethrown so that the WsClient constructor fails too.
    throw;
  }
}

}  // namespace

WsClient::WsClient(unsigned short port, const std::string& target, const std::string& bearer,
                   const std::vector<std::pair<std::string, std::string>>& headers)
    : WsClient(Peer{port, {}, {}}, target, bearer, headers) {}

// The connection stays in a local until the upgrade succeeds: a throw on the way closes the
// socket, and a constructed client has a non-null impl_.
WsClient::WsClient(const Peer& peer, const std::string& target, const std::string& bearer,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  if (peer.caFile.empty()) {
    auto impl = std::make_unique<StreamImpl<beast::tcp_stream>>();
    connectTcp(beast::get_lowest_layer(impl->ws), peer);
    upgrade(impl->ws, peer, target, bearer, headers);
    impl->target = target;
    impl_ = std::move(impl);
    return;
  }
  auto tls = std::make_shared<asio::ssl::context>(clientTls(peer));
  auto impl = std::make_unique<StreamImpl<beast::ssl_stream<beast::tcp_stream>>>(*tls);
  impl->tls = tls;
  auto& stream = impl->ws.next_layer();
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  connectTcp(beast::get_lowest_layer(impl->ws), peer);
  stream.handshake(asio::ssl::stream_base::client);
  upgrade(impl->ws, peer, target, bearer, headers);
  impl->target = target;
  impl_ = std::move(impl);
}

// Drops the TCP connection without a WebSocket close handshake.
WsClient::~WsClient() { impl_->close(); }

// Recorded after the write, so a message whose write throws is not logged.
void WsClient::sendText(const std::string& text) {
  impl_->write(true, text);
  contract::recordWsText(impl_->conn, impl_->target, "client", text);
}

// Leaves no entry in the contract log, unlike sendText.
void WsClient::sendBinary(const std::string& bytes) { impl_->write(false, bytes); }

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  if (impl_->closed) {
    return std::nullopt;
  }
  beast::flat_buffer buffer;
  beast::error_code result = asio::error::timed_out;
  bool done = false;
  impl_->asyncRead(buffer, [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  // An io_context that ran out of work in an earlier read stays stopped, and run_for would return
  // at once without this.
  impl_->ioc.restart();
  impl_->ioc.run_for(timeout);
  if (!done) {
    // Give up on this read; the connection cannot be used any more.
    impl_->cancel();
    // The handler refers to locals of this function, so the cancelled read must complete before
    // returning.
    impl_->ioc.restart();
    impl_->ioc.run();
    impl_->closed = true;
    return std::nullopt;
  }
  if (result) {
    impl_->closed = true;
    return std::nullopt;
  }
  std::string msg = beast::buffers_to_string(buffer.data());
  if (impl_->gotText()) {
    contract::recordWsText(impl_->conn, impl_->target, "server", msg);
    seen.push_back(msg);
  } else {
    contract::recordWsBinary(impl_->conn, impl_->target, "server", msg.size());
  }
  return msg;
}

// The timeout covers the whole search: with 10 s, a skipped message arriving after 4 s leaves 6 s
// for the next read. Messages that are not JSON objects give an empty type and are normally
// skipped.
std::optional<std::string> WsClient::readType(const std::string& type,
                                              std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    auto msg = read(left);
    if (!msg) {
      return std::nullopt;
    }
    if (jsonField(*msg, "type") == type) {
      return msg;
    }
  }
}

bool WsClient::waitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!impl_->closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    // Messages arriving meanwhile are consumed, though text ones still land in seen.
    read(left);
  }
  return true;
}

void WsClient::closeAbruptly() {
  impl_->close();
  // Makes later reads return nullopt instead of using the closed socket.
  impl_->closed = true;
}

// Feeds dev_code from the first answer into the second request; if it is missing, an empty code is
// sent. The email is spliced in unescaped, so it must need no JSON escaping.
HttpReply signInLocal(unsigned short port, const std::string& email) {
  auto code = postJson(port, "/v1/auth/request-code", R"({"email":")" + email + R"("})");
  return postJson(port, "/v1/auth/verify-code",
                  R"({"email":")" + email + R"(","code":")" + jsonField(code.body, "dev_code") +
                      R"("})");
}

int tryUpgrade(unsigned short port, const std::string& target, const std::string& bearer,
               const std::vector<std::pair<std::string, std::string>>& headers) {
  // Writes the handshake by hand over a plain request, so a refusal comes back as a status instead
  // of an exception. The accept value of the answer is not checked, so a constant key will do.
  std::vector<std::pair<std::string, std::string>> all = {
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  if (!bearer.empty()) {
    all.emplace_back("Authorization", "Bearer " + bearer);
  }
  for (const auto& h : headers) {
    all.push_back(h);
  }
  return httpRequest(port, http::verb::get, target, {}, all).status;
}

// Strings come back without quotes, other values as JSON text: 42 gives "42", null gives "null".
// Invalid JSON, a non-object and a missing key all give an empty string, as an empty value does.
std::string jsonField(const std::string& json, const std::string& key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) {
    return {};
  }
  auto* f = v.as_object().if_contains(key);
  if (f == nullptr) {
    return {};
  }
  if (f->is_string()) {
    return std::string(f->as_string());
  }
  return boost::json::serialize(*f);
}

}  // namespace velmora::test
