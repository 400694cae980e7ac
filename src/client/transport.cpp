/*
 * Opens a new connection for each HTTP request or WebSocket, over TLS or plain TCP as the service
 * URL says. request() builds the message and passes the connected stream to exchange(), which
 * sends it, reads one answer and closes. openWebSocket() connects the same way but gives the
 * stream away to the upgrade. An HTTP status is not judged in request(): an error page is still an
 * answer, and errors stand for failed connections, failed transfers or oversized bodies.
 */
#include "client/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "client/exit_status.hpp"

namespace velmora::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The service's answers are a few hundred bytes; this leaves room for any
// page a proxy might put in front of one.
constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;

// The stream is held by reference, so the caller must keep it alive until this coroutine has
// finished.
template <class Stream>
asio::awaitable<Result<HttpAnswer>> exchange(Stream& stream, http::request<http::string_body> req) {
  // The deadline set when the connection was opened covers the whole exchange.
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) {
    closeNow(stream);
    co_return because(ErrNetwork, "send: " + wec.message());
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Must be set before the read, which then stops with body_limit once a body exceeds 1,048,576
  // bytes.
  parser.body_limit(kMaxAnswerBytes);
  auto [rec, rn] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  // Closed before the result is examined, so every path below leaves the connection closed.
  closeNow(stream);
  // Tested ahead of the general case, which would report an oversized answer as ErrNetwork.
  if (rec == http::error::body_limit) {
    co_return because(ErrUnexpectedAnswer, "the answer is too large");
  }
  if (rec) {
    co_return because(ErrNetwork, "receive: " + rec.message());
  }
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  answer.body = std::move(parser.get().body());
  co_return answer;
}

}  // namespace

Transport::Transport(ServiceUrl url, std::unique_ptr<asio::ssl::context> tls)
    : url_(std::move(url)), tls_(std::move(tls)) {}

// The coroutine body starts only when it is awaited or spawned, so the characters behind apiPath
// must live until then; body and bearer are held by value.
asio::awaitable<Result<HttpAnswer>> Transport::request(http::verb method, std::string_view apiPath,
                                                       std::string body, std::string bearer) {
  http::request<http::string_body> req{method, url_.target(apiPath), 11};
  req.set(http::field::host, url_.hostHeader);
  req.set(http::field::user_agent, "velmora");
  req.set(http::field::accept, "application/json");
  req.set(http::field::connection, "close");
  if (!bearer.empty()) {
    req.set(http::field::authorization, "Bearer " + bearer);
  }
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
  }
  // Sets Content-Length from the body, so it has to follow the assignment above.
  req.prepare_payload();
  if (url_.tls) {
    auto stream = co_await connectTls(io_.get_executor(), *tls_, url_);
    if (!stream.ok()) {
      co_return stream.error();
    }
    // Awaiting here, rather than returning the awaitable, keeps the local stream alive during the
    // exchange.
    co_return co_await exchange(*stream.value(), std::move(req));
  }
  auto stream = co_await connectPlain(io_.get_executor(), url_);
  if (!stream.ok()) {
    co_return stream.error();
  }
  co_return co_await exchange(*stream.value(), std::move(req));
}

asio::awaitable<Result<std::unique_ptr<WsConnection>>> Transport::openWebSocket(
    std::string_view apiPath, std::string bearer) {
  if (url_.tls) {
    auto stream = co_await connectTls(io_.get_executor(), *tls_, url_);
    if (!stream.ok()) {
      co_return stream.error();
    }
    // Ownership of the stream moves into the upgrade, so nothing is left to close here.
    co_return co_await upgradeToWebSocket(std::move(stream.value()), url_, url_.target(apiPath),
                                          std::move(bearer));
  }
  auto stream = co_await connectPlain(io_.get_executor(), url_);
  if (!stream.ok()) {
    co_return stream.error();
  }
  co_return co_await upgradeToWebSocket(std::move(stream.value()), url_, url_.target(apiPath),
                                        std::move(bearer));
}

}  // namespace velmora::client
