/*
 * Feeds StreamProgress hand-made times and checks the log lines it writes, so fifteen-second
 * intervals pass without waiting. event() updates the counters and the last event, while audio()
 * measures the signal and is the call that writes a line once one is due. Lines are compared in
 * full or by field, so their format is fixed here.
 */
#include "engine/qwen/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::engine::qwen {
namespace {

using namespace std::chrono_literals;
using Clock = StreamProgress::Clock;

// The function returned by fn() points back to this object, which must therefore stay in place
// while a StreamProgress may log.
struct Lines {
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

std::string silence(std::size_t bytes) { return std::string(bytes, '\0'); }

TEST(QwenProgress, NumbersOnlyStreamsWithDiagnosticsOn) {
  Lines log;
  const auto t0 = Clock::now();
  auto first = newStreamProgress("standard", true, t0, log.fn());
  EXPECT_EQ(newStreamProgress("standard", false, t0, log.fn()), nullptr);
  EXPECT_EQ(newStreamProgress("standard", false, t0, log.fn()), nullptr);
  auto second = newStreamProgress("advanced", true, t0, log.fn());
  ASSERT_TRUE(first && second);
  // The two calls with diagnostics off returned null and used up no number. Only the difference is
  // checked, not the absolute ids.
  EXPECT_EQ(second->id(), first->id() + 1);
}

TEST(QwenProgress, ReportsEveryFifteenSecondsWithoutResults) {
  Lines log;
  const auto t0 = Clock::now();
  StreamProgress p(7, "standard", t0, log.fn());
  // 31 + 33 = 64 bytes, at 32 bytes per millisecond, gives audio_ms=2. Rounding each packet down
  // first would give 0 + 1 = 1, so bytes must be summed before dividing.
  p.audio(silence(31), t0 + 1s);
  p.audio(silence(33), t0 + 14999ms);
  EXPECT_TRUE(log.lines.empty());
  // An empty packet adds no audio but still triggers the line that is due.
  p.audio(silence(0), t0 + 15s);
  ASSERT_EQ(log.lines.size(), 1U);
  EXPECT_EQ(log.lines[0],
            "calvaret_progress stream=7 model=standard audio_ms=2 no_result_ms=15000 events=0 "
            "speech_starts=0 speech_stops=0 commits=0 asr_updates=0 target_updates=0 "
            "responses=0 last_event=none rms=0.000000 peak=0.000000");
  // The next line no sooner than fifteen seconds after this one.
  p.audio(silence(32), t0 + 29s);
  EXPECT_EQ(log.lines.size(), 1U);
  p.audio(silence(32), t0 + 30s);
  EXPECT_EQ(log.lines.size(), 2U);
}

TEST(QwenProgress, TranslatedTextResetsTheWait) {
  Lines log;
  const auto t0 = Clock::now();
  StreamProgress p(1, "advanced", t0, log.fn());
  // Text arrives every ten seconds, so at most nine pass without it when audio() looks. Without
  // the reset a line would appear at 15 s.
  for (int s = 1; s <= 60; ++s) {
    if (s % 10 == 0) {
      p.event("response.text.delta", t0 + std::chrono::seconds(s));
    }
    p.audio(silence(320), t0 + std::chrono::seconds(s));
  }
  EXPECT_TRUE(log.lines.empty());
}

TEST(QwenProgress, CountsEventsAndMeasuresTheSignal) {
  Lines log;
  const auto t0 = Clock::now();
  StreamProgress p(3, "standard", t0, log.fn());
  const char* types[] = {"input_audio_buffer.speech_started",
                         "input_audio_buffer.speech_stopped",
                         "input_audio_buffer.committed",
                         "conversation.item.input_audio_transcription.text",
                         "conversation.item.input_audio_transcription.delta",
                         "conversation.item.input_audio_transcription.completed",
                         "response.done",
                         "error",
                         "session.finished",
                         "",
                         "response.created"};
  for (const char* t : types) {
    // All at t0, and none is translated text, so no_result_ms still reads 15000.
    p.event(t, t0);
  }
  // -32768, 16384 and a trailing odd byte: three bytes are one sample.
  p.audio(std::string("\x00\x80", 2), t0 + 15s);
  ASSERT_EQ(log.lines.size(), 1U);
  // Bytes 00 80 are the little-endian sample -32768, which over 32768 gives 1.0. The three
  // transcription events make asr_updates=3, and response.created, the last one, is shown as
  // "other".
  EXPECT_EQ(log.lines[0],
            "calvaret_progress stream=3 model=standard audio_ms=0 no_result_ms=15000 events=11 "
            "speech_starts=1 speech_stops=1 commits=1 asr_updates=3 target_updates=0 "
            "responses=1 last_event=other rms=1.000000 peak=1.000000");
  // The signal figures start again after a line; the counters go on.
  p.audio(std::string("\x00\x40\x07", 3), t0 + 30s);
  ASSERT_EQ(log.lines.size(), 2U);
  // Five bytes so far are less than one millisecond.
  EXPECT_NE(log.lines[1].find("audio_ms=0 "), std::string::npos);
  EXPECT_NE(log.lines[1].find("events=11 "), std::string::npos);
  // Bytes 00 40 are 16384, or 0.5, and the odd third byte is ignored. Had the earlier sample been
  // kept, the peak would still be 1.0.
  EXPECT_NE(log.lines[1].find("rms=0.500000 peak=0.500000"), std::string::npos);
}

}  // namespace
}  // namespace velmora::engine::qwen
