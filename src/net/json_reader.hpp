#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// Reads a request body holding one JSON object into a fixed set of fields.
namespace velmora::net {

enum class JsonDecodeResult {
  ok,
  malformed,  // no complete, well-typed object within the limit
  trailing,   // a good object, followed by something other than white space
};

// One member the caller accepts: a JSON string, integer or boolean.
struct JsonField {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, bool*> target;
};

// Decodes the first JSON value of body into fields. Only the first `limit`
// bytes count; `truncated` says the body went on beyond what was received.
// Object keys match field keys without regard to ASCII letter case (an exact
// match is preferred); when a key repeats, the last one wins. JSON null, for
// the whole body or a member, leaves targets unchanged. A member whose key
// matches no field is malformed unless ignoreUnknown. After the value only
// white space may follow, and nothing may lie beyond the limit.
// Targets may have been partly written when the result is not ok.
JsonDecodeResult decodeJsonObject(std::string_view body, bool truncated,
                                  std::span<const JsonField> fields, bool ignoreUnknown,
                                  std::size_t limit = 8192);

}  // namespace velmora::net
