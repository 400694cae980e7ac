#include "net/mail_address.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

#include "base/utf8.hpp"

namespace velmora::net {

namespace {

// Decodes UTF-8 strictly; false on any invalid sequence.
bool decodeUtf8(std::string_view s, std::vector<char32_t>& out) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = utf8SequenceAt(s, i, cp);
    if (n == 0) {
      return false;
    }
    out.push_back(cp);
    i += n;
  }
  return true;
}


locale_t utf8Locale() {
  // Created once and kept for the life of the process.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t toLower(char32_t c) {
  if (c < 0x80) {
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  }
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(0)) {
    return c;
  }
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

// A small recursive-descent parser of one RFC 5322 address. It works on the
// UTF-8 bytes: every byte of a multibyte character counts as text, which is
// what RFC 6532 allows in atoms, quoted strings and comments.
class AddressParser {
 public:
  explicit AddressParser(std::string_view s) : s_(s) {}

  std::optional<std::string> parse() {
    skipCfws();
    std::size_t start = pos_;
    // A bare local@domain first; otherwise a display name and an angle address.
    if (auto addr = addrSpec()) {
      skipCfws();
      if (atEnd()) {
        return addr;
      }
    }
    pos_ = start;
    if (!peekIs('<')) {
      if (!phrase()) {
        return std::nullopt;
      }
    }
    if (!consume('<')) {
      return std::nullopt;
    }
    auto addr = addrSpec();
    if (!addr || !consume('>')) {
      return std::nullopt;
    }
    skipCfws();
    if (!atEnd()) {
      return std::nullopt;
    }
    return addr;
  }

 private:
  static bool isAtext(unsigned char c) {
    if (c >= 0x80) {
      return true;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      return true;
    }
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '*':
      case '+':
      case '-':
      case '/':
      case '=':
      case '?':
      case '^':
      case '_':
      case '`':
      case '{':
      case '|':
      case '}':
      case '~':
        return true;
      default:
        return false;
    }
  }
  static bool isVchar(unsigned char c) { return (c >= 0x21 && c <= 0x7e) || c >= 0x80; }
  static bool isWsp(unsigned char c) { return c == ' ' || c == '\t'; }

  bool atEnd() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }
  bool peekIs(char c) const { return !atEnd() && s_[pos_] == c; }
  bool consume(char c) {
    if (peekIs(c)) {
      ++pos_;
      return true;
    }
    return false;
  }

  void skipFws() {
    while (!atEnd() && (isWsp(peek()) || peek() == '\r' || peek() == '\n')) {
      ++pos_;
    }
  }

  // comment = "(" *([FWS] ccontent) [FWS] ")", nested.
  bool comment() {
    if (!consume('(')) {
      return false;
    }
    int depth = 1;
    while (!atEnd() && depth > 0) {
      unsigned char c = peek();
      if (c == '\\') {
        ++pos_;
        if (atEnd() || !(isVchar(peek()) || isWsp(peek()))) {
          return false;
        }
        ++pos_;
      } else if (c == '(') {
        ++depth;
        ++pos_;
      } else if (c == ')') {
        --depth;
        ++pos_;
      } else if (isVchar(c) || isWsp(c) || c == '\r' || c == '\n') {
        ++pos_;
      } else {
        return false;
      }
    }
    return depth == 0;
  }

  // Skips folding white space and comments; false on a broken comment.
  bool skipCfws() {
    for (;;) {
      skipFws();
      if (!peekIs('(')) {
        return true;
      }
      if (!comment()) {
        return false;
      }
    }
  }

  // dot-atom-text = 1*atext *("." 1*atext)
  std::optional<std::string> dotAtom() {
    std::size_t start = pos_;
    for (;;) {
      std::size_t partStart = pos_;
      while (!atEnd() && isAtext(peek())) {
        ++pos_;
      }
      if (pos_ == partStart) {
        return std::nullopt;  // empty, leading dot, double dot or trailing dot
      }
      if (!consume('.')) {
        break;
      }
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // quoted-string, returned with the quotes and quoted-pairs removed.
  std::optional<std::string> quotedString() {
    if (!consume('"')) {
      return std::nullopt;
    }
    std::string out;
    for (;;) {
      if (atEnd()) {
        return std::nullopt;
      }
      unsigned char c = peek();
      ++pos_;
      if (c == '"') {
        return out;
      }
      if (c == '\\') {
        if (atEnd() || !(isVchar(peek()) || isWsp(peek()))) {
          return std::nullopt;
        }
        out.push_back(static_cast<char>(peek()));
        ++pos_;
      } else if (isVchar(c) || isWsp(c)) {
        out.push_back(static_cast<char>(c));
      } else if (c == '\r' || c == '\n') {
        // Folding inside the quotes is not part of the content.
      } else {
        return std::nullopt;
      }
    }
  }

  // domain-literal = "[" *([FWS] dtext) [FWS] "]", kept as written.
  std::optional<std::string> domainLiteral() {
    std::size_t start = pos_;
    if (!consume('[')) {
      return std::nullopt;
    }
    while (!atEnd() && peek() != ']') {
      unsigned char c = peek();
      if (c == '[' || c == '\\' || !(isVchar(c) || isWsp(c))) {
        return std::nullopt;
      }
      ++pos_;
    }
    if (!consume(']')) {
      return std::nullopt;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // address = local-part "@" domain, each side possibly wrapped in CFWS.
  std::optional<std::string> addrSpec() {
    if (!skipCfws()) {
      return std::nullopt;
    }
    std::optional<std::string> local = peekIs('"') ? quotedString() : dotAtom();
    if (!local || !skipCfws() || !consume('@') || !skipCfws()) {
      return std::nullopt;
    }
    std::optional<std::string> domain = peekIs('[') ? domainLiteral() : dotAtom();
    if (!domain || !skipCfws()) {
      return std::nullopt;
    }
    return *local + "@" + *domain;
  }

  // phrase = 1*word, word = atom / quoted-string; dots are tolerated as in
  // the obsolete phrase syntax.
  bool phrase() {
    int words = 0;
    for (;;) {
      if (!skipCfws()) {
        return false;
      }
      if (peekIs('"')) {
        if (!quotedString()) {
          return false;
        }
      } else if (!atEnd() && (isAtext(peek()) || peek() == '.')) {
        while (!atEnd() && (isAtext(peek()) || peek() == '.')) {
          ++pos_;
        }
      } else {
        break;
      }
      ++words;
    }
    return words > 0;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> parseMailAddress(std::string_view text) {
  return AddressParser(text).parse();
}

std::optional<std::string> trimLowerUnicode(std::string_view raw) {
  std::vector<char32_t> cps;
  if (!decodeUtf8(raw, cps)) {
    return std::nullopt;
  }
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && isUnicodeSpace(cps[begin])) {
    ++begin;
  }
  while (end > begin && isUnicodeSpace(cps[end - 1])) {
    --end;
  }
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = begin; i < end; ++i) {
    appendUtf8(toLower(cps[i]), text);
  }
  return text;
}

namespace {

std::optional<std::string> normalize(std::string_view raw, bool refuseInvisible) {
  auto lowered = trimLowerUnicode(raw);
  if (!lowered) {
    return std::nullopt;
  }
  const std::string& text = *lowered;
  if (text.size() < 3 || text.size() > 254) {
    return std::nullopt;
  }
  if (text.find_first_of("\r\n\t") != std::string::npos) {
    return std::nullopt;
  }
  // Invisible and reordering characters would make an address that looks
  // like another one on every screen it is shown on.
  for (std::size_t i = 0; refuseInvisible && i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8SequenceAt(text, i, cp);
    if (n == 0 || isControlOrFormat(cp)) {
      return std::nullopt;
    }
    i += n;
  }
  auto bare = parseMailAddress(text);
  if (!bare || *bare != text) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<std::string> normalizeEmail(std::string_view raw) { return normalize(raw, true); }

std::optional<std::string> normalizeAccountEmail(std::string_view raw) {
  return normalize(raw, false);
}

}  // namespace velmora::net
