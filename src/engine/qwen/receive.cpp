#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <exception>
#include <vector>

#include "engine/qwen/json_read.hpp"
#include "engine/qwen/stream.hpp"
#include "engine/qwen/usage.hpp"

namespace velmora::engine::qwen {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

void Stream::startReceiving() {
  // The completion runs on every way out of the loop, an exception included,
  // so the queue and done are always closed.
  asio::co_spawn(strand_, receiveLoop(),
                 [self = shared_from_this()](std::exception_ptr) { self->finishReceiving(); });
}

void Stream::finishReceiving() {
  closeConnection();
  events_->close();
  done_.set();
}

asio::awaitable<void> Stream::receiveLoop() {
  // Keeps the stream alive while the loop runs.
  auto self = shared_from_this();
  std::string lastEvent = "none";
  beast::flat_buffer buffer;
  std::vector<SubtitleEvent> produced;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      readFailed(ec, lastEvent);
      if (!isClosing()) {
        SubtitleEvent ev = errorEvent("translator_unavailable");
        co_await sendEvent(std::move(ev));
      }
      co_return;
    }
    if (!ws_->got_text()) {
      continue;
    }
    auto decoded = decodeObject(
        std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    if (!decoded.ok()) {
      continue;
    }
    const json::object& event = *decoded;
    const std::string_view type = stringValue(event, "type");
    lastEvent = std::string(type);
    if (progress_) {
      progress_->event(type, std::chrono::steady_clock::now());
    }
    if (type == "session.finished") {
      // Expected only as the answer to "session.finish".
      if (!isClosing()) {
        settings_->log("qwen session finished unexpectedly: model=" + config_.model);
        SubtitleEvent ev = errorEvent("translator_unavailable");
        co_await sendEvent(std::move(ev));
      }
      co_return;
    }
    if (type == "error") {
      const json::object& e = object(event, "error");
      std::string line = "qwen provider error: model=" + config_.model;
      line.append(" type=").append(logIdentifier(e.if_contains("type")));
      line.append(" code=").append(logIdentifier(e.if_contains("code")));
      settings_->log(line);
      SubtitleEvent ev = errorEvent(providerErrorCode(event));
      co_await sendEvent(std::move(ev));
      co_return;
    }
    produced.clear();
    handler_.handle(event, produced);
    for (auto& ev : produced) {
      co_await sendEvent(std::move(ev));
    }
  }
}

void Stream::readFailed(const boost::system::error_code& ec, const std::string& lastEvent) {
  if (isClosing()) {
    return;
  }
  int status = -1;
  if (ec == beast::websocket::error::closed) {
    // A close frame without a status code reports "no status received".
    const auto code = ws_->reason().code;
    status = code == beast::websocket::close_code::none ? 1005 : static_cast<int>(code);
  }
  // The provider's event type reaches the log only in filtered form.
  json::value last(lastEvent);
  std::string line = "qwen stream closed unexpectedly: model=" + config_.model;
  line.append(" close_status=").append(std::to_string(status));
  line.append(" last_event=").append(lastEvent == "none" ? "none" : logIdentifier(&last));
  settings_->log(line);
}

asio::awaitable<void> Stream::sendEvent(SubtitleEvent ev) {
  if (abort_.isSet()) {
    co_return;
  }
  // Only this task adds to the queue, so room seen now is still there.
  if (events_->size() < events_->capacity()) {
    events_->tryPush(std::move(ev));
    co_return;
  }
  // A full queue holds up reading from the provider until the relay reads or
  // close() gives up on the provider.
  co_await (events_->push(std::move(ev)) || abort_.wait());
}

}  // namespace velmora::engine::qwen
