// Request bodies and relay messages through the JSON reader, with the field
// table of every shape the service reads: the sign-in routes' bodies and the
// relay's start and control messages.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/stream.hpp"
#include "net/json_reader.hpp"

using velmora::net::decodeJsonObject;
using velmora::net::JsonDecodeResult;
using velmora::net::JsonField;

namespace {

// The routes' body limit and the relay's message limit (one past its read
// limit, so a message at the read limit is still whole).
constexpr std::size_t kBodyLimit = 8192;
constexpr std::size_t kRelayLimit = 65536 + 1;

// What the reader accepted must be one JSON object (or null) and nothing
// else; anything else means a malformed body was let through.
void checkAccepted(std::string_view body, std::size_t limit) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body.substr(0, limit), ec);
  if (ec || !(value.is_object() || value.is_null()) || body.size() > limit) {
    std::abort();
  }
}

JsonDecodeResult decode(std::string_view body, bool truncated, std::span<const JsonField> fields,
                        bool ignoreUnknown, std::size_t limit) {
  auto result = decodeJsonObject(body, truncated, fields, ignoreUnknown, limit);
  if (result == JsonDecodeResult::ok) {
    if (truncated) {
      std::abort();
    }
    checkAccepted(body, limit);
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // The sign-in routes: unknown members are refused.
  {
    std::string email;
    const JsonField fields[] = {{"email", &email}};
    decode(body, false, fields, false, kBodyLimit);
    // A body cut at the route's limit never passes.
    decode(body, true, fields, false, kBodyLimit);
  }
  {
    std::string email;
    std::string code;
    const JsonField fields[] = {{"email", &email}, {"code", &code}};
    decode(body, false, fields, false, kBodyLimit);
  }
  {
    std::string token;
    const JsonField fields[] = {{"refresh_token", &token}};
    decode(body, false, fields, false, kBodyLimit);
    // A limit inside the input: what lies beyond it is never accepted.
    if (size > 1) {
      decode(body, false, fields, false, size / 2);
    }
  }

  // The relay's start message, then its checks.
  {
    velmora::engine::StartConfig cfg;
    const JsonField fields[] = {{"type", &cfg.type},
                                {"source_language", &cfg.sourceLanguage},
                                {"target_language", &cfg.targetLanguage},
                                {"model", &cfg.model}};
    if (decode(body, false, fields, true, kRelayLimit) == JsonDecodeResult::ok) {
      (void)cfg.valid();
    }
  }
  // The relay's control message.
  {
    std::string type;
    const JsonField fields[] = {{"type", &type}};
    decode(body, false, fields, true, kRelayLimit);
  }
  // Fields of the other kinds the reader offers.
  {
    std::int64_t number = 0;
    bool flag = false;
    std::string text;
    const JsonField fields[] = {{"n", &number}, {"b", &flag}, {"s", &text}};
    decode(body, false, fields, true, kBodyLimit);
  }
  return 0;
}
