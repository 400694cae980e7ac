#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "net/deadline_watch.hpp"
#include "net/websocket_session.hpp"
#include "net/write_queue.hpp"

namespace velmora::net {

const Error ErrWebSocketTimeout = Error::make("websocket timeout");
const Error ErrWebSocketClosed = Error::make("websocket closed");
const Error ErrWebSocketTooBig = Error::make("websocket message too big");

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

bool validKey(std::string_view key) {
  // 16 random bytes in base64: 22 significant characters and "==".
  if (key.size() != 24 || key.substr(22) != "==") {
    return false;
  }
  for (char c : key.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The host and port of an authority, as written; false when it is no bare
// host[:port] (user information, an empty host or an empty port).
bool hostAndPort(const boost::urls::authority_view& authority, std::string_view& host,
                 std::string_view& port) {
  if (authority.has_userinfo() || authority.encoded_host().empty() ||
      (authority.has_port() && authority.port().empty())) {
    return false;
  }
  host = authority.encoded_host();
  port = authority.port();
  return true;
}

bool sameOrigin(const Request& req) {
  auto [first, last] = req.equal_range(http::field::origin);
  if (first == last) {
    return true;
  }
  if (std::next(first) != last) {
    return false;
  }
  // An origin is scheme://host[:port]; anything more (a path, even "/", a
  // query, user information) is no origin a browser sends.
  auto url = boost::urls::parse_absolute_uri(first->value());
  if (!url || !url->has_authority() || !url->encoded_path().empty() || url->has_query()) {
    return false;
  }
  auto host = boost::urls::parse_authority(req[http::field::host]);
  if (!host) {
    return false;
  }
  std::string_view originHost, originPort, hostHost, hostPort;
  if (!hostAndPort(url->authority(), originHost, originPort) ||
      !hostAndPort(*host, hostHost, hostPort)) {
    return false;
  }
  return url->has_port() == host->has_port() && originPort == hostPort &&
         beast::iequals(originHost, hostHost);
}

class ServerWebSocket final : public WebSocket,
                              public std::enable_shared_from_this<ServerWebSocket> {
 public:
  ServerWebSocket(beast::tcp_stream stream, std::size_t readLimit, ConnectionSlots::Slot slot)
      : strand_(stream.get_executor()),
        slot_(std::move(slot)),
        ws_(std::move(stream)),
        writers_(strand_),
        readDeadline_(strand_, [this] { return closeForDeadline(); }),
        writeDeadline_(strand_, [this] { return closeForDeadline(); }) {
    ws_.read_message_max(readLimit);
  }

  asio::awaitable<bool> accept(const Request& req, http::fields extra,
                               std::function<void(http::response_header<>&)> decorate,
                               std::chrono::milliseconds handshakeTimeout) {
    // Deadlines of reads and writes are our own timers; Beast's timer only
    // bounds the opening answer and a closing handshake it starts itself.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(
        websocket::stream_base::timeout{handshakeTimeout, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [extra = std::move(extra), decorate = std::move(decorate)](websocket::response_type& res) {
          for (const auto& f : extra) {
            if (f.name() != http::field::unknown) {
              res.set(f.name(), f.value());
            } else {
              res.set(f.name_string(), f.value());
            }
          }
          if (decorate) {
            decorate(res.base());
          }
        }));
    ws_.text(true);
    auto [ec] = co_await ws_.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      closeOnStrand();
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<Result<Message>> read(std::chrono::milliseconds timeout) override {
    auto self = shared_from_this();
    // A caller already on the strand (the relay's own task) goes straight
    // in; any other hops over. co_spawn needs a default-constructible
    // result, which Result is not.
    std::pair<Message, Error> r;
    if ((co_await asio::this_coro::executor) == strand_) {
      r = co_await doRead(self, timeout);
    } else {
      r = co_await asio::co_spawn(strand_, doRead(self, timeout), asio::use_awaitable);
    }
    if (r.second) {
      co_return std::move(r.second);
    }
    co_return std::move(r.first);
  }

  asio::awaitable<Error> writeText(std::string text, std::chrono::milliseconds timeout) override {
    auto self = shared_from_this();
    if ((co_await asio::this_coro::executor) == strand_) {
      co_return co_await doWrite(self, std::move(text), timeout);
    }
    co_return co_await asio::co_spawn(strand_, doWrite(self, std::move(text), timeout),
                                      asio::use_awaitable);
  }

  void closeNow() override {
    asio::post(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
  }

  asio::any_io_executor executor() const override { return strand_; }

 private:
  // A read or write ran past its deadline: the connection closes, unless it
  // already has.
  bool closeForDeadline() {
    if (closed_) {
      return false;
    }
    closeOnStrand();
    return true;
  }

  static asio::awaitable<std::pair<Message, Error>> doRead(std::shared_ptr<ServerWebSocket> self,
                                                           std::chrono::milliseconds timeout) {
    if (self->closed_) {
      co_return std::pair{Message{}, ErrWebSocketClosed};
    }
    if (self->readDeadline_.underWay()) {
      co_return std::pair{Message{}, Error::make("websocket: concurrent read")};
    }
    self->readDeadline_.begin(Clock::now() + timeout, self);
    beast::flat_buffer& buffer = self->readBuffer_;
    buffer.clear();
    auto [ec, n] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    self->readDeadline_.end();
    if (ec) {
      // Beast has already sent 1009 for an oversized message; in every case
      // the stream cannot be read again, so writers should fail fast too.
      self->closeOnStrand();
      if (self->readDeadline_.expired()) {
        co_return std::pair{Message{}, ErrWebSocketTimeout};
      }
      if (ec == websocket::error::message_too_big) {
        co_return std::pair{Message{}, ErrWebSocketTooBig};
      }
      co_return std::pair{Message{}, ErrWebSocketClosed};
    }
    Message msg;
    msg.text = self->ws_.got_text();
    msg.data = beast::buffers_to_string(buffer.data());
    co_return std::pair{std::move(msg), Error{}};
  }

  static asio::awaitable<Error> doWrite(std::shared_ptr<ServerWebSocket> self, std::string text,
                                        std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // The queue is closed together with the connection.
    switch (co_await self->writers_.acquire(deadline)) {
      case WriteQueue::Turn::granted:
        break;
      case WriteQueue::Turn::closed:
        co_return ErrWebSocketClosed;
      case WriteQueue::Turn::timedOut:
        self->closeOnStrand();
        co_return ErrWebSocketTimeout;
    }

    // This writer holds the turn until it releases it.
    Error result;
    if (self->closed_) {
      result = ErrWebSocketClosed;
    } else if (Clock::now() >= deadline) {
      self->closeOnStrand();
      result = ErrWebSocketTimeout;
    } else {
      self->writeDeadline_.begin(deadline, self);
      auto [ec, n] =
          co_await self->ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      self->writeDeadline_.end();
      if (ec) {
        self->closeOnStrand();
        result = self->writeDeadline_.expired() ? ErrWebSocketTimeout : ErrWebSocketClosed;
      }
    }
    self->writers_.release();
    co_return result;
  }

  void closeOnStrand() {
    if (closed_) {
      return;
    }
    closed_ = true;
    error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
    readDeadline_.cancel();
    writeDeadline_.cancel();
    // Queued writers wake up and fail.
    writers_.close();
  }

  asio::any_io_executor strand_;
  // Counts this socket under the server's connection cap; declared before
  // the stream so that the place is given back only once the socket is shut.
  ConnectionSlots::Slot slot_;
  websocket::stream<beast::tcp_stream> ws_;
  // The state below is touched only on strand_.
  bool closed_ = false;
  WriteQueue writers_;
  beast::flat_buffer readBuffer_;  // kept from read to read, with its room
  // The read under way, and the write of the writer holding the turn: past
  // its deadline the connection closes.
  DeadlineWatch readDeadline_;
  DeadlineWatch writeDeadline_;
};

}  // namespace

UpgradeCheck checkUpgradeRequest(const Request& req) {
  if (!websocket::is_upgrade(req) || !validKey(req[http::field::sec_websocket_key]) ||
      req[http::field::sec_websocket_version] != "13") {
    return UpgradeCheck::badRequest;
  }
  if (!sameOrigin(req)) {
    return UpgradeCheck::forbidden;
  }
  return UpgradeCheck::ok;
}

asio::awaitable<std::shared_ptr<WebSocket>> acceptWebSocket(
    beast::tcp_stream stream, const Request& req, http::fields extra, WebSocketOptions opts,
    std::chrono::milliseconds handshakeTimeout, ConnectionSlots::Slot slot) {
  auto ws = std::make_shared<ServerWebSocket>(std::move(stream), opts.readLimit, std::move(slot));
  bool ok = co_await ws->accept(req, std::move(extra), std::move(opts.decorate), handshakeTimeout);
  if (!ok) {
    co_return nullptr;
  }
  co_return ws;
}

}  // namespace detail
}  // namespace velmora::net
