/*
 * Runs one translation as two coroutines, one reading the service's messages and one sending
 * audio. run() arms the signal handler, converse() does the handshake and awaits both loops, and
 * outcome() turns what they left in the members into one Error. The loops and the handlers talk
 * through those members: finishing_ ends the sending, while ending_, lost_, aborted_ and
 * stopExpired_ record why it is over. No lock guards them, so code that touches them has to stay
 * on the I/O thread.
 */
#include "client/translate_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "client/exit_status.hpp"

namespace velmora::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TranslateSession::TranslateSession(const asio::any_io_executor& ex, WsConnection& ws,
                                   AudioPump& pump, CaptionOutput& out,
                                   const TranslateOptions& options)
    : ws_(ws),
      pump_(pump),
      out_(out),
      options_(options),
      signals_(ex, SIGINT, SIGTERM),
      pacer_(ex),
      stopDeadline_(ex) {}

asio::awaitable<Error> TranslateSession::run() {
  watchSignals();
  Error result = co_await converse();
  // Nothing may stay waiting once the translation is over, however it ended.
  ws_.closeNow();
  boost::system::error_code ec;
  signals_.cancel(ec);
  pacer_.cancel();
  stopDeadline_.cancel();
  pump_.stop();
  out_.close();
  co_return result;
}

void TranslateSession::watchSignals() {
  signals_.async_wait([this](boost::system::error_code ec, int) {
    // The cancel in run() arrives here as an error; returning without a new wait ends the chain.
    if (ec) {
      return;
    }
    ++interrupts_;
    if (interrupts_ == 1 && streaming_) {
      // The first Ctrl-C stops the translation properly: the stop message,
      // the last captions and the totals still come.
      finishSending();
    } else {
      // Makes outcome() and the handshake report ErrInterrupted instead of the read or write error
      // that the close brings about.
      aborted_ = true;
      finishSending();
      ws_.closeNow();
    }
    // One wait delivers one signal, so the second Ctrl-C is seen only if the wait is set up again.
    watchSignals();
  });
}

// The calls below only wake sendLoop(); it leaves because it tests finishing_ after its waits.
void TranslateSession::finishSending() {
  finishing_ = true;
  pump_.stop();
  pacer_.cancel();
}

asio::awaitable<Error> TranslateSession::converse() {
  if (auto err = co_await ws_.writeText(startMessage(options_))) {
    co_return aborted_ ? ErrInterrupted : err;
  }
  auto first = co_await ws_.read();
  if (!first.ok()) {
    co_return aborted_ ? ErrInterrupted : first.error();
  }
  auto ready = parseRelayMessage(first.value());
  if (!ready.ok()) {
    co_return ready.error();
  }
  if (ready.value().type == "error") {
    co_return serviceError(textMember(ready.value().body, "code"));
  }
  if (ready.value().type != "ready") {
    co_return because(ErrUnexpectedAnswer, "the service answered " + ready.value().type);
  }
  // Kept for "quota_exhausted", where the used time is taken from this value.
  availableMs_ = intMember(ready.value().body, "remaining_ms");
  out_.message(ready.value());
  streaming_ = true;
  pump_.start();
  // This waits for both loops, and a normal return of one does not cancel the other. So
  // receiveLoop() ends the sending itself, while sendLoop() may return first and leave the last
  // captions to be read.
  co_await (receiveLoop() && sendLoop());
  co_return outcome();
}

asio::awaitable<void> TranslateSession::receiveLoop() {
  while (true) {
    auto text = co_await ws_.read();
    if (!text.ok()) {
      // Also set when this side closed the connection; outcome() looks at the causes of that
      // first.
      lost_ = text.error();
      break;
    }
    auto m = parseRelayMessage(text.value());
    if (!m.ok()) {
      lost_ = m.error();
      break;
    }
    out_.message(m.value());
    const std::string& type = m.value().type;
    if (type == "stopped") {
      ending_ = Ending::stopped;
      totals_.usedMs = intMember(m.value().body, "used_ms");
      totals_.remainingMs = intMember(m.value().body, "remaining_ms");
      break;
    }
    if (type == "quota_exhausted") {
      ending_ = Ending::quotaExhausted;
      // The whole allowance available at the start went into this translation.
      totals_.usedMs = availableMs_;
      totals_.remainingMs = 0;
      break;
    }
    if (type == "error") {
      ending_ = Ending::serviceError;
      errorCode_ = textMember(m.value().body, "code");
      break;
    }
  }
  // The service closes the connection after its last message; so does this
  // side, which also ends a write still waiting.
  finishSending();
  ws_.closeNow();
}

asio::awaitable<void> TranslateSession::sendLoop() {
  const auto start = asio::steady_timer::clock_type::now();
  // Counts audio, not elapsed time. Packets of 100 ms are due at start + 0, 100 and 200 ms; as
  // each is measured from start, a late one does not push back those after it.
  std::int64_t sentMs = 0;
  while (!finishing_) {
    auto packet = co_await pump_.next();
    // Tested before the packet, so that whatever a stopped pump returns is not taken for an audio
    // failure.
    if (finishing_) {
      break;
    }
    if (!packet.ok()) {
      // The stop message is still sent after this, so the captions and totals for the audio
      // already sent can arrive.
      audioFailure_ = packet.error();
      break;
    }
    if (!packet.value()) {
      break;
    }
    if (!options_.fast) {
      // Real-time pace: each packet leaves when the audio before it has played.
      pacer_.expires_at(start + std::chrono::milliseconds(sentMs));
      co_await pacer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (finishing_) {
        break;
      }
    }
    const auto ms = static_cast<std::int64_t>(packet.value()->size() / kBytesPerMs);
    if (co_await ws_.writeBinary(std::move(*packet.value()))) {
      // The receiving side learns how the connection ended.
      co_return;
    }
    sentMs += ms;
    out_.sent(sentMs);
  }
  if (ending_ != Ending::none || aborted_ || lost_) {
    co_return;
  }
  // Armed before the stop message is written, so it covers a stuck write as well as a missing
  // "stopped". Closing the connection then ends the read in receiveLoop().
  stopDeadline_.expires_after(kNetworkTimeout);
  stopDeadline_.async_wait([this](boost::system::error_code ec) {
    if (!ec) {
      stopExpired_ = true;
      ws_.closeNow();
    }
  });
  co_await ws_.writeText(stopMessage());
}

Error TranslateSession::outcome() {
  if (aborted_) {
    return ErrInterrupted;
  }
  switch (ending_) {
    case Ending::stopped:
      out_.totals(totals_);
      return audioFailure_;
    case Ending::quotaExhausted:
      out_.totals(totals_);
      return serviceError("quota_exhausted");
    case Ending::serviceError:
      return serviceError(errorCode_);
    case Ending::none:
      break;
  }
  // Has to come before lost_, which the close at the deadline sets too.
  if (stopExpired_) {
    return ErrStopUnconfirmed;
  }
  return lost_ ? lost_ : because(ErrNetwork, "the connection ended early");
}

}  // namespace velmora::client
