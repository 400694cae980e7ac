/*
 * Runs the service inside the test process with its Qwen translator connected to a scripted fake
 * provider, and checks both what a WebSocket client receives and what the database holds
 * afterwards. The parameterised test takes one session to a normal stop and a second into a
 * dropped provider connection, stops the service, then reopens the same database. The session ids
 * from the ready messages tie the stored rows to the two sessions. A separate test covers a
 * start-up that the engine's settings prevent.
 */
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/prices.hpp"
#include "store/store.hpp"
#include "support/fake_provider.hpp"
#include "support/http_client.hpp"
#include "support/pg_server.hpp"
#include "support/store_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

const std::string kStart =
    R"({"type":"start","source_language":"auto","target_language":"en","model":"standard"})";

// The service with the Qwen engine pointed at a fake provider on loopback,
// run as the process runs it (configuration, App, relay, engine, store).
class QwenService : public ::testing::TestWithParam<bool> {
 protected:
  // The test parameter picks the backend: true for PostgreSQL, false for a SQLite file. Call it
  // once per test and keep the result, since reopen needs the same DSN or path that the service
  // used.
  app::Config config() {
    app::Config c;
    c.listen = "127.0.0.1:0";
    if (GetParam()) {
      c.postgresDsn = PgServer::instance().createDatabase();
    } else {
      c.databasePath = dir_.file("backend.sqlite");
    }
    c.translator = "qwen";
    c.qwenApiKey = "test-key";
    c.qwenWorkspaceId = "ws-test";
    c.qwenTestEndpoint = provider_.url();
    c.qwenTestCaPem = provider_.caPem();
    return c;
  }

  Result<std::unique_ptr<store::Store>> reopen(const app::Config& c) {
    if (!c.postgresDsn.empty()) {
      return store::Store::openPostgres(Ctx::withTimeout(10s), c.postgresDsn,
                                        app::providerPrices());
    }
    return store::Store::open(c.databasePath, app::providerPrices());
  }

  TempDir dir_;
  FakeProvider provider_;
};

TEST_P(QwenService, CaptionsUsageAndAProviderFailure) {
  FakeScript script;
  script.utteranceEvery = 1000ms;
  provider_.setScript(script);
  const app::Config c = config();
  // Declared outside the service's scope because the database checks need both ids after the
  // service is gone.
  std::string captioned;
  std::string failed;
  {
    app::App service(c);
    ASSERT_FALSE(service.start());
    const unsigned short port = service.clientPort();
    const std::string token = jsonField(signInLocal(port, "q@example.com").body, "access_token");
    ASSERT_FALSE(token.empty());

    // One second of audio: the provider translates one utterance and
    // reports its usage; the client gets the caption with its source text.
    {
      WsClient ws(port, "/v1/translate", token);
      ws.sendText(kStart);
      auto ready = ws.readType("ready", 30s);
      ASSERT_TRUE(ready);
      captioned = jsonField(*ready, "session_id");
      // These 32000 bytes count as 1000 ms, or 32 bytes per millisecond, which matches the
      // script's interval of one utterance per 1000 ms and the used_ms expected below.
      ws.sendBinary(std::string(32000, '\1'));
      std::optional<std::string> caption;
      // Skips captions that are not final. The loop also ends when no caption arrives in time,
      // which the assertion after it catches.
      while ((caption = ws.readType("caption", 30s)) &&
             jsonField(*caption, "is_final") != "true") {
      }
      ASSERT_TRUE(caption);
      EXPECT_EQ(jsonField(*caption, "text"), "caption 1") << *caption;
      EXPECT_EQ(jsonField(*caption, "source_text"), "今天天气真好") << *caption;
      EXPECT_EQ(jsonField(*caption, "session_id"), captioned);
      ws.sendText(R"({"type":"stop"})");
      auto stopped = ws.readType("stopped", 30s);
      ASSERT_TRUE(stopped);
      EXPECT_EQ(jsonField(*stopped, "used_ms"), "1000");
    }

    // The provider drops the connection: the translation ends as an engine
    // failure.
    script = FakeScript{};
    // The drop comes after the confirmation, so the client still gets its ready message and the
    // session has an id to look up later.
    script.afterConfirm = {FakeFrame::drop()};
    provider_.setScript(script);
    {
      WsClient ws(port, "/v1/translate", token);
      ws.sendText(kStart);
      auto ready = ws.readType("ready", 30s);
      ASSERT_TRUE(ready);
      failed = jsonField(*ready, "session_id");
      // The last connection belongs to this second session. Waiting for its end first means the
      // audio below is sent when the provider is already gone.
      ASSERT_TRUE(provider_.waitUntil(
          [](const std::vector<FakeConnection>& conns) { return conns.back().ended; }, 30s));
      std::optional<std::string> error;
      // Each round sends another 320 bytes, 10 ms of audio, and gives the error 200 ms to arrive,
      // so the test does not depend on which packet meets the failure.
      ASSERT_TRUE(waitUntil([&] {
        ws.sendBinary(std::string(320, '\1'));
        error = ws.readType("error", 200ms);
        return error.has_value();
      }));
      EXPECT_EQ(jsonField(*error, "code"), "translator_unavailable") << *error;
    }
    service.stop(std::chrono::steady_clock::now() + 5s);
  }

  auto store = reopen(c);
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto& s = *store.value();
  const Ctx ctx = Ctx::withTimeout(10s);
  // An aggregate query gives one row even when nothing matches, so missing usage shows up as a
  // count of 0 and not as a failed query.
  auto usage = store::StoreTestPeer::queryRow(
      s, ctx, "SELECT COUNT(*),MIN(model) FROM provider_usage_ledger WHERE session_id=?",
      {captioned});
  ASSERT_TRUE(usage.ok()) << usage.error().text();
  EXPECT_EQ(usage->int64(0), 1);
  EXPECT_EQ(usage->text(1), "qwen3.5-livetranslate-flash-realtime");
  for (const auto& [session, reason] :
       {std::pair{captioned, "stopped"}, std::pair{failed, "translator_error"}}) {
    auto row = store::StoreTestPeer::queryRow(
        s, ctx, "SELECT end_reason FROM translation_sessions WHERE id=?", {session});
    ASSERT_TRUE(row.ok());
    // A session without an end reason reads as "(open)", so a mismatch prints clearly.
    EXPECT_EQ(row->isNull(0) ? "(open)" : row->text(0), reason);
  }
  EXPECT_FALSE(s.close());
}

// The engine's settings come from the configuration: a threshold the engine
// refuses stops start-up with the operator's line.
TEST(QwenServiceStart, RefusesAnInvalidVadThreshold) {
  TempDir dir;
  app::Config c;
  c.listen = "127.0.0.1:0";
  c.databasePath = dir.file("backend.sqlite");
  c.translator = "qwen";
  c.qwenApiKey = "test-key";
  c.qwenWorkspaceId = "ws-test";
  // The threshold is kept as text, and the refusal is expected from start(), not from the
  // constructor.
  c.qwenVadThreshold = "1.5";
  app::App service(c);
  Error e = service.start();
  EXPECT_EQ(e.text(), "千问服务端配置无效：invalid standard VAD threshold");
}

// Names the runs by backend: false becomes "sqlite" and true "postgres".
INSTANTIATE_TEST_SUITE_P(Backends, QwenService, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "postgres" : "sqlite"; });

}  // namespace
}  // namespace velmora::test
