#include "api/json_io.hpp"


namespace velmora::api {

void writeJSON(net::Response& res, net::http::status status, std::string json) {
  json.push_back('\n');
  net::setBody(res, status, "application/json; charset=utf-8", std::move(json));
}

void writeError(net::Response& res, net::http::status status, std::string_view code,
                std::string_view message) {
  net::JsonWriter w;
  w.beginObject().key("error").beginObject();
  w.key("code").string(code).key("message").string(message);
  w.endObject().endObject();
  writeJSON(res, status, w.take());
}

bool decodeJSON(net::Exchange& ex, std::span<const net::JsonField> fields) {
  const auto& req = ex.request();
  auto ct = req.find(net::http::field::content_type);
  if (ct == req.end() || !ct->value().starts_with("application/json")) {
    writeError(ex.response(), net::http::status::unsupported_media_type, "content_type",
               "需要 application/json");
    return false;
  }
  switch (net::decodeJsonObject(req.body(), ex.bodyTruncated(), fields, false)) {
    case net::JsonDecodeResult::ok:
      return true;
    case net::JsonDecodeResult::malformed:
      writeError(ex.response(), net::http::status::bad_request, "invalid_json", "请求格式无效");
      return false;
    case net::JsonDecodeResult::trailing:
      break;
  }
  writeError(ex.response(), net::http::status::bad_request, "invalid_json",
             "请求只能包含一个 JSON 对象");
  return false;
}

void writeUser(net::JsonWriter& w, const User& u) {
  w.beginObject().key("id").string(u.id).key("email").string(u.email).endObject();
}

void writeTokens(net::JsonWriter& w, const Tokens& t) {
  w.beginObject();
  w.key("access_token").string(t.accessToken);
  w.key("refresh_token").string(t.refreshToken);
  w.key("token_type").string(t.tokenType);
  w.key("expires_in").int64(t.expiresIn);
  w.key("user");
  writeUser(w, t.user);
  w.endObject();
}

void writeBalance(net::JsonWriter& w, const Balance& b) {
  w.beginObject();
  w.key("granted_ms").int64(b.grantedMilliseconds);
  w.key("used_ms").int64(b.usedMilliseconds);
  w.key("remaining_ms").int64(b.remainingMilliseconds);
  w.key("daily_limit_ms");
  if (b.dailyLimitMilliseconds) {
    w.int64(*b.dailyLimitMilliseconds);
  } else {
    w.null();
  }
  w.key("daily_used_ms").int64(b.dailyUsedMilliseconds);
  w.key("available_ms").int64(b.availableMilliseconds);
  w.endObject();
}

std::string tokensJson(const Tokens& t) {
  net::JsonWriter w;
  writeTokens(w, t);
  return w.take();
}


}  // namespace velmora::api
