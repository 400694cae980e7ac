/*
 * Decodes one flat JSON object straight into caller-owned variables, without building a document
 * tree. decodeJsonObject cuts the body to the limit and runs the parser, which reports keys and
 * values to FieldHandler. There on_key selects the target and the next value event fills it, if
 * the type fits. What follows the value is then checked by decodeJsonObject itself.
 */
#include "net/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <optional>

namespace velmora::net {

namespace json = boost::json;
using boost::system::error_code;

namespace {

// Folds only A to Z and compares other bytes exactly, so the result does not depend on the locale.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Receives the parser's events and writes members of the top-level object
// straight into the fields, in document order, so a repeated key ends with
// its last value.
class FieldHandler {
 public:
  // The parser requires these four limits. They are left wide open because the window in
  // decodeJsonObject already bounds the input.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  FieldHandler(std::span<const JsonField> fields, bool ignoreUnknown)
      : fields_(fields), ignoreUnknown_(ignoreUnknown) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    // An object at depth 0 is the document itself; any deeper one must belong to an ignored
    // member.
    return nested(ec);
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (depth_ == 0) {
      return fail(ec);
    }
    return nested(ec);
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code& ec) {
    if (depth_ != 1) {
      return true;
    }
    // A key may arrive in pieces, with on_key bringing the last one, so the lookup waits until
    // key_ is whole. Clearing it readies it for the next member.
    key_.append(s.data(), s.size());
    current_ = find(key_);
    key_.clear();
    if (!current_ && !ignoreUnknown_) {
      return fail(ec);
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    if (depth_ == 1 && current_) {
      str_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) {
      return fail(ec);
    }
    if (depth_ != 1 || !current_) {
      return true;
    }
    str_.append(s.data(), s.size());
    auto* target = std::get_if<std::string*>(&current_->target);
    if (!target) {
      return fail(ec);
    }
    **target = std::move(str_);
    // A moved-from string has unspecified content, and the next value is appended to str_, so it
    // must be emptied.
    str_.clear();
    return true;
  }

  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, error_code& ec) { return integer(v, ec); }
  bool on_uint64(std::uint64_t, json::string_view, error_code& ec) {
    // Only called for values above the int64 range.
    return scalarMismatch(ec);
  }
  // A number written as 1.0 or 1e3 arrives here and is refused for an integer field, not
  // converted.
  bool on_double(double, json::string_view, error_code& ec) { return scalarMismatch(ec); }
  bool on_bool(bool v, error_code& ec) {
    if (depth_ == 0) {
      return fail(ec);
    }
    if (depth_ != 1 || !current_) {
      return true;
    }
    auto* target = std::get_if<bool*>(&current_->target);
    if (!target) {
      return fail(ec);
    }
    **target = v;
    return true;
  }
  // Accepted at any depth without touching a target, so a body of just null decodes as ok with the
  // fields unchanged.
  bool on_null(error_code&) { return true; }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  // Exact matches are sought through all fields before case is ignored, so with fields "id" and
  // "ID" the key "ID" reaches the second one.
  const JsonField* find(std::string_view key) const {
    for (const auto& f : fields_) {
      if (f.key == key) {
        return &f;
      }
    }
    for (const auto& f : fields_) {
      if (equalFoldAscii(f.key, key)) {
        return &f;
      }
    }
    return nullptr;
  }

  // An object or array below the top level: only acceptable as the value of
  // an ignored member (or inside one).
  bool nested(error_code& ec) {
    // In {"x":[{"y":1}]} with "x" ignored, depth_ climbs from 1 to 3 and back, and "y" is never
    // looked up. If "x" is a field, the array fails here.
    if (depth_ == 1 && current_) {
      return fail(ec);
    }
    ++depth_;
    return true;
  }

  bool integer(std::int64_t v, error_code& ec) {
    if (depth_ == 0) {
      return fail(ec);
    }
    if (depth_ != 1 || !current_) {
      return true;
    }
    auto* target = std::get_if<std::int64_t*>(&current_->target);
    if (!target) {
      return fail(ec);
    }
    **target = v;
    return true;
  }

  bool scalarMismatch(error_code& ec) {
    if (depth_ == 0 || (depth_ == 1 && current_)) {
      return fail(ec);
    }
    return true;
  }

  // The particular code does not matter: decodeJsonObject only tests whether one is set.
  static bool fail(error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  std::span<const JsonField> fields_;
  bool ignoreUnknown_;
  // 0 is outside the document, 1 among the members of the top-level object, 2 and more inside an
  // ignored member. Targets are written only at 1.
  int depth_ = 0;
  // The field of the latest top-level key, or null while its value is to be ignored. It points
  // into the caller's span, which must outlive the parse.
  const JsonField* current_ = nullptr;
  std::string key_;
  std::string str_;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

JsonDecodeResult decodeJsonObject(std::string_view body, bool truncated,
                                  std::span<const JsonField> fields, bool ignoreUnknown,
                                  std::size_t limit) {
  // Decided up front but reported last, so an object cut off by the limit counts as malformed, not
  // trailing.
  bool beyondLimit = truncated || body.size() > limit;
  std::string_view window = body.substr(0, limit);

  json::basic_parser<FieldHandler> parser(json::parse_options{}, fields, ignoreUnknown);
  error_code ec;
  // The window is all the input there is: a value cut off by the limit is
  // incomplete, and parsing stops where the first value ends.
  std::size_t used = parser.write_some(false, window.data(), window.size(), ec);
  if (ec || !parser.done()) {
    return JsonDecodeResult::malformed;
  }
  for (std::size_t i = used; i < window.size(); ++i) {
    if (!isJsonSpace(window[i])) {
      return JsonDecodeResult::trailing;
    }
  }
  // Even white space beyond the limit counts: an object padded with blanks to 8193 bytes is
  // trailing under the default limit.
  if (beyondLimit) {
    return JsonDecodeResult::trailing;
  }
  return JsonDecodeResult::ok;
}

}  // namespace velmora::net
