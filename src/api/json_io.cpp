/*
 * Encodes the client API's user and token records; writeTokens nests the user object as its last
 * member, and tokensJson runs it on a writer of its own to return the finished text.
 */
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

std::string tokensJson(const Tokens& t) {
  net::JsonWriter w;
  writeTokens(w, t);
  return w.take();
}


}  // namespace velmora::api
