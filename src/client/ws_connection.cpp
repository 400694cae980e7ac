/*
 * Turns a connected TCP or TLS stream into a WebSocket and carries whole messages over it.
 * upgradeToWebSocket moves the stream into a WsOver on the heap, runs the handshake and hands the
 * object out as a WsConnection once that has succeeded. Deadlines change hands on the way: the
 * stream's own timer covers the upgrade, then the WebSocket's idle timer watches the connection,
 * and a separate timer bounds each write. Library error codes become the client's own errors here.
 */
#include "client/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "client/exit_status.hpp"

namespace velmora::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

// The service's messages are small JSON objects; anything far larger is no
// message of the service.
constexpr std::size_t kReadLimit = 1 << 20;

// A reset or a bare end of stream counts as the service closing, just like a proper close. The
// timeout code comes from the idle timer set in handshake, hence kNetworkTimeout in the text.
std::string readFailure(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    return "the service closed the connection";
  }
  if (ec == beast::error::timeout) {
    return "no message from the service for " + std::to_string(kNetworkTimeout.count()) + " s";
  }
  return "receive: " + ec.message();
}

template <class Next>
class WsOver final : public WsConnection {
 public:
  // The timer takes its executor from ws_, so ws_ has to stay declared before writeDeadline_:
  // members are initialised in declaration order.
  explicit WsOver(Next&& next) : ws_(std::move(next)), writeDeadline_(ws_.get_executor()) {}

  asio::awaitable<Error> handshake(const ServiceUrl& url, const std::string& target,
                                   const std::string& bearer) {
    // The decorator edits the upgrade request while async_handshake builds it, so it has to be set
    // first.
    ws_.set_option(websocket::stream_base::decorator(
        [auth = "Bearer " + bearer](websocket::request_type& req) {
          req.set(http::field::authorization, auth);
          req.set(http::field::user_agent, "velmora");
        }));
    ws_.read_message_max(kReadLimit);
    ws_.auto_fragment(false);
    websocket::response_type res;
    // The connection's deadline, set when it was opened, also bounds the upgrade.
    auto [ec] = co_await ws_.async_handshake(res, url.hostHeader, target,
                                             asio::as_tuple(asio::use_awaitable));
    // This code means an HTTP answer did arrive, so res holds its status: 401 gives
    // ErrAccessRejected, while 503 gives ErrUnexpectedAnswer with "HTTP 503" in its text.
    if (ec == websocket::error::upgrade_declined) {
      closeNow();
      if (res.result() == http::status::unauthorized) {
        co_return ErrAccessRejected;
      }
      co_return because(ErrUnexpectedAnswer,
                        "WebSocket upgrade refused with HTTP " + std::to_string(res.result_int()));
    }
    if (ec) {
      closeNow();
      co_return because(ErrNetwork, "WebSocket upgrade: " + ec.message());
    }
    // From here on the WebSocket's own timer watches the connection.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kNetworkTimeout;
    t.idle_timeout = kNetworkTimeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    co_return Error{};
  }

  asio::awaitable<Result<std::string>> read() override {
    // A new buffer for each call, because async_read appends to what it is given; it succeeds only
    // with a whole message, text or binary.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return because(ErrNetwork, readFailure(ec));
    }
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<Error> writeText(std::string text) override {
    co_return co_await write(std::move(text), true);
  }

  asio::awaitable<Error> writeBinary(std::string bytes) override {
    co_return co_await write(std::move(bytes), false);
  }

  void closeNow() override {
    // The idle timer would otherwise keep the I/O busy until it expires.
    websocket::stream_base::timeout off{websocket::stream_base::none(),
                                        websocket::stream_base::none(), false};
    ws_.set_option(off);
    // Qualified, since the member of the same name hides the free function.
    client::closeNow(ws_.next_layer());
  }

 private:
  // Only one write may run at a time: a second would re-arm the shared deadline, which cancels the
  // first one's wait. data is taken by value and so lives in the coroutine frame until
  // async_write, which only refers to its bytes, is done.
  asio::awaitable<Error> write(std::string data, bool text) {
    ws_.text(text);
    writeDeadline_.expires_after(kNetworkTimeout);
    // The handler only acts on expiry; a cancelled wait never touches this.
    writeDeadline_.async_wait([this](boost::system::error_code ec) {
      if (!ec) {
        closeNow();
      }
    });
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    writeDeadline_.cancel();
    if (ec) {
      co_return because(ErrNetwork, "send: " + ec.message());
    }
    co_return Error{};
  }

  websocket::stream<Next> ws_;
  asio::steady_timer writeDeadline_;
};

template <class Next>
asio::awaitable<Result<std::unique_ptr<WsConnection>>> upgrade(std::unique_ptr<Next> stream,
                                                               const ServiceUrl& url,
                                                               std::string target,
                                                               std::string bearer) {
  auto ws = std::make_unique<WsOver<Next>>(std::move(*stream));
  if (auto err = co_await ws->handshake(url, target, bearer)) {
    co_return err;
  }
  co_return std::unique_ptr<WsConnection>(std::move(ws));
}

}  // namespace

// url is kept by reference across the handshake, so the caller must keep it alive until this
// completes.
asio::awaitable<Result<std::unique_ptr<WsConnection>>> upgradeToWebSocket(
    std::unique_ptr<PlainStream> stream, const ServiceUrl& url, std::string target,
    std::string bearer) {
  co_return co_await upgrade(std::move(stream), url, std::move(target), std::move(bearer));
}

asio::awaitable<Result<std::unique_ptr<WsConnection>>> upgradeToWebSocket(
    std::unique_ptr<TlsStream> stream, const ServiceUrl& url, std::string target,
    std::string bearer) {
  co_return co_await upgrade(std::move(stream), url, std::move(target), std::move(bearer));
}

}  // namespace velmora::client
