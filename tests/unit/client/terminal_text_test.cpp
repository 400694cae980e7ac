// What the client prints of the service's text: nothing that a terminal would
// take as a command or that reorders the line.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "client/json_line.hpp"
#include "client/terminal_text.hpp"

namespace velmora::client {
namespace {

TEST(PrintableText, ControlsAndBidiControlsBecomeBlanks) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain 中文", "plain 中文"},
      {"a\x1b[2Jb", "a [2Jb"},                       // ESC
      {"a\x7f" "b", "a b"},                           // DEL
      {"a\xc2\x9b" "31mb", "a 31mb"},                 // U+009B CSI
      {"evil\xe2\x80\xaetxt.exe", "evil txt.exe"},    // U+202E right-to-left override
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "    "},  // U+202A-U+202D
      {"\xe2\x81\xa6x\xe2\x81\xa9", " x "},           // U+2066 isolate, U+2069 pop
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "   "},    // LRM, RLM, Arabic letter mark
      // Joiners shape scripts and emoji; they stay.
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},             // invalid UTF-8
      {std::string("a\0b", 3), "a b"},
      {"a\tb\nc\rd", "a b c d"},
      {"\x01\x1f", "  "},
      {"a\xc2\x85" "b", "a b"},                     // U+0085 next line
      {"\xc2\x80\xc2\x9f", "  "},                   // both ends of C1
      {"\xc2\xa0", "\xc2\xa0"},                      // U+00A0 is text
      {"\xe2\x80\xaf\xe2\x81\xa5", "\xe2\x80\xaf\xe2\x81\xa5"},  // next to the bidi ranges
      // Bytes that are no UTF-8 each become one replacement character:
      // cut sequences, overlong forms, surrogates, values past U+10FFFF.
      {"a\xe4\xb8", "a" + fffd + fffd},
      {"\xc0\xaf", fffd + fffd},
      {"\xed\xa0\x80", fffd + fffd + fffd},
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\x80", fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printableText(c.in), c.out) << c.in;
  }
}

TEST(SafeJson, EscapesEveryControlAndReadsBackTheSame) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"a\x1b" "b", R"("a\u001bb")"},
      {"a\x7f" "b", R"("a\u007fb")"},
      {"a\xc2\x80\xc2\x9b\xc2\x9f" "b", R"("a\u0080\u009b\u009fb")"},
      // U+00A0 and U+0100 share a lead byte or a range with C1 but are text.
      {"\xc2\xa0\xc4\x80", "\"\xc2\xa0\xc4\x80\""},
      {"\xe2\x80\xae", "\"\xe2\x80\xae\""},  // a terminal shows it; the text view strips it
  };
  for (const auto& c : cases) {
    boost::json::value v = boost::json::object{{"text", c.text}};
    const std::string line = safeJson(v);
    EXPECT_EQ(line, R"({"text":)" + c.encoded + "}") << c.text;
    EXPECT_EQ(boost::json::parse(line), v) << c.text;
  }
  // Keys are strings too.
  EXPECT_EQ(safeJson(boost::json::object{{"k\xc2\x85", 1}}), R"({"k\u0085":1})");
}

TEST(TerminalText, WidthCountsColumnsAndFittingKeepsWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  const Case widths[] = {
      {"", 0},
      {"abc", 3},
      {"中文", 4},
      {"\xed\x95\x9c", 2},                 // Hangul syllable
      {"\xef\xbc\xa1", 2},                 // full-width A
      {"e\xcc\x81", 1},                     // e and a combining acute accent
      {"\xf0\x9f\x98\x80", 2},             // emoji
      {"a\xff" "b", 3},                     // a stray byte takes a column, as its U+FFFD will
  };
  for (const auto& c : widths) {
    EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
  }

  struct Fit {
    std::string text;
    std::size_t columns;
    std::string fitted;
  };
  const Fit fits[] = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      // A wide character that does not fit whole is left out, not split.
      {"a中文", 2, "a"},
      {"a中文", 3, "a中"},
      {"中文", 1, ""},
      // A combining mark stays with its letter.
      {"e\xcc\x81x", 1, "e\xcc\x81"},
      {"\xf0\x9f\x98\x80z", 1, ""},
  };
  for (const auto& f : fits) {
    const std::string_view got = fitWidth(f.text, f.columns);
    EXPECT_EQ(got, f.fitted) << f.text << " in " << f.columns;
    EXPECT_LE(displayWidth(got), f.columns) << f.text;
  }
}

}  // namespace
}  // namespace velmora::client
