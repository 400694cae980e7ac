// The live translation relay: GET /v1/translate.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>

#include "api/contract/errors.hpp"
#include "api/contract/event_queue.hpp"
#include "api/json_io.hpp"
#include "api/relay.hpp"
#include "api/server.hpp"
#include "api/store.hpp"
#include "base/log.hpp"
#include "net/json_reader.hpp"
#include "net/offload.hpp"
#include "net/websocket.hpp"

namespace velmora::api {

namespace asio = boost::asio;

// Logs the stage, one category and a database code, and leaves out the error's own text. The tests
// run in order, so a deadline or a cancellation wins over a database code on the same error, and
// database_code stays 0 outside the database category.
void logTranslationError(std::string_view stage, const Error& err) {
  std::string_view category = "other";
  int code = 0;
  if (err.is(ErrDeadlineExceeded)) {
    category = "deadline";
  } else if (err.is(ErrCanceled)) {
    category = "cancelled";
  } else if (auto db = err.dbCode()) {
    category = "database";
    code = *db;
  }
  std::string line = "calvaret_translation_failure stage=";
  line.append(stage).append(" category=").append(category);
  line.append(" database_code=").append(std::to_string(code));
  logLine(line);
}

namespace {

// Larger than kMaxAudioBytes, so a packet slightly over the audio limit is still read and can be
// answered with invalid_audio.
constexpr std::size_t kReadLimit = 65536;
constexpr std::size_t kMaxAudioBytes = 64000;
// 16000 samples a second at 2 bytes each make 32000 bytes a second, so 32 a millisecond. The
// largest packet, 64000 bytes, is then 2000 ms of audio.
constexpr std::int64_t kBytesPerMs = 32;

// A one-shot event between tasks on one strand.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  // The flag keeps the event: a wait() that starts after set() returns without suspending, so it
  // does not matter which side comes first.
  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool isSet() const { return set_; }
  asio::awaitable<void> wait() {
    // The timer's expiry is out of reach, so a wait ends by cancel(). The cancel arrives as an
    // error code, which is ignored; the flag decides whether the wait is over.
    while (!set_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

std::string errorMessage(std::string_view code) {
  net::JsonWriter w;
  w.beginObject().key("code").string(code).key("type").string("error").endObject();
  return w.take();
}

}  // namespace

// One live translation. Its tasks all run on the connection's strand.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(Server& server, std::shared_ptr<net::WebSocket> ws, User user)
      : s_(server),
        ws_(std::move(ws)),
        user_(std::move(user)),
        eventsDone_(ws_->executor()),
        progressTimer_(ws_->executor()),
        progressDone_(ws_->executor()) {}

  // Registers the relay before its first read, so that closeRelays() can reach one that still
  // waits for its start message. The entry goes after teardown(), so an empty map means that the
  // relays which were in it have finished their store work.
  asio::awaitable<void> run() {
    {
      std::lock_guard<std::mutex> lock(s_.relaysMu_);
      s_.relays_[this] = closer();
    }
    co_await open();
    co_await teardown();
    {
      std::lock_guard<std::mutex> lock(s_.relaysMu_);
      s_.relays_.erase(this);
    }
    s_.relaysDone_.notify_all();
  }

 private:
  // Closes this relay's connection at once. Holds the socket weakly: a
  // registration left behind must not keep it past its I/O context.
  std::function<void()> closer() const {
    return [ws = std::weak_ptr<net::WebSocket>(ws_)] {
      if (auto socket = ws.lock()) {
        socket->closeNow();
      }
    };
  }

  // Keeps store calls off the strand. The lambdas may capture the caller's locals by reference
  // because the caller stays suspended, with its frame intact, until the call returns.
  template <class F>
  auto blocking(F f) {
    return net::offload(s_.blocking_, std::move(f));
  }

  // False means the write failed or timed out. Callers that are about to end the relay ignore it.
  asio::awaitable<bool> send(std::string text) {
    Error e = co_await ws_->writeText(std::move(text), s_.timeouts_.write);
    co_return !e;
  }

  // Takes the relay from the start message to the end of the read loop. It cleans up nothing
  // itself: an early return leaves in sessionId_, stream_ and the started flags what teardown()
  // has to undo.
  asio::awaitable<void> open() {
    auto first = co_await ws_->read(s_.timeouts_.firstMessage);
    if (!first.ok()) {
      co_return;
    }
    StartConfig cfg;
    const net::JsonField fields[] = {{"type", &cfg.type},
                                     {"source_language", &cfg.sourceLanguage},
                                     {"target_language", &cfg.targetLanguage},
                                     {"model", &cfg.model}};
    // A binary first message is refused before any JSON decoding is tried.
    if (!first->text ||
        net::decodeJsonObject(first->data, false, fields, true, kReadLimit + 1) !=
            net::JsonDecodeResult::ok ||
        !cfg.valid()) {
      co_await send(errorMessage("invalid_start"));
      co_return;
    }
    const Ctx ctx = Ctx::background();
    // An early refusal that reserves nothing. The budget is charged packet by packet in
    // readLoop(), and dev mode skips both steps.
    if (!s_.devMode_) {
      auto remaining = co_await blocking([&] { return s_.store_.pilotAudioRemaining(ctx); });
      if (!remaining.ok()) {
        logTranslationError("read_pilot_budget", remaining.error());
        co_await send(errorMessage("internal"));
        co_return;
      }
      if (remaining.value() <= 0) {
        co_await send(errorMessage("service_limit_reached"));
        co_return;
      }
    }
    auto started =
        co_await blocking([&] { return s_.store_.startSession(ctx, user_.id, s_.now_()); });
    // Refusals with a known cause get their own code and are not logged; any other error is logged
    // and reaches the client as internal.
    if (!started.ok()) {
      const Error& e = started.error();
      std::string_view code = "internal";
      if (e.is(ErrServicePaused)) {
        code = "service_paused";
      } else if (e.is(ErrServiceBusy)) {
        code = "service_busy";
      } else if (e.is(ErrPilotBudget)) {
        code = "service_limit_reached";
      } else if (e.is(ErrSessionActive)) {
        code = "session_active";
      } else if (e.is(ErrNoQuota)) {
        code = "quota_exhausted";
      } else {
        logTranslationError("start_session", e);
      }
      co_await send(errorMessage(code));
      co_return;
    }
    // From here on teardown() ends the session on each way out, as long as this id is set.
    sessionId_ = started->id;
    // Only the concrete Store has the registry of live relays. With another implementation the
    // relay runs untracked and trackedStore_ stays null.
    if (auto* store = dynamic_cast<Store*>(&s_.store_)) {
      const bool tracked = co_await blocking([&] {
        return store->trackSession(ctx, sessionId_, user_.id, closer());
      });
      if (!tracked) {
        // The account went away; its deletion ends the session.
        sessionId_.clear();
        co_return;
      }
      trackedStore_ = store;
    }
    // The default end reason. It also stands when the loop ends on a bad packet, an unknown
    // control message or a failed balance read, since those paths do not replace it.
    readReason_ = "disconnected";
    auto stream = co_await s_.stream_.start(ctx, cfg);
    if (!stream.ok()) {
      logTranslationError("open_provider", stream.error());
      readReason_ = "translator_unavailable";
      co_await send(errorMessage("translator_unavailable"));
      co_return;
    }
    stream_ = stream.value();
    {
      net::JsonWriter w;
      w.beginObject().key("format").string("pcm_s16le_16000_mono");
      w.key("remaining_ms").int64(started->balance.availableMilliseconds);
      w.key("session_id").string(sessionId_).key("type").string("ready").endObject();
      // Sent before the two tasks are spawned, so ready comes ahead of any subtitle or progress
      // message.
      if (!co_await send(w.take())) {
        co_return;
      }
    }
    // Each detached task gets a shared pointer of its own, and its flag tells teardown() that
    // there is a task to wait for.
    auto self = shared_from_this();
    eventsStarted_ = true;
    asio::co_spawn(ws_->executor(), relayEvents(self), asio::detached);
    progressStarted_ = true;
    asio::co_spawn(ws_->executor(), reportProgress(self), asio::detached);
    co_await readLoop();
  }

  // Handles one packet at a time: check it, cut it to the balance, reserve service budget, forward
  // it, then charge the user. Returning ends the relay, and readReason_ tells teardown() why.
  asio::awaitable<void> readLoop() {
    const Ctx ctx = Ctx::background();
    for (;;) {
      auto msg = co_await ws_->read(s_.timeouts_.idleRead);
      if (!msg.ok()) {
        co_return;
      }
      if (msg->text) {
        std::string type;
        const net::JsonField fields[] = {{"type", &type}};
        if (net::decodeJsonObject(msg->data, false, fields, true, kReadLimit + 1) ==
                net::JsonDecodeResult::ok &&
            type == "stop") {
          co_await stop();
          co_return;
        }
        co_await send(errorMessage("invalid_control"));
        co_return;
      }
      // Taken once the packet has arrived, so the observer's figure covers the store calls and the
      // forwarding but not the wait for the client.
      const auto readAt = std::chrono::steady_clock::now();
      std::string& audio = msg->data;
      // The length must be whole milliseconds: 3200 bytes pass as 100 ms, while 3210 leave a
      // remainder of 10 and are refused.
      if (audio.empty() || audio.size() > kMaxAudioBytes || audio.size() % kBytesPerMs != 0) {
        co_await send(errorMessage("invalid_audio"));
        co_return;
      }
      auto bal = co_await blocking([&] { return s_.store_.balance(ctx, user_.id); });
      if (!bal.ok()) {
        logTranslationError("read_balance", bal.error());
        co_await send(errorMessage("internal"));
        co_return;
      }
      const std::int64_t available = bal->availableMilliseconds;
      if (available <= 0) {
        readReason_ = "quota_exhausted";
        co_await send(R"({"remaining_ms":0,"type":"quota_exhausted"})");
        co_return;
      }
      std::int64_t ms = static_cast<std::int64_t>(audio.size()) / kBytesPerMs;
      // Forwards no more than the user can pay for. With 40 ms left, a packet of 3200 bytes (100
      // ms) is cut to 1280 bytes and counted as 40 ms.
      if (available < ms) {
        ms = available;
        audio.resize(static_cast<std::size_t>(ms * kBytesPerMs));
      }
      // Reserved before the audio goes out, so a paused service or a spent budget stops the packet
      // ahead of the provider.
      if (!s_.devMode_) {
        Error e = co_await blocking(
            [&] { return s_.store_.reserveServiceAudio(ctx, ms, s_.now_()); });
        if (e.is(ErrServicePaused)) {
          readReason_ = "service_paused";
          co_await send(errorMessage("service_paused"));
          co_return;
        }
        if (e.is(ErrPilotBudget)) {
          readReason_ = "service_limit_reached";
          co_await send(errorMessage("service_limit_reached"));
          co_return;
        }
        if (e) {
          logTranslationError("reserve_service_audio", e);
          co_await send(errorMessage("internal"));
          co_return;
        }
      }
      if (Error e = co_await stream_->sendAudio(audio)) {
        logTranslationError("send_provider_audio", e);
        readReason_ = "translator_error";
        co_await send(errorMessage("translator_unavailable"));
        co_return;
      }
      // Counted once the provider has taken the audio and before the charge, so relay_progress can
      // run ahead of used_ms.
      forwardedMs_.fetch_add(ms, std::memory_order_relaxed);
      auto charged = co_await blocking(
          [&] { return s_.store_.chargeSession(ctx, sessionId_, ms, s_.now_()); });
      if (!charged.ok()) {
        // The charge can still find no quota although the balance read above was positive, so this
        // case gets the same answer as an empty balance.
        if (charged.error().is(ErrNoQuota)) {
          readReason_ = "quota_exhausted";
          co_await send(R"({"remaining_ms":0,"type":"quota_exhausted"})");
          co_return;
        }
        logTranslationError("charge_session", charged.error());
        co_await send(errorMessage("internal"));
        co_return;
      }
      chargedMs_ += ms;
      if (s_.observer_ != nullptr) {
        s_.observer_->packetCharged(std::chrono::steady_clock::now() - readAt);
      }
      if (charged->availableMilliseconds != 0) {
        continue;
      }
      // The last of the allowance: let the engine's last subtitles reach the client first.
      readReason_ = "quota_exhausted";
      stream_->close();
      // Returns when the event task has ended, which relies on close() bringing the event queue to
      // its end.
      co_await eventsDone_.wait();
      co_await send(R"({"remaining_ms":0,"type":"quota_exhausted"})");
      co_return;
    }
  }

  // The order matters: progress ends first so that no relay_progress follows stopped, then the
  // stream is closed and its last subtitles and usage are handled before the balance is read.
  asio::awaitable<void> stop() {
    readReason_ = "stopped";
    co_await stopProgress();
    stream_->close();
    co_await eventsDone_.wait();
    auto bal = co_await blocking([&] { return s_.store_.balance(Ctx::background(), user_.id); });
    net::JsonWriter w;
    w.beginObject().key("remaining_ms").int64(bal.value().availableMilliseconds);
    w.key("type").string("stopped").key("used_ms").int64(chargedMs_).endObject();
    co_await send(w.take());
  }

  asio::awaitable<void> stopProgress() {
    if (!progressStarted_) {
      co_return;
    }
    // The flag catches a task that is busy sending, and the cancel wakes one that sleeps. A second
    // call, from teardown() after stop(), finds progressDone_ set and returns at once.
    progressStopped_ = true;
    progressTimer_.cancel();
    co_await progressDone_.wait();
  }

  // Static, with the pointer as a parameter, so that the coroutine frame itself keeps the relay
  // alive. The signal is set on each normal return of the loop, including those after a failed
  // send.
  static asio::awaitable<void> relayEvents(std::shared_ptr<Relay> self) {
    co_await self->relayEventsLoop();
    self->eventsDone_.set();
  }

  asio::awaitable<void> relayEventsLoop() {
    auto queue = stream_->events();
    for (;;) {
      auto ev = co_await queue->pop();
      if (!ev) {
        co_return;
      }
      // Usage is recorded in the store and not passed to the client. If it is missing or cannot be
      // recorded, the connection is closed, which also ends the read loop.
      if (ev->type == "provider_usage") {
        if (!ev->providerUsage) {
          logTranslationError("missing_provider_usage", Error{});
          co_await send(errorMessage("internal"));
          ws_->closeNow();
          co_return;
        }
        Error e = co_await blocking([&] {
          return s_.store_.recordProviderUsage(Ctx::withTimeout(s_.timeouts_.storeAfterEnd),
                                               sessionId_, *ev->providerUsage, s_.now_());
        });
        if (e) {
          logTranslationError("record_provider_usage", e);
          co_await send(errorMessage("internal"));
          ws_->closeNow();
          co_return;
        }
        continue;
      }
      const bool isError = ev->type == "error";
      if (isError) {
        // Stored before the send and the close, so the reason is in place when the read loop fails
        // on the closed socket.
        std::lock_guard<std::mutex> lock(engineReasonMu_);
        engineReason_ =
            ev->code == "content_check_blocked" ? "content_check_blocked" : "translator_error";
      }
      if (!co_await send(subtitleEventJson(*ev, &sessionId_))) {
        co_return;
      }
      if (s_.observer_ != nullptr) {
        s_.observer_->eventWritten(*ev);
      }
      if (isError) {
        ws_->closeNow();
        co_return;
      }
    }
  }

  static asio::awaitable<void> reportProgress(std::shared_ptr<Relay> self) {
    co_await self->reportProgressLoop();
    self->progressDone_.set();
  }

  asio::awaitable<void> reportProgressLoop() {
    while (!progressStopped_) {
      progressTimer_.expires_after(s_.timeouts_.progressInterval);
      boost::system::error_code ec;
      co_await progressTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Checked again after the sleep, because a cancelled wait looks like an expired one here and
      // would otherwise send one more message.
      if (progressStopped_) {
        co_return;
      }
      net::JsonWriter w;
      w.beginObject().key("forwarded_audio_ms").int64(forwardedMs_.load(std::memory_order_relaxed));
      w.key("type").string("relay_progress").endObject();
      if (!co_await send(w.take())) {
        ws_->closeNow();
        co_return;
      }
    }
  }

  // Runs after each outcome of open() and skips what was never started. It can follow a stop()
  // that already closed the stream, so close() has to accept repeated calls.
  asio::awaitable<void> teardown() {
    if (stream_) {
      stream_->close();
      // When the ready message could not be sent, the stream exists but its task does not, and
      // waiting for the signal would never end.
      if (eventsStarted_) {
        co_await eventsDone_.wait();
      }
    }
    co_await stopProgress();
    if (stream_) {
      stream_->close();
    }
    if (!sessionId_.empty()) {
      std::string reason;
      {
        std::lock_guard<std::mutex> lock(engineReasonMu_);
        // The engine's reason wins: after an engine error the socket is closed, and the reading
        // side alone would report only disconnected.
        reason = engineReason_.empty() ? readReason_ : engineReason_;
      }
      Error e = co_await blocking([&] {
        return s_.store_.endSession(Ctx::withTimeout(s_.timeouts_.storeAfterEnd), sessionId_,
                                    reason, s_.now_());
      });
      if (e) {
        logTranslationError("end_session", e);
      }
    }
    // Untracked after the session has ended, so an account deletion can reach this connection
    // until then.
    if (trackedStore_) {
      co_await blocking([&] {
        trackedStore_->untrackSession(sessionId_);
        return 0;
      });
    }
    ws_->closeNow();
  }

  Server& s_;
  // Declared ahead of the signals and the timer, whose initialisers take their executor from it.
  std::shared_ptr<net::WebSocket> ws_;
  User user_;
  std::string sessionId_;
  std::string readReason_;  // touched only by the reading side
  std::mutex engineReasonMu_;
  std::string engineReason_;  // guarded by engineReasonMu_
  // Milliseconds the store accepted as charged; reported to the client as used_ms.
  std::int64_t chargedMs_ = 0;
  // Written by the read loop and read by the progress task. It is a lone counter that orders no
  // other data, so relaxed access is enough.
  std::atomic<std::int64_t> forwardedMs_{0};
  std::shared_ptr<TranslationStream> stream_;
  Store* trackedStore_ = nullptr;
  bool eventsStarted_ = false;
  bool progressStarted_ = false;
  Signal eventsDone_;
  bool progressStopped_ = false;
  asio::steady_timer progressTimer_;
  Signal progressDone_;
};

// authorized() has already written the refusal when it returns no user, so there is nothing to add
// before the upgrade.
asio::awaitable<void> Server::translate(net::Exchange& ex) {
  auto user = co_await authorized(ex);
  if (!user) {
    co_return;
  }
  // The upgrade answer carries the headers already set on the response.
  net::WebSocketOptions opts;
  opts.readLimit = kReadLimit;
  auto ws = co_await ex.upgrade(std::move(opts));
  if (!ws) {
    co_return;
  }
  // Shared because the detached tasks hold the relay too: each sets its done signal just before
  // its frame goes, so run() can return slightly earlier than that.
  auto relay = std::make_shared<Relay>(*this, std::move(ws), std::move(*user));
  co_await relay->run();
}

// Blocks the calling thread until the map is empty or the deadline passes, so it must not run on a
// thread the relays need to finish.
void Server::closeRelays(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(relaysMu_);
  for (auto& [relay, close] : relays_) {
    // Called with relaysMu_ held, so a closer must not wait for the relay, which needs the same
    // mutex to leave the map.
    close();
  }
  // The wait releases the mutex, which lets each relay erase itself and signal.
  relaysDone_.wait_until(lock, deadline, [this] { return relays_.empty(); });
}

}  // namespace velmora::api
