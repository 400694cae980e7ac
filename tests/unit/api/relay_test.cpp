/*
 * Drives the translation relay over real WebSocket connections to an ApiHarness and checks both
 * sides of each run: the messages the client reads, and the session, charge and ledger rows left
 * in the store. A test sets its options and engine script, builds the harness, gets a token, and
 * opens a WsClient that must send a start message before any audio. Audio is 16 kHz, 16-bit mono,
 * so 32 bytes are one millisecond, and the byte counts and charges below follow from that. Session
 * ends are written a little after the socket closes, so they are polled for.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/store_peer.hpp"
#include "api_harness.hpp"
#include "flaky_repository.hpp"
#include "scripted_engine.hpp"
#include "support/wait.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Valid opening message for most tests. Sent a second time on a running relay it becomes an
// invalid control message, which InvalidMessagesEndTheRelayAsDisconnected relies on.
const std::string kStart =
    R"({"type":"start","source_language":"auto","target_language":"en","model":"advanced"})";

// Holds the scripted engine and the steps shared by the tests. Each test builds its own harness as
// a local, so the harness and its relays are gone before engine_, to which they hold a pointer, is
// destroyed.
class Relay : public ::testing::Test {
 protected:
  // With scripted false the engine pointer is left as HarnessOptions sets it, and the relay then
  // answers with the simulated engine's captions instead of engine_.script.
  HarnessOptions options(bool scripted = true) {
    HarnessOptions o;
    if (scripted) {
      o.engine = &engine_;
    }
    // Long enough for a loaded machine; the deadline tests shorten their own.
    o.timeouts.firstMessage = 10s;
    // Idle and progress limits are as long as the first-message limit, so neither a timeout nor a
    // relay_progress message should turn up in tests that compare the very next message.
    o.timeouts.idleRead = 10s;
    o.timeouts.progressInterval = 10s;
    return o;
  }

  // Opens a relay and reads "ready"; returns the session id.
  static std::string start(WsClient& c) {
    // Uses EXPECT and value_or because gtest's ASSERT macros work only in functions returning
    // void. When no reply comes, the failure is recorded and the caller goes on.
    c.sendText(kStart);
    auto ready = c.read();
    EXPECT_TRUE(ready) << "no ready";
    EXPECT_EQ(jsonField(ready.value_or(""), "type"), "ready") << ready.value_or("");
    return jsonField(ready.value_or(""), "session_id");
  }

  // Polls the session row until end_reason is no longer NULL. If the wait runs out the result
  // stays "(open)", so the caller's comparison fails with a readable value. Waiting here also
  // matters to tests that reuse a token, since a user may have only one open relay.
  static std::string endReason(ApiHarness& h, const std::string& session) {
    // The relay ends its session right after closing; allow it time.
    std::string reason = "(open)";
    waitUntil([&] {
      auto row = store::StoreTestPeer::queryRow(
          h.store(), Ctx::background(), "SELECT end_reason FROM translation_sessions WHERE id=?",
          {session});
      if (row.ok() && !row->isNull(0)) {
        reason = row->text(0);
        return true;
      }
      return false;
    });
    return reason;
  }

  ScriptedEngine engine_;
};

// The checks run during the HTTP upgrade: no token gives 401, a good token with a foreign Origin
// still gives 403, and the server's own origin is let through with 101.
TEST_F(Relay, RefusesBeforeTheUpgrade) {
  ApiHarness h(options());
  EXPECT_EQ(tryUpgrade(h.port(), "/v1/translate", ""), 401);
  const std::string token = h.accessToken("o@example.com");
  EXPECT_EQ(tryUpgrade(h.port(), "/v1/translate", token, {{"Origin", "http://evil.example"}}), 403);
  EXPECT_EQ(tryUpgrade(h.port(), "/v1/translate", token,
                       {{"Origin", "http://127.0.0.1:" + std::to_string(h.port())}}),
            101);
}

// Each case opens a new connection and compares the first reply. Unknown keys are ignored and key
// names match in any letter case, but values are exact: "EN" is refused where "en" is accepted. A
// missing model, an "auto" target, or a second JSON value after the object is refused too.
TEST_F(Relay, StartMessageRules) {
  ApiHarness h(options());
  const std::string token = h.accessToken("s@example.com");
  struct Case {
    std::string msg;
    bool ok;
  } cases[] = {
      {kStart, true},
      {R"({"type":"start","source_language":"ja","target_language":"en","model":"advanced"})", false},
      {R"({"type":"start","source_language":"ja","target_language":"zh","model":"standard","extra":1})", true},
      {R"({"TYPE":"start","Source_Language":"auto","target_language":"zh","model":"standard"})", true},
      {R"({"type":"start","source_language":"auto","target_language":"auto","model":"standard"})", false},
      {R"({"type":"start","source_language":"auto","target_language":"EN","model":"standard"})", false},
      {R"({"type":"start","source_language":"auto","target_language":"en"})", false},
      {R"({"type":"start","source_language":"auto","target_language":"en","model":"standard"} {})", false},
  };
  for (const auto& c : cases) {
    WsClient ws(h.port(), "/v1/translate", token);
    ws.sendText(c.msg);
    auto reply = ws.read();
    ASSERT_TRUE(reply) << c.msg;
    if (c.ok) {
      EXPECT_EQ(jsonField(*reply, "type"), "ready") << c.msg;
      // Accepted cases are stopped properly, so that the count at the end, which looks for
      // sessions without an end_reason, finds none.
      ws.sendText(R"({"type":"stop"})");
      EXPECT_TRUE(ws.readType("stopped"));
    } else {
      EXPECT_EQ(*reply, R"({"code":"invalid_start","type":"error"})") << c.msg;
    }
    EXPECT_TRUE(ws.waitClosed());
  }
  WsClient binary(h.port(), "/v1/translate", token);
  // 320 bytes would be a valid 10 ms audio packet later on. As a first message it is refused,
  // because the relay expects the start text there.
  binary.sendBinary(std::string(320, '\0'));
  EXPECT_EQ(binary.read(), R"({"code":"invalid_start","type":"error"})");
  EXPECT_EQ(store::StoreTestPeer::queryRow(h.store(), Ctx::background(), "SELECT COUNT(*) FROM translation_sessions WHERE end_reason IS NULL")->int64(0), 0);
}

// The client sends nothing at all. After 300 ms the server closes without a message, and since
// sessions are created only after a start message, the table stays empty.
TEST_F(Relay, FirstMessageDeadlineClosesWithoutASession) {
  auto o = options();
  o.timeouts.firstMessage = 300ms;
  ApiHarness h(o);
  WsClient ws(h.port(), "/v1/translate", h.accessToken("late@example.com"));
  EXPECT_TRUE(ws.waitClosed(30s));
  EXPECT_TRUE(ws.seen.empty());
  EXPECT_EQ(store::StoreTestPeer::queryRow(h.store(), Ctx::background(), "SELECT COUNT(*) FROM translation_sessions")->int64(0), 0);
}

TEST_F(Relay, SimulatedEngineStreamAndStop) {
  ApiHarness h(options(false));
  WsClient ws(h.port(), "/v1/translate", h.accessToken("m@example.com"));
  ws.sendText(kStart);
  auto ready = ws.read();
  ASSERT_TRUE(ready);
  const std::string session = jsonField(*ready, "session_id");
  // Whole strings are compared, so key order counts. The relay's own replies have their keys in
  // alphabetical order, while subtitle events keep their field order with "type" first.
  EXPECT_EQ(*ready, R"({"format":"pcm_s16le_16000_mono","remaining_ms":1800000,"session_id":")" +
                        session + R"(","type":"ready"})");
  // 100 packets of 320 bytes are 32000 bytes, or 1000 ms. The 64000-byte message further down adds
  // 2000 ms, which gives the 3000 ms used and 1800000 - 3000 = 1797000 ms remaining.
  for (int i = 0; i < 100; ++i) {
    ws.sendBinary(std::string(320, '\1'));
  }
  auto caption = ws.readType("caption");
  ASSERT_TRUE(caption);
  EXPECT_EQ(*caption, R"({"type":"caption","sentence_id":"mock-1","text":"本地模拟字幕（非真实翻译）","is_final":false,"session_id":")" + session + "\"}");
  ws.sendBinary(std::string(64000, '\1'));
  ws.sendText(R"({"type":"stop"})");
  auto stopped = ws.readType("stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, R"({"remaining_ms":1797000,"type":"stopped","used_ms":3000})");
  EXPECT_TRUE(ws.waitClosed());
  EXPECT_EQ(endReason(h, session), "stopped");
  EXPECT_EQ(store::StoreTestPeer::queryRow(h.store(), Ctx::background(), "SELECT used_ms FROM entitlements")->int64(0), 3000);
}

// Each bad message must yield its error, a close, and a session stored as "disconnected". The
// cases share one user, so waiting for the stored end also clears the way for the next relay.
TEST_F(Relay, InvalidMessagesEndTheRelayAsDisconnected) {
  ApiHarness h(options());
  const std::string token = h.accessToken("bad@example.com");
  struct Case {
    // Selects the frame type: true sends the payload as text, false as binary.
    bool text;
    std::string payload;
    std::string reply;
  } cases[] = {
      {false, std::string(31, '\0'), R"({"code":"invalid_audio","type":"error"})"},
      {false, std::string(33, '\0'), R"({"code":"invalid_audio","type":"error"})"},
      {false, std::string(64032, '\0'), R"({"code":"invalid_audio","type":"error"})"},
      {true, kStart, R"({"code":"invalid_control","type":"error"})"},
      {true, "stop", R"({"code":"invalid_control","type":"error"})"},
  };
  for (const auto& c : cases) {
    WsClient ws(h.port(), "/v1/translate", token);
    const std::string session = start(ws);
    c.text ? ws.sendText(c.payload) : ws.sendBinary(c.payload);
    EXPECT_EQ(ws.readType("error"), c.reply);
    EXPECT_TRUE(ws.waitClosed());
    EXPECT_EQ(endReason(h, session), "disconnected");
  }
  // A message over 65536 bytes is refused by the WebSocket layer itself.
  WsClient big(h.port(), "/v1/translate", token);
  const std::string session = start(big);
  // No error message is expected here, only the close, because the message never gets as far as
  // the relay's own audio check.
  big.sendBinary(std::string(65536 + 32, '\0'));
  EXPECT_TRUE(big.waitClosed());
  EXPECT_EQ(endReason(h, session), "disconnected");
}

// The engine emits its last caption only on closing, 200 ms late. A relay that reported the
// exhausted quota without waiting for the flush would lose that caption or send it in the wrong
// order.
TEST_F(Relay, QuotaCutForwardsOnlyWhatIsLeftAndFlushesFirst) {
  engine_.script.flushDelay = 200ms;
  engine::SubtitleEvent last;
  last.type = "caption";
  last.sentenceId = "final";
  last.text = "last words";
  engine_.script.onClose = {last};
  ApiHarness h(options());
  const std::string token = h.accessToken("q@example.com");
  ASSERT_TRUE(store::StoreTestPeer::exec(h.store(), Ctx::background(), "UPDATE entitlements SET granted_ms=100").ok());
  WsClient ws(h.port(), "/v1/translate", token);
  const std::string session = start(ws);
  // 6400 bytes are 200 ms against a grant of 100 ms. The packet is cut rather than dropped: the
  // engine gets 3200 bytes and the account is charged exactly 100 ms.
  ws.sendBinary(std::string(6400, '\1'));
  auto done = ws.readType("quota_exhausted");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, R"({"remaining_ms":0,"type":"quota_exhausted"})");
  EXPECT_EQ(engine_.last()->received.load(), 3200u);
  // The flushed caption came before the quota message.
  ASSERT_GE(ws.seen.size(), 3u);
  EXPECT_EQ(jsonField(ws.seen[ws.seen.size() - 2], "sentence_id"), "final");
  EXPECT_TRUE(ws.waitClosed());
  EXPECT_EQ(endReason(h, session), "quota_exhausted");
  EXPECT_EQ(store::StoreTestPeer::queryRow(h.store(), Ctx::background(), "SELECT used_ms FROM entitlements")->int64(0), 100);
  // Nothing left: the next relay is told at its first packet.
  WsClient again(h.port(), "/v1/translate", token);
  // No audio is sent on this connection: the refusal is the first reply to the start message, in
  // place of ready.
  again.sendText(kStart);
  EXPECT_EQ(again.read(), R"({"code":"quota_exhausted","type":"error"})");
}

// Each packet meets the allowance as it is when the packet arrives: a daily
// cap that rolled over to a new service day gives its full amount again, and
// a grant the operator lowered mid-relay cuts the next packet to what is left.
TEST_F(Relay, EachPacketSeesTheAllowanceOfItsMoment) {
  // 2026-03-10 12:00 at UTC+8.
  constexpr store::Millis kNoon = 1773115200000;
  // Declared before the harness because both clock callbacks refer to it until the harness is
  // gone. It is atomic since the test moves it while the server reads it. The relay and the store
  // must share it, or they could disagree on the service day.
  std::atomic<store::Millis> clock{kNoon};
  auto o = options();
  o.now = [&clock] { return clock.load(); };
  ApiHarness h(o);
  h.store().setClock([&clock] { return clock.load(); });
  const std::string email = "moment@example.com";
  const std::string token = h.accessToken(email);
  // Grants 1800000 ms in total with a daily cap of 150 ms, so at first the cap is the tighter
  // limit. A true result would mean an error.
  ASSERT_FALSE(h.store().setUserQuota(Ctx::background(), email, 1'800'000, 150, kNoon));
  auto used = [&] {
    return store::StoreTestPeer::queryRow(h.store(), Ctx::background(),
                                          "SELECT used_ms FROM entitlements")->int64(0);
  };
  WsClient ws(h.port(), "/v1/translate", token);
  const std::string session = start(ws);
  ws.sendBinary(std::string(3200, '\1'));
  // Waits until the charge is stored before moving the clock; otherwise the first packet could be
  // counted on the next day.
  ASSERT_TRUE(waitUntil([&] { return used() == 100; }));
  // 50 ms left today; the next day has 150 again.
  clock = store::serviceDayStart(kNoon) + store::kDayMs;
  ws.sendBinary(std::string(3200, '\1'));
  ASSERT_TRUE(waitUntil([&] { return used() == 200; }));
  EXPECT_EQ(engine_.last()->received.load(), 6400u);
  // 30 ms left of the whole grant.
  ASSERT_FALSE(h.store().setUserQuota(Ctx::background(), email, 230, 150, clock.load()));
  // Of the new 230 ms grant 200 are used, leaving 30, while the daily cap still has 50. The
  // smaller one decides: 30 ms are 960 bytes of this 3200-byte packet, and the total use ends at
  // 230.
  ws.sendBinary(std::string(3200, '\1'));
  auto done = ws.readType("quota_exhausted");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, R"({"remaining_ms":0,"type":"quota_exhausted"})");
  EXPECT_EQ(engine_.last()->received.load(), 6400u + 960u);
  EXPECT_EQ(used(), 230);
  EXPECT_TRUE(ws.waitClosed());
  EXPECT_EQ(endReason(h, session), "quota_exhausted");
}

// The stop is answered only after the engine has closed, 100 ms later. The error it emits while
// closing replaces the "stopped" reply, and its code becomes the session's end_reason.
TEST_F(Relay, StopWaitsForTheLastSubtitlesAndEngineErrorsWin) {
  engine_.script.flushDelay = 100ms;
  engine::SubtitleEvent blocked;
  blocked.type = "error";
  blocked.code = "content_check_blocked";
  engine_.script.onClose = {blocked};
  ApiHarness h(options());
  WsClient ws(h.port(), "/v1/translate", h.accessToken("e@example.com"));
  const std::string session = start(ws);
  ws.sendBinary(std::string(640, '\1'));
  ws.sendText(R"({"type":"stop"})");
  auto err = ws.readType("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, R"({"type":"error","code":"content_check_blocked","sentence_id":"","text":"","is_final":false,"session_id":")" + session + "\"}");
  EXPECT_TRUE(ws.waitClosed());
  EXPECT_EQ(endReason(h, session), "content_check_blocked");
}

// Covers three moments of failure: at the engine's start, while sending audio, and by an event in
// mid-stream. Clients see translator_unavailable each time, but the stored reason differs:
// translator_unavailable if the engine never started, translator_error once the relay was running.
TEST_F(Relay, EngineFailures) {
  ApiHarness h(options());
  const std::string token = h.accessToken("f@example.com");
  engine_.script.failStart = true;
  {
    WsClient ws(h.port(), "/v1/translate", token);
    ws.sendText(kStart);
    EXPECT_EQ(ws.read(), R"({"code":"translator_unavailable","type":"error"})");
    EXPECT_TRUE(ws.waitClosed());
  }
  auto first = store::StoreTestPeer::queryRow(h.store(), Ctx::background(), "SELECT end_reason FROM translation_sessions");
  EXPECT_EQ(first->text(0), "translator_unavailable");
  engine_.script.failStart = false;
  engine_.script.failSend = true;
  WsClient ws(h.port(), "/v1/translate", token);
  const std::string session = start(ws);
  ws.sendBinary(std::string(640, '\1'));
  EXPECT_EQ(ws.readType("error"), R"({"code":"translator_unavailable","type":"error"})");
  EXPECT_EQ(endReason(h, session), "translator_error");
  // The 20 ms packet the engine refused must not remain charged to the user.
  EXPECT_EQ(store::StoreTestPeer::queryRow(h.store(), Ctx::background(), "SELECT used_ms FROM entitlements")->int64(0), 0);

  // An engine error event mid-stream is forwarded and ends the relay.
  engine_.script.failSend = false;
  WsClient ws2(h.port(), "/v1/translate", token);
  const std::string s2 = start(ws2);
  engine::SubtitleEvent down;
  down.type = "error";
  down.code = "translator_unavailable";
  // The relay started last owns engine_.last(), so the event has to be emitted after start() has
  // returned for ws2.
  engine_.last()->emit(down);
  EXPECT_TRUE(ws2.readType("error"));
  EXPECT_TRUE(ws2.waitClosed());
  EXPECT_EQ(endReason(h, s2), "translator_error");
}

// Usage events go to the ledger and never to the client. The same response is reported twice and
// must leave one row, so a repeated event is not counted double.
TEST_F(Relay, ProviderUsageIsRecordedNotForwarded) {
  ApiHarness h(options());
  WsClient ws(h.port(), "/v1/translate", h.accessToken("u@example.com"));
  const std::string session = start(ws);
  engine::SubtitleEvent usage;
  usage.type = "provider_usage";
  usage.providerUsage = ProviderUsage{"r1", "m1", 10, 6, 4, 6, 0, 0, 4, true, true};
  engine_.last()->emit(usage);
  engine_.last()->emit(usage);
  ws.sendText(R"({"type":"stop"})");
  ASSERT_TRUE(ws.readType("stopped"));
  for (const auto& m : ws.seen) {
    EXPECT_NE(jsonField(m, "type"), "provider_usage");
  }
  EXPECT_EQ(store::StoreTestPeer::queryRow(h.store(), Ctx::background(), "SELECT COUNT(*) FROM provider_usage_ledger")->int64(0), 1);

  WsClient ws2(h.port(), "/v1/translate", h.accessToken("u@example.com"));
  const std::string s2 = start(ws2);
  engine::SubtitleEvent empty;
  empty.type = "provider_usage";
  // A usage event without its usage data cannot be recorded. The relay reports an internal error
  // and ends instead of skipping it.
  engine_.last()->emit(empty);
  EXPECT_EQ(ws2.readType("error"), R"({"code":"internal","type":"error"})");
  EXPECT_TRUE(ws2.waitClosed());
  EXPECT_EQ(endReason(h, s2), "disconnected");
}

// Progress messages go out every 50 ms while the client is silent for 2 s. They do not put off the
// idle deadline, which counts only what the client sends.
TEST_F(Relay, ProgressAndIdleDeadline) {
  auto o = options();
  o.timeouts.progressInterval = 50ms;
  o.timeouts.idleRead = 2s;
  ApiHarness h(o);
  WsClient ws(h.port(), "/v1/translate", h.accessToken("p@example.com"));
  const std::string session = start(ws);
  ws.sendBinary(std::string(640, '\1'));
  // Starts below zero so that a first report of 0 passes. Values may repeat but not fall, and end
  // at 20 ms for the 640 bytes sent.
  std::int64_t last = -1;
  for (int i = 0; i < 3; ++i) {
    auto p = ws.readType("relay_progress");
    ASSERT_TRUE(p);
    const std::int64_t v = std::stoll(jsonField(*p, "forwarded_audio_ms"));
    EXPECT_GE(v, last);
    last = v;
  }
  EXPECT_EQ(last, 20);
  EXPECT_TRUE(ws.waitClosed(30s));
  EXPECT_EQ(endReason(h, session), "disconnected");
}

// Checks the limits per user and per service, then that dropped connections give their slots back.
// With two slots, relays that leaked theirs would block the loop by its third round.
TEST_F(Relay, ServiceLimitsAndSlotsAreFreedOnEveryWayOut) {
  ApiHarness h(options());
  std::vector<std::string> tokens;
  for (int i = 0; i < 3; ++i) {
    tokens.push_back(h.accessToken("slot" + std::to_string(i) + "@example.com"));
  }
  // A second relay of the same user, then a third user beyond max_sessions=2.
  WsClient a(h.port(), "/v1/translate", tokens[0]);
  start(a);
  {
    WsClient dup(h.port(), "/v1/translate", tokens[0]);
    dup.sendText(kStart);
    EXPECT_EQ(dup.read(), R"({"code":"session_active","type":"error"})");
  }
  WsClient b(h.port(), "/v1/translate", tokens[1]);
  start(b);
  {
    WsClient c(h.port(), "/v1/translate", tokens[2]);
    c.sendText(kStart);
    EXPECT_EQ(c.read(), R"({"code":"service_busy","type":"error"})");
  }
  a.closeAbruptly();
  b.closeAbruptly();

  // A hundred clients dropped mid-stream leave no slot taken: each new relay
  // only waits for the previous one to finish its teardown.
  for (int i = 0; i < 100; ++i) {
    // The slot of the relay dropped before is freed a moment after the drop.
    std::unique_ptr<WsClient> ws;
    // A refused attempt is thrown away and a new connection is made, since a relay that answered
    // with an error cannot be started again. On success ws keeps the running relay for the lines
    // after the wait.
    ASSERT_TRUE(waitUntil([&] {
      ws = std::make_unique<WsClient>(h.port(), "/v1/translate", tokens[i % 3]);
      ws->sendText(kStart);
      auto r = ws->read();
      if (r && jsonField(*r, "type") == "ready") {
        return true;
      }
      ws.reset();
      return false;
    })) << i;
    ws->sendBinary(std::string(640, '\1'));
    ws->closeAbruptly();
  }
  // The result of the wait is ignored on purpose of the check below, which reads the count again
  // and shows how many sessions are still open.
  waitUntil([&] {
    return store::StoreTestPeer::queryRow(h.store(), Ctx::background(), "SELECT COUNT(*) FROM translation_sessions WHERE ended_at IS NULL")->int64(0) == 0;
  });
  EXPECT_EQ(store::StoreTestPeer::queryRow(h.store(), Ctx::background(), "SELECT COUNT(*) FROM translation_sessions WHERE ended_at IS NULL")->int64(0), 0);
  WsClient fresh(h.port(), "/v1/translate", tokens[2]);
  start(fresh);

  // Local mode reserves nothing, so pausing does not stop an open relay...
  ASSERT_TRUE(store::StoreTestPeer::exec(h.store(), Ctx::background(), "UPDATE service_safety SET paused=1").ok());
  fresh.sendBinary(std::string(640, '\1'));
  EXPECT_TRUE(fresh.readType("caption"));
  // ...but a disabled account is charged nothing more.
  ASSERT_TRUE(store::StoreTestPeer::exec(h.store(), Ctx::background(), "UPDATE users SET disabled=1").ok());
  fresh.sendBinary(std::string(640, '\1'));
  EXPECT_EQ(fresh.readType("quota_exhausted"), R"({"remaining_ms":0,"type":"quota_exhausted"})");
}

// In pilot mode each packet also reserves time from the service's own budget, so pausing takes
// effect on an open relay, unlike in local mode. The address must be invited, and it signs in with
// the code taken from the test mailer.
TEST_F(Relay, PilotModeReservesServiceAudioPerPacket) {
  auto o = options();
  o.pilot = true;
  o.invited = {"pilot@example.com"};
  ApiHarness h(o);
  ASSERT_EQ(postJson(h.port(), "/v1/auth/request-code", R"({"email":"pilot@example.com"})").status, 200);
  auto tokens = postJson(h.port(), "/v1/auth/verify-code",
                         R"({"email":"pilot@example.com","code":")" + h.mailer().sent().at(0).second + "\"}");
  const std::string token = jsonField(tokens.body, "access_token");
  WsClient ws(h.port(), "/v1/translate", token);
  const std::string session = start(ws);
  ws.sendBinary(std::string(3200, '\1'));
  // The caption shows that the first packet went through before the reservation is read: 3200
  // bytes, hence 100 ms.
  ASSERT_TRUE(ws.readType("caption"));
  EXPECT_EQ(store::StoreTestPeer::queryRow(h.store(), Ctx::background(), "SELECT SUM(reserved_ms) FROM service_audio_days")->int64(0), 100);
  ASSERT_TRUE(store::StoreTestPeer::exec(h.store(), Ctx::background(), "UPDATE service_safety SET paused=1").ok());
  ws.sendBinary(std::string(3200, '\1'));
  EXPECT_EQ(ws.readType("error"), R"({"code":"service_paused","type":"error"})");
  EXPECT_TRUE(ws.waitClosed());
  EXPECT_EQ(endReason(h, session), "service_paused");
  // Still 100: the packet refused by the pause is not charged.
  EXPECT_EQ(store::StoreTestPeer::queryRow(h.store(), Ctx::background(), "SELECT used_ms FROM entitlements")->int64(0), 100);

  // A used-up pilot budget refuses before any session exists.
  ASSERT_TRUE(store::StoreTestPeer::exec(h.store(), Ctx::background(), "UPDATE service_safety SET paused=0").ok());
  // Marks the whole budget as reserved without sending audio. The pause is lifted first, so that
  // the refusal can come only from the budget.
  ASSERT_TRUE(store::StoreTestPeer::exec(h.store(), Ctx::background(), "UPDATE pilot_audio_budget SET reserved_ms=limit_ms").ok());
  WsClient late(h.port(), "/v1/translate", token);
  late.sendText(kStart);
  EXPECT_EQ(late.read(), R"({"code":"service_limit_reached","type":"error"})");
}

// An end that could not be written is tried again until the store takes
// it, so the user's slot frees up once the database is back.
TEST_F(Relay, EndThatFailsIsRetriedUntilStored) {
  // Owned by the test because the harness gets only a reference. Being declared before the
  // harness, it is destroyed after it, when no retry can reach it any more.
  std::unique_ptr<FlakyEnds> flaky;
  auto o = options(false);
  o.timeouts.endRetryFirst = 10ms;
  o.timeouts.endRetryMax = 50ms;
  o.repository = [&](store::Store& s) -> store::Repository& {
    flaky = std::make_unique<FlakyEnds>(s);
    flaky->failEnds = 3;
    return *flaky;
  };
  ApiHarness h(o);
  const std::string token = h.accessToken("retry@example.com");
  std::string session;
  {
    WsClient ws(h.port(), "/v1/translate", token);
    session = start(ws);
    ws.sendText(R"({"type":"stop"})");
    ASSERT_TRUE(ws.readType("stopped"));
    EXPECT_TRUE(ws.waitClosed(30s));
  }
  EXPECT_EQ(endReason(h, session), "stopped");
  // Three failed writes and the one that succeeded. The retry delays are set to 10 ms at first and
  // 50 ms at most to keep the wait short.
  EXPECT_EQ(flaky->endCalls.load(), 4);
  WsClient again(h.port(), "/v1/translate", token);
  start(again);
}

}  // namespace
}  // namespace velmora::test
