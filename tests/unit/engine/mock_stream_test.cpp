/*
 * Checks the mock translation stream, which turns the amount of audio sent into placeholder
 * captions on an event queue. Each helper runs one coroutine to completion through runCoro(), so a
 * send has fully taken effect before the queue size is read. Audio counts as 32 bytes per
 * millisecond, and a caption is due after 1000 ms.
 */
#include "engine/mock/mock_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/event_queue.hpp"
#include "unit/engine/run_coro.hpp"

namespace velmora::engine {
namespace {

namespace asio = boost::asio;
using testing::runCoro;

std::shared_ptr<TranslationStream> startMock() {
  MockStreamFactory factory;
  auto started = runCoro(factory.start(Ctx::background(), StartConfig{}));
  EXPECT_TRUE(started.ok());
  return started.value();
}

Error send(TranslationStream& stream, std::size_t bytes) {
  // Has to live until the coroutine ends, which holds because runCoro() returns only then.
  const std::string audio(bytes, '\0');
  return runCoro(stream.sendAudio(audio));
}

// Everything the queue still delivers, up to its end.
std::vector<SubtitleEvent> drain(EventQueue& q) {
  // The lambda is called in place and its closure lasts until runCoro() returns, so the captured
  // reference stays valid. The stream must be closed first, or the last pop() never ends.
  return runCoro([&q]() -> asio::awaitable<std::vector<SubtitleEvent>> {
    std::vector<SubtitleEvent> out;
    while (auto ev = co_await q.pop()) {
      out.push_back(std::move(*ev));
    }
    co_return out;
  }());
}

// Each packet is rounded down to whole milliseconds by itself. 31 bytes count as 0 ms, however
// many are sent, and 33 bytes as 1 ms, so the caption comes at packet 1000. Carrying the spare
// bytes over would bring it at packet 970, which captionsBeforeLast would catch.
TEST(MockStream, OneCaptionPerSecondOfWholeMilliseconds) {
  struct Case {
    const char* name;
    int packets;
    std::size_t bytes;
    std::size_t captionsBeforeLast;
    std::size_t captions;
  } cases[] = {
      {"100 x 10 ms", 100, 320, 0, 1},     {"200 x 10 ms", 200, 320, 1, 2},
      {"32 x 31 bytes", 32, 31, 0, 0},     {"one 2000 ms packet", 1, 64000, 0, 1},
      {"1000 x 33 bytes", 1000, 33, 0, 1},
  };
  for (const auto& c : cases) {
    auto stream = startMock();
    auto q = stream->events();
    for (int i = 0; i < c.packets; ++i) {
      if (i == c.packets - 1) {
        EXPECT_EQ(q->size(), c.captionsBeforeLast) << c.name;
      }
      ASSERT_TRUE(send(*stream, c.bytes).ok()) << c.name;
    }
    EXPECT_EQ(q->size(), c.captions) << c.name;
    stream->close();
  }
}

TEST(MockStream, NextCaptionCountsFromTheLastOne) {
  auto stream = startMock();
  auto q = stream->events();
  ASSERT_TRUE(send(*stream, 64000).ok());
  ASSERT_EQ(q->size(), 1U);
  // The first packet was 2000 ms and gave one caption, with the surplus 1000 ms discarded. So 999
  // ms more is not enough, and the next single millisecond completes the second.
  ASSERT_TRUE(send(*stream, 999 * 32).ok());
  EXPECT_EQ(q->size(), 1U);
  ASSERT_TRUE(send(*stream, 32).ok());
  EXPECT_EQ(q->size(), 2U);
  stream->close();
}

TEST(MockStream, CaptionsAreThePlaceholder) {
  auto stream = startMock();
  ASSERT_TRUE(send(*stream, 32000).ok());
  stream->close();
  auto events = drain(*stream->events());
  ASSERT_EQ(events.size(), 1U);
  const auto& ev = events[0];
  EXPECT_EQ(ev.type, "caption");
  EXPECT_EQ(ev.sentenceId, "mock-1");
  EXPECT_EQ(ev.text, "本地模拟字幕（非真实翻译）");
  EXPECT_FALSE(ev.isFinal);
  EXPECT_FALSE(ev.speakerId);
  EXPECT_FALSE(ev.providerUsage);
}

TEST(MockStream, FullQueueDropsCaptionsWithoutWaiting) {
  auto stream = startMock();
  // Nobody reads: a send that waited for room would never return here.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(send(*stream, 32000).ok());
  }
  EXPECT_EQ(stream->events()->size(), MockStream::kQueueCapacity);
  stream->close();
  // Draining frees room, yet no further caption appears: the ones that did not fit are gone, not
  // waiting.
  EXPECT_EQ(drain(*stream->events()).size(), MockStream::kQueueCapacity);
}

TEST(MockStream, CloseEndsTheStreamOnceAndKeepsQueuedCaptions) {
  auto stream = startMock();
  auto q = stream->events();
  ASSERT_TRUE(send(*stream, 32000).ok());
  ASSERT_TRUE(send(*stream, 32000).ok());
  stream->close();
  stream->close();
  // events() hands out the same queue after closing, so a reader that asks late still gets the
  // queued captions.
  EXPECT_EQ(stream->events(), q);
  EXPECT_TRUE(send(*stream, 32000).is(ErrSessionClosed));
  EXPECT_EQ(send(*stream, 32000).text(), "session_closed");
  EXPECT_EQ(drain(*q).size(), 2U);
  // The end stays the end.
  EXPECT_TRUE(drain(*q).empty());
}

TEST(MockStreamFactory, StartsIndependentStreams) {
  auto a = startMock();
  auto b = startMock();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->events(), b->events());
  a->close();
  // Closing one stream must not end the other, even though nothing was sent on either before.
  EXPECT_TRUE(send(*b, 32).ok());
  b->close();
}

}  // namespace
}  // namespace velmora::engine
