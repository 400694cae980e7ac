#include "client/caption_output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "client/console_writer.hpp"
#include "client/json_line.hpp"
#include "client/terminal_text.hpp"
#include "client/units.hpp"

namespace velmora::client {

namespace {

using Clock = std::chrono::steady_clock;

// The status line is redrawn at most this often while audio goes out.
constexpr auto kStatusInterval = std::chrono::milliseconds(200);
// Back to the start of the row, which is then cleared.
constexpr std::string_view kClearRow = "\r\033[K";

std::size_t terminalColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  return 80;
}

std::string captionLine(const Caption& c) {
  std::string line;
  if (c.speakerId) {
    line += "[speaker " + std::to_string(*c.speakerId) + "] ";
  }
  if (!c.sourceText.empty()) {
    line += printableText(c.sourceText) + " → ";
  }
  line += printableText(c.text);
  return line;
}

class TextOutput final : public CaptionOutput {
 public:
  TextOutput()
      : captionsOnTerminal_(::isatty(STDOUT_FILENO) == 1),
        statusLine_(::isatty(STDERR_FILENO) == 1),
        columns_(terminalColumns()) {}

  void message(const RelayMessage& m) override {
    if (m.type == "ready") {
      availableMs_ = intMember(m.body, "remaining_ms");
      note("Translating; " + minutesText(availableMs_) + " available. Ctrl-C stops.");
    } else if (m.type == "caption") {
      caption(captionOf(m.body));
    }
    // Progress, the end and errors are reported by the session's outcome.
  }

  void sent(std::int64_t sentMs) override {
    sentMs_ = sentMs;
    const auto now = Clock::now();
    if (now - lastDrawn_ >= kStatusInterval) {
      drawStatus();
    }
  }

  void totals(const Totals& t) override {
    close();
    console_.write(STDOUT_FILENO, "Used " + minutesText(t.usedMs) + " (" + secondsText(t.usedMs) +
                                      "); " + minutesText(t.remainingMs) + " remaining.\n");
  }

  void close() override {
    clearStatus();
    statusLine_ = false;
    // A sentence that never became final still belongs to the transcript.
    if (!liveId_.empty()) {
      std::string line = std::move(live_);
      liveId_.clear();
      live_.clear();
      printLine(line);
    }
  }

 private:
  void caption(const Caption& c) {
    const std::string line = captionLine(c);
    if (!captionsOnTerminal_) {
      // For files and pipes every caption is a line of its own, as it comes.
      printLine(line);
      return;
    }
    if (!liveId_.empty() && liveId_ != c.sentenceId) {
      std::string previous = std::move(live_);
      liveId_.clear();
      live_.clear();
      printLine(previous);
    }
    if (c.isFinal) {
      liveId_.clear();
      live_.clear();
      printLine(line);
      return;
    }
    liveId_ = c.sentenceId;
    live_ = line;
    drawStatus();
  }

  void note(const std::string& text) {
    clearStatus();
    console_.write(STDERR_FILENO, text + "\n");
    drawStatus();
  }

  void printLine(const std::string& line) {
    clearStatus();
    console_.write(STDOUT_FILENO, line + "\n");
    drawStatus();
  }

  void drawStatus() {
    if (!statusLine_) {
      return;
    }
    const std::int64_t left = std::max<std::int64_t>(0, availableMs_ - sentMs_);
    // Appended piece by piece: the same text as a chain of + made GCC 12 warn
    // of overlapping copies (-Wrestrict) at -O2.
    std::string line = "[";
    line += secondsText(sentMs_);
    line += " sent, ";
    line += minutesText(left);
    line += " left]";
    if (!live_.empty()) {
      line += ' ';
      line += live_;
    }
    // Kept within one row, so that the next redraw can clear it.
    std::string redraw(kClearRow);
    redraw += fitWidth(line, columns_ - 1);
    console_.write(STDERR_FILENO, std::move(redraw));
    statusShown_ = true;
    lastDrawn_ = Clock::now();
  }

  void clearStatus() {
    if (statusShown_) {
      console_.write(STDERR_FILENO, std::string(kClearRow));
      statusShown_ = false;
    }
  }

  ConsoleWriter console_;
  const bool captionsOnTerminal_;
  bool statusLine_;
  const std::size_t columns_;
  bool statusShown_ = false;
  Clock::time_point lastDrawn_{};
  std::int64_t availableMs_ = 0;
  std::int64_t sentMs_ = 0;
  std::string liveId_;  // the sentence still being recognised, on a terminal
  std::string live_;
};

class JsonOutput final : public CaptionOutput {
 public:
  void message(const RelayMessage& m) override {
    // Re-encoded, so that each message is exactly one line with every
    // control character escaped.
    console_.write(STDOUT_FILENO, safeJson(m.body) + "\n");
  }
  void sent(std::int64_t) override {}
  // The service's own "stopped" or "quota_exhausted" line carries them.
  void totals(const Totals&) override {}
  void close() override {}

 private:
  ConsoleWriter console_;
};

}  // namespace

std::unique_ptr<CaptionOutput> makeTextOutput() { return std::make_unique<TextOutput>(); }

std::unique_ptr<CaptionOutput> makeJsonOutput() { return std::make_unique<JsonOutput>(); }

}  // namespace velmora::client
