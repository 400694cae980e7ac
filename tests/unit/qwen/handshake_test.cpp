/*
 * Runs start() against a fake provider and checks both directions of the opening exchange: the
 * upgrade request and session.update the engine sends, and its verdict on the provider's replies.
 * Most tests script the provider first, then start a stream through the fixture and inspect the
 * recorded connections. startAlone instead gives the engine a private I/O context, so leftover
 * work can be seen. The provider keeps its connections across starts, so tests with several starts
 * must pick out the right one by index.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "unit/qwen/qwen_harness.hpp"

namespace velmora::engine::qwen::testing {
namespace {

namespace json = boost::json;
using test::FakeFrame;
using test::FakeScript;

// One start against the fake, on an I/O context of its own that nothing else
// keeps busy: once start has returned, the context only runs out of work if
// the engine left no socket, task or timer behind.
struct LoneStart {
  Result<std::shared_ptr<TranslationStream>> result;
  bool nothingLeft = false;
};

// Runs one start on its own thread and then watches whether io.run() returns by itself. That
// happens only when the context has no work left, so a true nothingLeft means the start cleaned up
// after itself. Meant for starts that fail: a live stream would keep the context busy.
LoneStart startAlone(test::FakeProvider& provider, Timeouts timeouts, LogFn log,
                     std::string apiKey = "test-key", const StartConfig& cfg = config()) {
  // Declared first so that it is destroyed last, after the factory and the future that were used
  // with it.
  asio::io_context io;
  FactoryOptions o;
  o.timeouts = timeouts;
  o.extraCaPem = provider.caPem();
  o.endpoint = provider.url();
  o.log = std::move(log);
  auto factory = newFactory(apiKey, "ws-1", "cn-beijing", std::move(o));
  EXPECT_TRUE(factory.ok());
  auto fut = asio::co_spawn(
      io,
      [f = factory.value(), cfg]() -> asio::awaitable<std::optional<Result<std::shared_ptr<TranslationStream>>>> {
        // start() takes ctx and cfg by reference. ctx lives in this coroutine's frame and cfg in
        // the closure, which co_spawn keeps until the coroutine ends, so both outlast the call.
        const Ctx ctx = Ctx::background();
        co_return co_await f->start(ctx, cfg);
      },
      asio::use_future);
  // std::thread has no join with a timeout, so this promise reports the return of io.run() and
  // lets the wait below be limited.
  std::promise<void> ranOut;
  auto ranOutFut = ranOut.get_future();
  // The thread starts after co_spawn has queued the coroutine; with nothing queued, io.run() would
  // return at once and nothingLeft would mean nothing.
  std::thread runner([&] {
    io.run();
    ranOut.set_value();
  });
  LoneStart out;
  EXPECT_EQ(fut.wait_for(kWait), std::future_status::ready);
  out.result = std::move(*fut.get());
  // Well below the 12-second opening deadline, which a forgotten timer would wait out.
  out.nothingLeft = ranOutFut.wait_for(8s) == std::future_status::ready;
  if (!out.nothingLeft) {
    // Without this, leftover work would keep io.run() going and the join below would hang instead
    // of letting the test fail.
    io.stop();
  }
  runner.join();
  return out;
}

TEST_F(QwenTest, StartSpeaksTheOpeningHandshakeOfBothTiers) {
  struct Case {
    StartConfig cfg;
    const char* model;
    const char* update;
  } cases[] = {
      {config("standard", "auto", "ja"), "qwen3.5-livetranslate-flash-realtime",
       R"({"type":"session.update","session":{"modalities":["text"],"sample_rate":16000,
         "input_audio_format":"pcm","input_audio_transcription":{"model":"qwen3-asr-flash-realtime"},
         "translation":{"language":"ja"}}})"},
      {config("standard", "en", "zh"), "qwen3.5-livetranslate-flash-realtime",
       R"({"type":"session.update","session":{"modalities":["text"],"sample_rate":16000,
         "input_audio_format":"pcm","input_audio_transcription":{"model":"qwen3-asr-flash-realtime",
         "language":"en"},"translation":{"language":"zh"}}})"},
      {config("advanced", "auto", "fr"), "qwen3.8-livetranslate-flash-realtime",
       R"({"type":"session.update","session":{"output_modalities":["text"],
         "audio":{"input":{"turn_detection":{"type":"speaker_detection"}}},
         "translation":{"language":"fr"}}})"},
  };
  provider_.setScript(FakeScript{});
  factory_ = makeFactory(provider_);
  // All starts use one factory and one provider, so start number i must bring the connection count
  // to i + 1: no start may open a second connection or reuse an old one.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].cfg.model + "/" + cases[i].cfg.sourceLanguage);
    auto s = start(*factory_, cases[i].cfg);
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto conns = provider_.connections();
    ASSERT_EQ(conns.size(), i + 1);
    const auto& c = conns.back();
    // The tier name picks the model in the URL: "standard" and "advanced" lead to different ones.
    EXPECT_EQ(c.target, std::string("/api-ws/v1/realtime?model=") + cases[i].model);
    EXPECT_EQ(c.header("Authorization"), "Bearer test-key");
    EXPECT_FALSE(c.header("User-Agent"));
    EXPECT_FALSE(c.header("Sec-WebSocket-Protocol"));
    auto updates = c.messagesOfType("session.update");
    ASSERT_EQ(updates.size(), 1U);
    // Serializing both sides removes the line breaks and indentation of the raw literals. Member
    // order stays, so the engine must write the fields in exactly the order shown in the table.
    EXPECT_EQ(json::serialize(updates[0]), json::serialize(json::parse(cases[i].update)));
    s.value()->close();
    EXPECT_TRUE(drain(*s.value()).ended);
  }
}

TEST_F(QwenTest, StartJudgesWhatTheProviderSaysDuringTheHandshake) {
  // Each row gives what the provider does, the expected error, and how many session.update
  // messages it must have received by the end.
  struct Case {
    const char* name;
    FakeScript script;
    const char* error;  // nullptr: started
    int updates;
  };
  // Builds a script whose confirmation is changed by f just before it is sent, so a row can alter
  // one field and leave the others as the engine asked.
  auto echoEdit = [](std::function<void(json::object&)> f) {
    FakeScript s;
    s.editEcho = std::move(f);
    return s;
  };
  FakeScript twoCreated;
  // Each session.created is answered with a session.update, hence the two updates expected in the
  // table.
  twoCreated.sessionCreated = 2;
  FakeScript noise;
  // A binary frame, a type that is no string, an unknown event and a name that merely begins like
  // the confirmation: all must be skipped without ending the handshake.
  noise.greeting = {FakeFrame::binary("\x01\x02"), FakeFrame::text(R"({"type":7})"),
                    FakeFrame::json(test::fake::event("session.heartbeat", {})),
                    FakeFrame::text(R"({"type":"session.updated_later"})")};
  FakeScript rejected;
  rejected.reply = FakeScript::Reply::error;
  FakeScript garbage;
  // Cut off before the closing brace, so it does not parse; notObject below parses but is an
  // array. Both must give the same kind of error.
  garbage.greeting = {FakeFrame::text("{\"type\":\"session.created\"")};
  FakeScript notObject;
  notObject.greeting = {FakeFrame::text("[1,2]")};
  // A confirmation without any session.update before it counts the same.
  FakeScript unasked;
  unasked.sessionCreated = 0;
  unasked.reply = FakeScript::Reply::never;
  unasked.greeting = {FakeFrame::text(R"({"type":"session.updated","session":{
      "modalities":["text"],"sample_rate":16000.0,"translation":{"language":"en"}}})")};

  Case cases[] = {
      {"two sessions created", twoCreated, nullptr, 2},
      {"noise before the confirmation", noise, nullptr, 1},
      {"unasked confirmation", unasked, nullptr, 0},
      {"fractional sample rate",
       echoEdit([](json::object& s) { s["sample_rate"] = 16000.7; }), nullptr, 1},
      {"audio output", echoEdit([](json::object& s) { s["modalities"] = json::array{"text", "audio"}; }),
       "Qwen did not confirm text-only 16 kHz translation", 1},
      {"other language", echoEdit([](json::object& s) { s["translation"] = json::object{{"language", "de"}}; }),
       "Qwen did not confirm text-only 16 kHz translation", 1},
      {"rejected", rejected, "Qwen rejected session configuration", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.setScript(c.script);
    factory_ = makeFactory(provider_);
    // The provider still holds the connections of earlier rows, so this count is the index of the
    // one about to be opened.
    const std::size_t before = provider_.connections().size();
    auto s = start(*factory_, config());
    // The provider may take in the last update after the client has gone on.
    provider_.waitUntil(
        [&](const std::vector<test::FakeConnection>& conns) {
          return conns.size() > before && conns[before].updates >= c.updates;
        },
        std::chrono::seconds(30));
    auto conn = provider_.connections().at(before);
    EXPECT_EQ(conn.updates, c.updates);
    if (c.error == nullptr) {
      ASSERT_TRUE(s.ok()) << s.error().text();
      s.value()->close();
      EXPECT_TRUE(drain(*s.value()).ended);
      continue;
    }
    // The remaining rows are refusals.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
    // The connection is closed at once, without a closing handshake.
    EXPECT_TRUE(provider_.waitUntil([before](const auto& cs) { return cs.at(before).ended; }, kWait));
    EXPECT_FALSE(provider_.connections().at(before).closeFrameReceived);
  }

  for (auto* script : {&garbage, &notObject}) {
    provider_.setScript(*script);
    // Reuses the factory left by the last row above; only the provider's script changes.
    auto s = start(*factory_, config());
    ASSERT_FALSE(s.ok());
    // Compares the beginning only, as the text may go on with details of the parse error.
    EXPECT_EQ(s.error().text().rfind("invalid JSON from Qwen", 0), 0U) << s.error().text();
  }
}

TEST_F(QwenTest, VadThresholdIsSentAndItsConfirmationLogged) {
  provider_.setScript(FakeScript{});
  FactoryOptions o = factoryOptions(provider_);
  // The spaces are trimmed by the factory, and the update below carries the number 0.5, not a
  // string.
  o.standardVadThreshold = " 0.5 ";
  factory_ = makeFactory(std::move(o));
  auto s = start(*factory_, config());
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto update = provider_.connections().back().messagesOfType("session.update").at(0);
  EXPECT_EQ(update.at("session").at("turn_detection").at("threshold").to_number<double>(), 0.5);
  // The log line shows three decimals, so 0.5 appears as 0.500.
  EXPECT_TRUE(log_.has("calvaret_vad_confirmed model=standard threshold=0.500"));
  s.value()->close();
  drain(*s.value());

  // The provider keeping its own threshold refuses the session.
  FakeScript other;
  // This would also print as 0.500, yet it must be refused: the confirmed threshold is compared
  // more finely than it is logged.
  other.editEcho = [](json::object& s) { s["turn_detection"].as_object()["threshold"] = 0.50000001; };
  provider_.setScript(other);
  auto refused = start(*factory_, config());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Qwen did not confirm text-only 16 kHz translation");
}

// Covers failures at successive stages: TLS, the WebSocket upgrade, a missing confirmation and an
// explicit rejection. Each must return its own error and leave the context without work.
TEST_F(QwenTest, FailedStartsLeaveNothingOpen) {
  FakeScript silent;
  silent.reply = FakeScript::Reply::never;
  FakeScript rejected;
  rejected.reply = FakeScript::Reply::error;
  Timeouts quick = shortTimeouts();
  // Only the row that waits for the deadline uses this, which keeps the test short; the other rows
  // fail on their own before the default limits matter.
  quick.connect = 300ms;
  // Its certificate names a host other than the one in the URL the engine connects to, so
  // verification must fail.
  test::FakeProvider otherHost(test::FakeProvider::Options{{"api.example.net"}, "test-key"});

  struct Case {
    const char* name;
    test::FakeProvider* provider;
    FakeScript script;
    Timeouts timeouts;
    std::string apiKey;
    const char* error;
  } cases[] = {
      {"certificate for another host", &otherHost, FakeScript{}, Timeouts{}, "test-key",
       "Qwen connection failed: TLS handshake: certificate verify failed"},
      {"refused key", &provider_, FakeScript{}, Timeouts{}, "wrong-key",
       "Qwen connection failed: WebSocket upgrade declined: HTTP 401"},
      {"never confirmed", &provider_, silent, quick, "test-key",
       "Qwen session handshake: context deadline exceeded"},
      {"rejected", &provider_, rejected, Timeouts{},
       "test-key", "Qwen rejected session configuration"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.provider->setScript(c.script);
    const auto t0 = std::chrono::steady_clock::now();
    auto out = startAlone(*c.provider, c.timeouts, log_.fn(), c.apiKey);
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error().text().rfind(c.error, 0), 0U) << out.result.error().text();
    EXPECT_TRUE(out.nothingLeft);
    if (std::string(c.name) == "never confirmed") {
      // The start must have used its whole 300 ms; an earlier failure would have some other cause
      // than the deadline.
      EXPECT_GE(std::chrono::steady_clock::now() - t0, quick.connect);
    }
  }
  EXPECT_EQ(otherHost.connections().size(), 0U);  // refused before any request
  // The first row went to otherHost, so index 0 here is the refused key. The provider records the
  // request even though it answers 401.
  EXPECT_EQ(provider_.connections().at(0).header("Authorization"), "Bearer wrong-key");
}

TEST_F(QwenTest, StartFailsOnAnEndpointThatIsNoUrl) {
  asio::io_context io;
  FactoryOptions o;
  // The space makes the host invalid. newFactory still succeeds, so a bad endpoint shows up only
  // when a stream is started.
  o.endpoint = "wss://exa mple/";
  auto f = newFactory("k", "ws", "cn-beijing", std::move(o));
  ASSERT_TRUE(f.ok());
  // The coroutine refers to ctx and cfg, so they must live until io.run() has returned.
  const Ctx ctx = Ctx::background();
  const StartConfig cfg = config();
  auto fut = asio::co_spawn(io, f.value()->start(ctx, cfg), asio::use_future);
  io.run();
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  // Connection failures start with "Qwen connection failed"; a URL that cannot be parsed must not
  // be reported as one.
  EXPECT_EQ(r.error().text().find("Qwen"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace velmora::engine::qwen::testing
