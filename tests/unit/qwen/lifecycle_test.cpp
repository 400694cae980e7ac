/*
 * Follows a started stream to its end: audio going out, events coming in, and the ways a session
 * finishes, whether by close(), by the provider, by a write deadline or by giving up. The
 * fixture's helpers run sendAudio and queue reads on the relay thread, while close() is called
 * straight from the test's threads. Afterwards the tests look at what the provider recorded,
 * waiting first because its side may lag behind the client. Across these endings, at most one
 * session.finish may be sent and the event queue must close.
 */
#include "engine/qwen/stream.hpp"
#include "support/wait.hpp"
#include "unit/qwen/qwen_harness.hpp"

namespace velmora::engine::qwen::testing {
namespace {

namespace json = boost::json;
namespace fake = test::fake;
using test::FakeConnection;
using test::FakeFrame;
using test::FakeScript;

// Looks at the newest connection. The empty check comes first because back() on an empty vector is
// undefined.
bool lastEnded(const std::vector<FakeConnection>& cs) { return !cs.empty() && cs.back().ended; }

TEST_F(QwenTest, AudioTravelsAsBase64AndClosingEndsTheSessionOnce) {
  FakeScript script;
  // What the provider still had when asked to finish reaches the reader.
  script.afterFinish = {FakeFrame::json(fake::event(
      "response.text.done", {{"response_id", "R"}, {"item_id", "i"}, {"text", "last words"}}))};
  auto stream = open(script);
  // Lengths around the base64 padding, and the largest packet the relay sends.
  std::string pcm;
  std::size_t total = 0;
  // One byte needs two padding characters, two bytes need one and three need none; 320 leaves a
  // remainder of 2 and 64000 a remainder of 1.
  for (std::size_t n : {1U, 2U, 3U, 320U, 64000U}) {
    pcm.assign(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      // The content depends on position and length, so packets differ: length 3 gives 3, 10, 17.
      // The cast wraps larger values.
      pcm[i] = static_cast<char>(i * 7 + n);
    }
    ASSERT_FALSE(send(*stream, pcm));
    total += n;
  }
  // The sizes add up to 64326 bytes. A successful send does not yet mean the provider has decoded
  // the packet, hence the wait.
  ASSERT_TRUE(provider_.waitUntil(
      [total](const auto& cs) { return cs.back().audioBytes == total; }, kWait));
  EXPECT_FALSE(provider_.connections().back().badAudio);

  stream->close();
  // The second call must have no effect: finishes is expected to be 1 below.
  stream->close();
  EXPECT_TRUE(send(*stream, pcm).is(ErrSessionClosed));
  Drained d = drain(*stream);
  EXPECT_TRUE(d.ended);
  ASSERT_EQ(d.events.size(), 1U);
  EXPECT_EQ(d.events[0].text, "last words");
  // Closing once more after the end must be harmless too.
  stream->close();
  ASSERT_TRUE(provider_.waitUntil(lastEnded, kWait));
  auto c = provider_.connections().back();
  EXPECT_EQ(c.finishes, 1);
  EXPECT_EQ(c.appends, 5);
  EXPECT_FALSE(c.closeFrameReceived);
  EXPECT_FALSE(c.binaryReceived);
  // No finished session is "unexpected" once closing.
  EXPECT_FALSE(log_.anyStartingWith("qwen"));
}

TEST_F(QwenTest, AfterTheProviderEndedAudioIsRefusedAndCloseSendsNothing) {
  FakeScript script;
  // Holds the ending back until the packet below has arrived, so that send cannot fail because the
  // session is already over.
  script.afterConfirm = {FakeFrame::waitAudio(320),
                         FakeFrame::json(fake::event("session.finished", {}))};
  auto stream = open(script);
  ASSERT_FALSE(send(*stream, std::string(320, '\1')));
  Drained d = drain(*stream);
  EXPECT_TRUE(d.ended);
  ASSERT_EQ(d.events.size(), 1U);
  // An ending that close() did not ask for reaches the reader as an error event before the queue
  // closes.
  EXPECT_EQ(d.events[0].code, "translator_unavailable");
  EXPECT_TRUE(send(*stream, std::string(320, '\1')).is(ErrSessionClosed));
  stream->close();
  ASSERT_TRUE(provider_.waitUntil(lastEnded, kWait));
  EXPECT_EQ(provider_.connections().back().finishes, 0);
  EXPECT_EQ(provider_.connections().back().appends, 1);
}

// A provider that stops reading: the write that cannot finish within its
// deadline fails, and the connection goes with it.
TEST_F(QwenTest, AnAudioWriteThatCannotFinishInTimeFailsAndEndsTheStream) {
  FakeScript script;
  // The first packet is 3200 bytes, so the provider stops reading right after it and later packets
  // pile up in the socket buffers.
  script.stopReadingAfterAudio = 3200;
  provider_.setScript(script);
  Timeouts t = shortTimeouts();
  t.send = 300ms;
  factory_ = makeFactory(provider_, t);
  auto started = start(*factory_, config());
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto stream = started.value();
  Error e;
  int sent = 0;
  // The loopback connection's buffers hold a few megabytes at most.
  while (!e && sent < 20000) {
    // The limit of 20000 packets is 64 MB, far more than those buffers hold, so the loop ends
    // through the deadline and not by running out.
    e = send(*stream, std::string(3200, '\1'));
    ++sent;
  }
  EXPECT_TRUE(e.is(ErrDeadlineExceeded)) << sent << " sent, then: " << e.text();
  // The deadline belonged to one write, but the stream does not recover: the next send fails as
  // well.
  EXPECT_TRUE(send(*stream, std::string(3200, '\1')));
  Drained d = drain(*stream);
  EXPECT_TRUE(d.ended);
  stream->close();
}

TEST_F(QwenTest, CloseGivesUpOnAProviderThatNeverEndsTheSession) {
  FakeScript script;
  // The provider receives session.finish but never answers with session.finished, so only the
  // engine's own limit can end the wait.
  script.finishSession = false;
  auto stream = open(script);
  const auto t0 = std::chrono::steady_clock::now();
  stream->close();
  Drained d = drain(*stream);
  EXPECT_TRUE(d.ended);
  EXPECT_TRUE(d.events.empty());
  // closeWait is 500 ms in this fixture. Ending sooner would cut off a provider that is still
  // finishing.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, shortTimeouts().closeWait);
  ASSERT_TRUE(provider_.waitUntil(lastEnded, kWait));
  EXPECT_EQ(provider_.connections().back().finishes, 1);
  EXPECT_FALSE(provider_.connections().back().closeFrameReceived);
  EXPECT_FALSE(log_.anyStartingWith("qwen"));
}

TEST_F(QwenTest, ASlowReaderHoldsUpTheProviderUntilCloseAborts) {
  FakeScript script;
  // There must be more events than the queue can hold, or it would never be full. The numbered ids
  // let the end of the test check their order.
  for (int i = 0; i < 200; ++i) {
    script.afterConfirm.push_back(
        FakeFrame::json(fake::event("response.text.text", {{"response_id", "R" + std::to_string(i)},
                                                           {"text", "caption"},
                                                           {"stash", ""}})));
  }
  auto stream = open(script);
  auto queue = stream->events();
  // The queue fills and stays full: the receive task waits instead of dropping.
  test::waitUntil([&] { return queue->size() >= Stream::kQueueCapacity; }, kWait);
  ASSERT_EQ(queue->size(), Stream::kQueueCapacity);
  // Audio still goes out while events wait for the reader.
  ASSERT_FALSE(send(*stream, std::string(320, '\0')));

  // Still nobody reads: the provider's "session.finished" stays unread behind
  // the full queue, so only giving up after the wait ends the connection.
  const auto t0 = std::chrono::steady_clock::now();
  stream->close();
  ASSERT_TRUE(provider_.waitUntil(lastEnded, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, shortTimeouts().closeWait);
  Drained d = drain(*stream);
  EXPECT_TRUE(d.ended);
  // What the reader had not taken yet is still there; the event that was
  // waiting for room is dropped.
  ASSERT_EQ(d.events.size(), Stream::kQueueCapacity);
  // Ids running from R0 without a gap show that the oldest events were kept.
  for (std::size_t i = 0; i < d.events.size(); ++i) {
    EXPECT_EQ(d.events[i].sentenceId, "R" + std::to_string(i));
  }
  EXPECT_EQ(provider_.connections().back().finishes, 1);
  EXPECT_FALSE(log_.anyStartingWith("qwen"));
}

// Sends up to 200 packets on one thread while two others close the stream. The outcome depends on
// timing, so the test checks what must hold in every order: sends fail only with ErrSessionClosed,
// and a single session.finish comes last.
TEST_F(QwenTest, ClosingFromAnotherThreadWhileAudioIsSentIsSafe) {
  auto stream = open(FakeScript{});
  std::atomic<bool> refused{false};
  std::thread audio([&] {
    for (int i = 0; i < 200 && !refused; ++i) {
      Error e = send(*stream, std::string(640, '\2'));
      if (e) {
        EXPECT_TRUE(e.is(ErrSessionClosed)) << e.text();
        refused = true;
      }
    }
  });
  // Gives the audio thread time to get going, so that closing is likely to fall between sends.
  std::this_thread::sleep_for(20ms);
  std::thread closer1([&] { stream->close(); });
  std::thread closer2([&] { stream->close(); });
  closer1.join();
  closer2.join();
  audio.join();
  EXPECT_TRUE(drain(*stream).ended);
  ASSERT_TRUE(provider_.waitUntil(lastEnded, kWait));
  auto c = provider_.connections().back();
  EXPECT_EQ(c.finishes, 1);
  // session.finish is the last message: no audio after it.
  EXPECT_EQ(c.messages.back(), R"({"type":"session.finish"})");
}

TEST_F(QwenTest, OnlyStreamsWithDiagnosticsOnReportProgress) {
  provider_.setScript(FakeScript{});
  Timeouts t = shortTimeouts();
  t.progressInterval = 50ms;
  // Same provider, limits and log as the other factory; apart from the model, only the diagnostics
  // switch differs between the two streams.
  auto quietFactory = makeFactory(provider_, t);
  FactoryOptions loudOptions = factoryOptions(provider_, t);
  loudOptions.diagnostics = true;
  factory_ = makeFactory(std::move(loudOptions));

  auto quiet = start(*quietFactory, config());
  ASSERT_TRUE(quiet.ok());
  auto loud = start(*factory_, config("advanced"));
  ASSERT_TRUE(loud.ok());

  const auto end = std::chrono::steady_clock::now() + kWait;
  // Progress lines are written while audio is handled, so both streams are fed until the first
  // line appears or kWait has passed.
  while (!log_.anyStartingWith("calvaret_progress") && std::chrono::steady_clock::now() < end) {
    ASSERT_FALSE(send(*quiet.value(), std::string(320, '\0')));
    ASSERT_FALSE(send(*loud.value(), std::string(320, '\0')));
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> progress;
  for (const auto& l : log_.lines()) {
    if (l.rfind("calvaret_progress", 0) == 0) {
      progress.push_back(l);
    }
  }
  ASSERT_FALSE(progress.empty());
  for (const auto& l : progress) {
    // The quiet stream is "standard", so a line from it would fail here.
    EXPECT_NE(l.find(" model=advanced "), std::string::npos) << l;
    // The handshake's events are not counted: with nothing received since, the last event is still
    // "none".
    EXPECT_NE(l.find(" last_event=none "), std::string::npos) << l;
    // The audio sent is pure silence, so both signal figures are exactly zero.
    EXPECT_NE(l.find(" rms=0.000000 peak=0.000000"), std::string::npos) << l;
  }
  quiet.value()->close();
  loud.value()->close();
  drain(*quiet.value());
  drain(*loud.value());
}

}  // namespace
}  // namespace velmora::engine::qwen::testing
