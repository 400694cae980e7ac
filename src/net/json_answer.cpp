/*
 * Turns JSON text and error codes into responses and reads JSON bodies and bearer tokens from
 * requests. Every refusal of decodeJsonBody passes through writeError and then writeJson, so all
 * of them share one envelope, content type and closing line feed.
 */
#include "net/json_answer.hpp"

#include <vector>

#include "base/text.hpp"
#include "net/json_writer.hpp"

namespace velmora::net {

void writeJson(Response& res, http::status status, std::string json) {
  json.push_back('\n');
  setBody(res, status, "application/json; charset=utf-8", std::move(json));
}

void writeError(Response& res, http::status status, std::string_view code,
                std::string_view message) {
  // Both texts go through the writer's escaping, so quotes or line breaks in them cannot break the
  // envelope.
  JsonWriter w;
  w.beginObject().key("error").beginObject();
  w.key("code").string(code).key("message").string(message);
  w.endObject().endObject();
  writeJson(res, status, w.take());
}

// On false the response is already filled in, so the caller should just return. The content type
// is checked before the body is parsed; a prefix match lets "application/json; charset=utf-8"
// through.
bool decodeJsonBody(Exchange& ex, std::span<const JsonField> fields) {
  const auto& req = ex.request();
  auto ct = req.find(http::field::content_type);
  if (ct == req.end() || !ct->value().starts_with("application/json")) {
    writeError(ex.response(), http::status::unsupported_media_type, "content_type",
               "需要 application/json");
    return false;
  }
  // The final false makes unknown members malformed, so a misspelled key is refused and not
  // silently dropped.
  switch (decodeJsonObject(req.body(), ex.bodyTruncated(), fields, false)) {
    case JsonDecodeResult::ok:
      return true;
    case JsonDecodeResult::malformed:
      writeError(ex.response(), http::status::bad_request, "invalid_json", "请求格式无效");
      return false;
    case JsonDecodeResult::trailing:
      break;
  }
  writeError(ex.response(), http::status::bad_request, "invalid_json",
             "请求只能包含一个 JSON 对象");
  return false;
}

std::string bearerToken(const Request& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) {
    return {};
  }
  std::string_view v = it->value();
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && isAsciiSpace(v[i])) {
      ++i;
    }
    std::size_t start = i;
    while (i < v.size() && !isAsciiSpace(v[i])) {
      ++i;
    }
    if (i > start) {
      fields.push_back(v.substr(start, i - start));
    }
  }
  // Exactly two words are required: "Bearer  abc" yields "abc", while "Bearer" alone or "Bearer a
  // b" yields empty text.
  if (fields.size() != 2 || !boost::beast::iequals(fields[0], "bearer")) {
    return {};
  }
  return std::string(fields[1]);
}

}  // namespace velmora::net
