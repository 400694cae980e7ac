#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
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
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

}  // namespace

HttpReply httpRequest(unsigned short port, http::verb method, const std::string& target,
                      const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) {
    req.insert(k, v);
  }
  req.body() = body;
  if (!body.empty() || method == http::verb::post) {
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  if (method == http::verb::head) {
    parser.skip(true);
  }
  http::read(stream, buffer, parser);
  auto res = parser.release();
  HttpReply out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  for (const auto& f : res) {
    out.headers.emplace(lower(std::string(f.name_string())), std::string(f.value()));
  }
  beast::error_code ec;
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

HttpReply getWithBearer(unsigned short port, const std::string& target,
                        const std::string& bearer) {
  return httpRequest(port, http::verb::get, target, {},
                     {{"Authorization", "Bearer " + bearer}});
}

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  bool closed = false;
};

WsClient::WsClient(unsigned short port, const std::string& target, const std::string& bearer,
                   const std::vector<std::pair<std::string, std::string>>& headers)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    if (!bearer.empty()) {
      req.set(http::field::authorization, "Bearer " + bearer);
    }
    for (const auto& [k, v] : headers) {
      req.set(k, v);
    }
  }));
  ws.read_message_max(0);
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

WsClient::~WsClient() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

void WsClient::sendText(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::sendBinary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  if (impl_->closed) {
    return std::nullopt;
  }
  beast::flat_buffer buffer;
  beast::error_code result = asio::error::timed_out;
  bool done = false;
  impl_->ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  impl_->ioc.restart();
  impl_->ioc.run_for(timeout);
  if (!done) {
    // Give up on this read; the connection cannot be used any more.
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().cancel(ec);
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
  if (impl_->ws.got_text()) {
    seen.push_back(msg);
  }
  return msg;
}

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
    read(left);
  }
  return true;
}

void WsClient::closeAbruptly() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
  impl_->closed = true;
}

int tryUpgrade(unsigned short port, const std::string& target, const std::string& bearer,
               const std::vector<std::pair<std::string, std::string>>& headers) {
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
