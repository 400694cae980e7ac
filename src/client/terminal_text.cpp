/*
 * Walks UTF-8 text one character at a time, to blank out controls or to count terminal columns.
 * The public functions share utf8SequenceAt() and take its 0 as one invalid byte, one column wide.
 * Controls count one column as well, which matches the blank that printableText() puts in their
 * place.
 */
#include "client/terminal_text.hpp"

#include "base/utf8.hpp"

namespace velmora::client {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// C0, DEL and C1, and the bidirectional controls, which would reorder what
// follows them on the line (a caption could make text after it read backwards).
bool isControl(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || isBidiControl(cp);
}

// Besides the combining blocks, this takes in U+200B to U+200D, the zero-width space, non-joiner
// and joiner.
bool isCombining(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F) || cp == 0x200B || cp == 0x200C || cp == 0x200D;
}

bool isWide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
         (cp >= 0x3041 && cp <= 0x33FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
         (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

// An "e" followed by U+0301 takes 1 + 0 = 1 column, a CJK ideograph 2.
std::size_t widthOf(char32_t cp) {
  if (isCombining(cp)) {
    return 0;
  }
  return isWide(cp) ? 2 : 1;
}

}  // namespace

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8SequenceAt(text, i, cp);
    if (n == 0) {
      appendUtf8(kReplacement, out);
      // Only one byte is skipped, so a valid character right after a bad byte is kept.
      ++i;
      continue;
    }
    if (isControl(cp)) {
      out.push_back(' ');
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8SequenceAt(text, i, cp);
    width += n == 0 ? 1 : widthOf(cp);
    i += n == 0 ? 1 : n;
  }
  return width;
}

std::string_view fitWidth(std::string_view text, std::size_t columns) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8SequenceAt(text, i, cp);
    const std::size_t w = n == 0 ? 1 : widthOf(cp);
    // With 3 columns, two wide characters stop after the first, as 2 + 2 > 3. Marks of width 0
    // still fit on a full line, so they stay with their base character.
    if (width + w > columns) {
      break;
    }
    width += w;
    i += n == 0 ? 1 : n;
  }
  // The result points into text and must not outlive its characters.
  return text.substr(0, i);
}

}  // namespace velmora::client
