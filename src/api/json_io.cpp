#include "api/json_io.hpp"


namespace velmora::api {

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
