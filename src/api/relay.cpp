// The live translation relay: one WebSocket connection of GET /v1/translate.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>

#include "api/relay.hpp"

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "engine/event_queue.hpp"
#include "net/json_reader.hpp"
#include "net/json_writer.hpp"
#include "net/offload.hpp"
#include "net/signal.hpp"
#include "store/errors.hpp"

namespace velmora::api {

namespace asio = boost::asio;
using engine::SubtitleEvent;
using store::EndReason;
using store::ErrNoQuota;
using store::ErrPilotBudget;
using store::ErrServiceBusy;
using store::ErrServicePaused;
using store::ErrSessionActive;
using store::Millis;

// The tests run in order, so an error that matches a deadline and also carries a database code is
// logged as a deadline with code 0. The error's own text is left out of the line.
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

std::string subtitleEventJson(const SubtitleEvent& ev, const std::string* sessionId) {
  net::JsonWriter w;
  w.beginObject();
  w.key("type").string(ev.type);
  if (!ev.code.empty()) {
    w.key("code").string(ev.code);
  }
  w.key("sentence_id").string(ev.sentenceId);
  w.key("text").string(ev.text);
  w.key("is_final").boolean(ev.isFinal);
  if (!ev.sourceText.empty()) {
    w.key("source_text").string(ev.sourceText);
  }
  // Speaker 0 is a real speaker, so presence decides, not the value.
  if (ev.speakerId) {
    w.key("speaker_id").int64(*ev.speakerId);
  }
  if (sessionId != nullptr) {
    w.key("session_id").string(*sessionId);
  }
  w.endObject();
  return w.take();
}

namespace {

constexpr std::size_t kMaxAudioBytes = 64000;
using engine::kBytesPerMillisecond;

std::string errorMessage(std::string_view code) {
  net::JsonWriter w;
  w.beginObject().key("code").string(code).key("type").string("error").endObject();
  return w.take();
}

// The one line of a translation's end: never an address or a user.
void logTranslationEnd(const std::string& sessionId, std::string_view reason,
                       std::int64_t chargedMs, std::chrono::steady_clock::duration lasted) {
  std::string line = "calvaret_ops translation_ended session=";
  line.append(sessionId).append(" reason=").append(reason);
  line.append(" charged_ms=").append(std::to_string(chargedMs));
  line.append(" duration_ms=")
      .append(std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count()));
  logLine(line);
}

// One live translation. Its three tasks (reading, event relay, progress) all
// run on the connection's strand, so its state needs no lock: each member is
// touched only between two awaits of one task at a time.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // The signals and the timer take their executor from ws_, not from the moved-out parameter.
  // Members are built in declaration order, so ws_ must stay declared ahead of them.
  Relay(const RelayContext& rc, std::shared_ptr<net::WebSocket> ws, store::User user)
      : s_(rc),
        ws_(std::move(ws)),
        user_(std::move(user)),
        eventsDone_(ws_->executor()),
        progressTimer_(ws_->executor()),
        progressDone_(ws_->executor()) {}

  asio::awaitable<void> run() {
    // Registered for its whole life, so shutdown and an account deletion can
    // close it; the registration goes with the relay however it ends.
    LiveRelays::Registration live = s_.live.add(user_.id, closer());
    // open returns from whatever stage it reached, and teardown works out from the members what
    // has to be undone. Both are awaited here so that the registration outlasts the end of the
    // session: waitIdle then covers that store write too.
    co_await open();
    co_await teardown();
  }

 private:
  // Closes this relay's connection at once. Holds the socket weakly, so the
  // registry never keeps a socket alive.
  std::function<void()> closer() const {
    return [ws = std::weak_ptr<net::WebSocket>(ws_)] {
      if (auto socket = ws.lock()) {
        socket->closeNow();
      }
    };
  }

  // Store calls go through here so that a slow one holds a pool thread and not the strand. The
  // callables capture locals by reference, which holds because each call is awaited before the
  // enclosing frame ends.
  template <class F>
  auto blocking(F f) {
    return net::offload(s_.blocking, std::move(f));
  }

  asio::awaitable<bool> send(std::string text) {
    Error e = co_await ws_->writeText(std::move(text), s_.timeouts.write);
    co_return !e;
  }

  // Refuses the translation before any session opened.
  asio::awaitable<void> refuse(std::string_view code) {
    metrics::metrics().refusals.at(code).inc();
    co_await send(errorMessage(code));
  }

  asio::awaitable<void> open() {
    auto first = co_await ws_->read(s_.timeouts.firstMessage);
    if (!first.ok()) {
      co_return;
    }
    engine::StartConfig cfg;
    const net::JsonField fields[] = {{"type", &cfg.type},
                                     {"source_language", &cfg.sourceLanguage},
                                     {"target_language", &cfg.targetLanguage},
                                     {"model", &cfg.model}};
    if (!first->text ||
        net::decodeJsonObject(first->data, false, fields, true, kRelayReadLimit + 1) !=
            net::JsonDecodeResult::ok ||
        !cfg.valid()) {
      co_await refuse("invalid_start");
      co_return;
    }
    const Ctx ctx = Ctx::background();
    if (s_.reserveServiceAudio) {
      auto remaining = co_await blocking([&] { return s_.store.pilotAudioRemaining(ctx); });
      if (!remaining.ok()) {
        logTranslationError("read_pilot_budget", remaining.error());
        co_await refuse("internal");
        co_return;
      }
      if (remaining.value() <= 0) {
        co_await refuse("service_limit_reached");
        co_return;
      }
    }
    auto started =
        co_await blocking([&] { return s_.store.startSession(ctx, user_.id, s_.now()); });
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
      co_await refuse(code);
      co_return;
    }
    sessionId_ = started->id;
    startedAt_ = std::chrono::steady_clock::now();
    auto& m = metrics::metrics();
    m.relaysStarted.inc();
    m.relaysActive.inc();
    auto stream = co_await s_.engine.start(ctx, cfg);
    const auto& engine = m.engine();
    engine.connect->observe(std::chrono::steady_clock::now() - startedAt_);
    if (!stream.ok()) {
      engine.connectFailures.inc();
      logTranslationError("open_provider", stream.error());
      readReason_ = EndReason::translatorUnavailable;
      co_await send(errorMessage("translator_unavailable"));
      co_return;
    }
    stream_ = stream.value();
    {
      net::JsonWriter w;
      w.beginObject().key("format").string("pcm_s16le_16000_mono");
      w.key("remaining_ms").int64(started->balance.availableMilliseconds);
      w.key("session_id").string(sessionId_).key("type").string("ready").endObject();
      if (!co_await send(w.take())) {
        co_return;
      }
    }
    auto self = shared_from_this();
    eventsStarted_ = true;
    asio::co_spawn(ws_->executor(), relayEvents(self), asio::detached);
    progressStarted_ = true;
    asio::co_spawn(ws_->executor(), reportProgress(self), asio::detached);
    co_await readLoop();
  }

  asio::awaitable<void> readLoop() {
    const Ctx ctx = Ctx::background();
    for (;;) {
      auto msg = co_await ws_->read(s_.timeouts.idleRead);
      if (!msg.ok()) {
        co_return;
      }
      if (msg->text) {
        std::string type;
        const net::JsonField fields[] = {{"type", &type}};
        if (net::decodeJsonObject(msg->data, false, fields, true, kRelayReadLimit + 1) ==
                net::JsonDecodeResult::ok &&
            type == "stop") {
          co_await stop();
          co_return;
        }
        co_await send(errorMessage("invalid_control"));
        co_return;
      }
      const auto readAt = std::chrono::steady_clock::now();
      std::string& audio = msg->data;
      if (audio.empty() || audio.size() > kMaxAudioBytes ||
          audio.size() % kBytesPerMillisecond != 0) {
        co_await send(errorMessage("invalid_audio"));
        co_return;
      }
      // The balance: the last charge's answer while it still holds, else a
      // read; in pilot mode the read and the reservation share one hop.
      std::optional<store::Balance> known;
      if (lastCharge_) {
        known = s_.store.balanceAfterCharge(*lastCharge_);
      }
      PacketCheck check = co_await checkPacket(ctx, known, audio);
      if (check.failed) {
        co_return;
      }
      const std::int64_t ms = check.ms;
      if (Error e = co_await stream_->sendAudio(audio)) {
        logTranslationError("send_provider_audio", e);
        metrics::metrics().engine().streamFailures.inc();
        readReason_ = EndReason::translatorError;
        co_await send(errorMessage("translator_unavailable"));
        co_return;
      }
      forwardedMs_ += ms;
      store::ChargedBalance next;
      auto charged = co_await blocking([&] {
        next.allowanceChanges = s_.store.allowanceChanges();
        next.chargedAt = s_.now();
        return s_.store.chargeSession(ctx, sessionId_, ms, next.chargedAt);
      });
      if (!charged.ok()) {
        if (charged.error().is(ErrNoQuota)) {
          readReason_ = EndReason::quotaExhausted;
          co_await send(R"({"remaining_ms":0,"type":"quota_exhausted"})");
          co_return;
        }
        logTranslationError("charge_session", charged.error());
        co_await send(errorMessage("internal"));
        co_return;
      }
      chargedMs_ += ms;
      next.balance = charged.value();
      lastCharge_ = next;
      {
        auto& m = metrics::metrics();
        m.audioPackets.inc();
        m.audioChargedMs.inc(static_cast<double>(ms));
        m.chargeDuration.observe(std::chrono::steady_clock::now() - readAt);
      }
      if (s_.observer != nullptr) {
        s_.observer->packetCharged(std::chrono::steady_clock::now() - readAt);
      }
      if (charged->availableMilliseconds != 0) {
        continue;
      }
      // The last of the allowance: let the engine's last subtitles reach the client first.
      readReason_ = EndReason::quotaExhausted;
      stream_->close();
      co_await eventsDone_.wait();
      co_await send(R"({"remaining_ms":0,"type":"quota_exhausted"})");
      co_return;
    }
  }

  // The packet's milliseconds after the cut to what is available, or failed
  // once the relay has sent its final message.
  struct PacketCheck {
    std::int64_t ms = 0;
    bool failed = false;
  };

  // What the store says before a packet goes to the engine: the balance
  // (`known` when the last charge answered it) and, in pilot mode, the
  // service audio reserved for it. Cuts `audio` to what is available.
  asio::awaitable<PacketCheck> checkPacket(const Ctx& ctx, std::optional<store::Balance> known,
                                           std::string& audio) {
    const std::int64_t wholeMs = static_cast<std::int64_t>(audio.size()) / kBytesPerMillisecond;
    struct Answer {
      Result<store::Balance> balance = store::Balance{};
      std::int64_t ms = 0;
      Error reserved;
    };
    // Runs where the caller says: on the I/O thread when nothing blocks,
    // else as one hop to the pool.
    auto answer = [&](std::optional<store::Balance> bal) {
      Answer a;
      a.balance = bal ? Result<store::Balance>(*bal) : s_.store.balance(ctx, user_.id);
      if (!a.balance.ok() || a.balance->availableMilliseconds <= 0) {
        return a;
      }
      a.ms = std::min(wholeMs, a.balance->availableMilliseconds);
      if (s_.reserveServiceAudio) {
        a.reserved = s_.store.reserveServiceAudio(ctx, a.ms, s_.now());
      }
      return a;
    };
    Answer a;
    if (known && !s_.reserveServiceAudio) {
      a = answer(known);
    } else {
      a = co_await blocking([&] { return answer(known); });
    }
    PacketCheck failed{0, true};
    if (!a.balance.ok()) {
      logTranslationError("read_balance", a.balance.error());
      co_await send(errorMessage("internal"));
      co_return failed;
    }
    if (a.balance->availableMilliseconds <= 0) {
      readReason_ = EndReason::quotaExhausted;
      co_await send(R"({"remaining_ms":0,"type":"quota_exhausted"})");
      co_return failed;
    }
    if (a.ms < wholeMs) {
      audio.resize(static_cast<std::size_t>(a.ms * kBytesPerMillisecond));
    }
    if (a.reserved.is(ErrServicePaused)) {
      readReason_ = EndReason::servicePaused;
      co_await send(errorMessage("service_paused"));
      co_return failed;
    }
    if (a.reserved.is(ErrPilotBudget)) {
      readReason_ = EndReason::serviceLimitReached;
      co_await send(errorMessage("service_limit_reached"));
      co_return failed;
    }
    if (a.reserved) {
      logTranslationError("reserve_service_audio", a.reserved);
      co_await send(errorMessage("internal"));
      co_return failed;
    }
    co_return PacketCheck{a.ms, false};
  }

  asio::awaitable<void> stop() {
    readReason_ = EndReason::stopped;
    co_await stopProgress();
    stream_->close();
    co_await eventsDone_.wait();
    // A failed read answers an empty balance: the stop still completes.
    auto bal = co_await blocking([&] { return s_.store.balance(Ctx::background(), user_.id); });
    if (!bal.ok()) {
      logTranslationError("read_balance", bal.error());
    }
    net::JsonWriter w;
    w.beginObject().key("remaining_ms").int64(bal.ok() ? bal->availableMilliseconds : 0);
    w.key("type").string("stopped").key("used_ms").int64(chargedMs_).endObject();
    co_await send(w.take());
  }

  asio::awaitable<void> stopProgress() {
    if (!progressStarted_) {
      co_return;
    }
    // The flag is set before the cancel because cancel only wakes a wait that is pending. If the
    // task is busy writing, the loop sees the flag afterwards and ends without another pause.
    progressStopped_ = true;
    progressTimer_.cancel();
    co_await progressDone_.wait();
  }

  // Takes the pointer by value, which puts it in the coroutine frame and keeps the relay alive
  // while the detached task runs. The signal is set here, after the loop, so each of the loop's
  // returns reaches it.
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
      if (ev->type == "provider_usage") {
        if (!ev->providerUsage) {
          logTranslationError("missing_provider_usage", Error{});
          co_await send(errorMessage("internal"));
          ws_->closeNow();
          co_return;
        }
        Error e = co_await blocking([&] {
          return s_.store.recordProviderUsage(Ctx::withTimeout(s_.timeouts.storeAfterEnd),
                                               sessionId_, *ev->providerUsage, s_.now());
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
        const bool blocked = ev->code == "content_check_blocked";
        engineReason_ = blocked ? EndReason::contentCheckBlocked : EndReason::translatorError;
        const auto& engine = metrics::metrics().engine();
        (blocked ? engine.contentBlocked : engine.streamFailures).inc();
      }
      if (!co_await send(subtitleEventJson(*ev, &sessionId_))) {
        co_return;
      }
      if (ev->queuedAt != std::chrono::steady_clock::time_point{}) {
        metrics::metrics().captionLatency.observe(std::chrono::steady_clock::now() -
                                                  ev->queuedAt);
      }
      if (s_.observer != nullptr) {
        s_.observer->eventWritten(*ev);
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
      progressTimer_.expires_after(s_.timeouts.progressInterval);
      boost::system::error_code ec;
      co_await progressTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (progressStopped_) {
        co_return;
      }
      net::JsonWriter w;
      w.beginObject().key("forwarded_audio_ms").int64(forwardedMs_);
      w.key("type").string("relay_progress").endObject();
      if (!co_await send(w.take())) {
        ws_->closeNow();
        co_return;
      }
    }
  }

  // Every way out: the engine stream closed (once here; close is idempotent
  // for the paths that closed it early), the tasks ended, the session ended.
  asio::awaitable<void> teardown() {
    if (stream_) {
      stream_->close();
      if (eventsStarted_) {
        co_await eventsDone_.wait();
      }
    }
    co_await stopProgress();
    if (!sessionId_.empty()) {
      const EndReason reason = engineReason_.value_or(readReason_);
      const Millis endedAt = s_.now();
      auto& m = metrics::metrics();
      m.relaysActive.dec();
      m.relaysEnded.at(text(reason)).inc();
      logTranslationEnd(sessionId_, text(reason), chargedMs_,
                        std::chrono::steady_clock::now() - startedAt_);
      if (Error e = co_await endSession(reason, endedAt)) {
        logTranslationError("end_session", e);
        // The client need not wait while the store recovers.
        ws_->closeNow();
        co_await retryEndSession(reason, endedAt);
      }
    }
    ws_->closeNow();
  }

  asio::awaitable<Error> endSession(EndReason reason, Millis endedAt) {
    co_return co_await blocking([&] {
      return s_.store.endSession(Ctx::withTimeout(s_.timeouts.storeAfterEnd), sessionId_, reason,
                                 endedAt);
    });
  }

  // An open session holds the user's and the service's slots, so an end that
  // could not be written (the database restarting, say) is tried again, with
  // growing pauses, until it is. When the service stops meanwhile, the next
  // start's sweep ends the session.
  asio::awaitable<void> retryEndSession(EndReason reason, Millis endedAt) {
    asio::steady_timer timer(ws_->executor());
    auto pause = s_.timeouts.endRetryFirst;
    while (!s_.live.closing()) {
      timer.expires_after(pause);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!co_await endSession(reason, endedAt)) {
        co_return;
      }
      pause = std::min(pause * 2, s_.timeouts.endRetryMax);
    }
  }

  const RelayContext& s_;
  std::shared_ptr<net::WebSocket> ws_;
  store::User user_;
  std::string sessionId_;
  // Set by the reading side; a session that exists ends "disconnected" unless
  // it says otherwise.
  EndReason readReason_ = EndReason::disconnected;
  std::optional<EndReason> engineReason_;  // set by the event relay on an engine error; wins
  std::int64_t chargedMs_ = 0;
  std::int64_t forwardedMs_ = 0;
  // The last charge's answer, which may stand for the next balance read.
  std::optional<store::ChargedBalance> lastCharge_;
  std::chrono::steady_clock::time_point startedAt_;  // the session opened
  std::shared_ptr<engine::TranslationStream> stream_;
  bool eventsStarted_ = false;
  bool progressStarted_ = false;
  net::Signal eventsDone_;
  bool progressStopped_ = false;
  asio::steady_timer progressTimer_;
  net::Signal progressDone_;
};

}  // namespace

asio::awaitable<void> runRelay(const RelayContext& rc, std::shared_ptr<net::WebSocket> ws,
                               store::User user) {
  auto relay = std::make_shared<Relay>(rc, std::move(ws), std::move(user));
  co_await relay->run();
}

}  // namespace velmora::api
