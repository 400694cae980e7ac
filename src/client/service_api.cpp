/*
 * Turns the sign-in and account routes into typed results. Each route method builds its JSON body
 * and hands it to one shared helper, which blocks on the transport, sorts failures into errors and
 * returns the parsed object. Sign-in and refresh answers then pass through one common token check.
 * Nothing is stored here: callers keep the tokens and pass them in again.
 */
#include "client/service_api.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "client/exit_status.hpp"
#include "net/json_writer.hpp"

namespace velmora::client {

namespace json = boost::json;
namespace http = boost::beast::http;

namespace {

std::string textOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Only a JSON integer that fits a signed 64-bit value counts: 3600 reads as 3600, while 3600.0 or
// "3600" reads as 0, the same as a missing member.
std::int64_t intOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? v->as_int64() : 0;
}

std::optional<json::object> parseObject(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    return std::nullopt;
  }
  return std::move(v.as_object());
}

}  // namespace

Error answerError(const HttpAnswer& answer, bool bearerCall) {
  // The envelope is tried before the status, so a 503 carrying an "error" object is reported as
  // the service's own error, and only one without it is put down to the proxy.
  if (auto o = parseObject(answer.body)) {
    if (const auto* e = o->if_contains("error"); e != nullptr && e->is_object()) {
      const std::string code = textOf(e->as_object(), "code");
      // A refused refresh token arrives with the same code but without a bearer, so it stays a
      // service error; SignIn relies on that difference to forget the pair instead of refreshing
      // again.
      if (bearerCall && code == "unauthorized") {
        return ErrAccessRejected;
      }
      return serviceError(code, textOf(e->as_object(), "message"));
    }
  }
  const std::string status = "HTTP " + std::to_string(answer.status);
  // A proxy that cannot reach the service answers with one of these.
  if (answer.status == 502 || answer.status == 503 || answer.status == 504) {
    return because(ErrNetwork, "the proxy in front of the service answered " + status);
  }
  return because(ErrUnexpectedAnswer, status);
}

Result<Tokens> tokensFrom(const json::object& o) {
  Tokens t;
  t.accessToken = textOf(o, "access_token");
  t.refreshToken = textOf(o, "refresh_token");
  t.expiresIn = intOf(o, "expires_in");
  if (const auto* u = o.if_contains("user"); u != nullptr && u->is_object()) {
    t.userId = textOf(u->as_object(), "id");
    t.email = textOf(u->as_object(), "email");
  }
  // Lenient reads end here: a member that is missing or of the wrong type has become empty or 0
  // and is refused. The user's id and email may stay empty.
  if (t.accessToken.empty() || t.refreshToken.empty() || t.expiresIn <= 0) {
    return because(ErrUnexpectedAnswer, "the tokens are incomplete");
  }
  return t;
}

Result<json::object> ServiceApi::call(http::verb method, std::string_view path, std::string body,
                                      const std::string& bearer) {
  auto answer = transport_.run(transport_.request(method, path, std::move(body), bearer));
  if (!answer.ok()) {
    return answer.error();
  }
  const HttpAnswer& a = answer.value();
  // Only 200 is success; even a 204 goes to answerError.
  if (a.status != 200) {
    return answerError(a, !bearer.empty());
  }
  auto o = parseObject(a.body);
  if (!o) {
    return because(ErrUnexpectedAnswer, "the answer is not a JSON object");
  }
  return std::move(*o);
}

Result<CodeIssued> ServiceApi::requestCode(const std::string& email) {
  net::JsonWriter w;
  w.beginObject().key("email").string(email).endObject();
  auto o = call(http::verb::post, "/v1/auth/request-code", w.take(), {});
  if (!o.ok()) {
    return o.error();
  }
  // Unlike tokens, a missing lifetime is no error here and stays 0.
  CodeIssued issued;
  issued.expiresIn = intOf(o.value(), "expires_in");
  if (const auto* code = o.value().if_contains("dev_code"); code != nullptr && code->is_string()) {
    issued.devCode = std::string(code->as_string());
  }
  return issued;
}

Result<Tokens> ServiceApi::verifyCode(const std::string& email, const std::string& code) {
  net::JsonWriter w;
  w.beginObject().key("code").string(code).key("email").string(email).endObject();
  auto o = call(http::verb::post, "/v1/auth/verify-code", w.take(), {});
  if (!o.ok()) {
    return o.error();
  }
  return tokensFrom(o.value());
}

Result<Tokens> ServiceApi::refresh(const std::string& refreshToken) {
  net::JsonWriter w;
  w.beginObject().key("refresh_token").string(refreshToken).endObject();
  auto o = call(http::verb::post, "/v1/auth/refresh", w.take(), {});
  if (!o.ok()) {
    return o.error();
  }
  return tokensFrom(o.value());
}

Result<json::object> ServiceApi::me(const std::string& accessToken) {
  return call(http::verb::get, "/v1/me", {}, accessToken);
}

Error ServiceApi::logout(const std::string& accessToken, const std::string& refreshToken) {
  net::JsonWriter w;
  w.beginObject().key("refresh_token").string(refreshToken).endObject();
  // The answer's content is dropped, but it must still be a JSON object for the call to succeed.
  return call(http::verb::post, "/v1/auth/logout", w.take(), accessToken).error();
}

}  // namespace velmora::client
