#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "client/audio_pump.hpp"
#include "client/caption_output.hpp"
#include "client/options.hpp"
#include "client/relay_messages.hpp"
#include "client/ws_connection.hpp"

// One translation over an open WebSocket: the start message, "ready", then
// audio out and captions in at the same time, and the stop at the end of the
// audio or on Ctrl-C. Everything runs on the one I/O thread; the audio is
// read on the pump's own thread.
namespace velmora::client {

class TranslateSession {
 public:
  TranslateSession(const boost::asio::any_io_executor& ex, WsConnection& ws, AudioPump& pump,
                   CaptionOutput& out, const TranslateOptions& options);

  // Runs the translation to its end. Success once the service confirmed the
  // stop (also after Ctrl-C); otherwise why it ended: the service's error,
  // the used-up allowance (after the totals were printed), the audio's
  // failure (after the totals), a lost connection, or ErrInterrupted after a
  // second Ctrl-C.
  boost::asio::awaitable<Error> run();

 private:
  enum class Ending { none, stopped, quotaExhausted, serviceError };

  boost::asio::awaitable<Error> converse();
  boost::asio::awaitable<void> receiveLoop();
  boost::asio::awaitable<void> sendLoop();
  void watchSignals();
  // Ends the sending: no more audio is taken, a waiting step returns.
  void finishSending();
  Error outcome();

  WsConnection& ws_;
  AudioPump& pump_;
  CaptionOutput& out_;
  const TranslateOptions& options_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer pacer_;         // real-time pace of the audio
  boost::asio::steady_timer stopDeadline_;  // how long the service may take to confirm the stop

  bool streaming_ = false;  // "ready" arrived
  bool finishing_ = false;  // the sending is to end
  int interrupts_ = 0;
  bool aborted_ = false;      // a second Ctrl-C, or one before "ready"
  bool stopExpired_ = false;  // the stop was not confirmed in time
  std::int64_t availableMs_ = 0;
  Ending ending_ = Ending::none;
  std::string errorCode_;  // the service's "error" message
  Totals totals_;
  Error lost_;          // the connection failed before the end
  Error audioFailure_;  // the audio could not be read to its end
};

}  // namespace velmora::client
