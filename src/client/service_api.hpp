#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "client/transport.hpp"

// The service's sign-in and account routes. Each call runs its request on
// the transport from the calling thread and returns when it is answered.
namespace velmora::client {

struct Tokens {
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expiresIn = 0;  // seconds of access-token life
  std::string userId;
  std::string email;
};

struct CodeIssued {
  std::optional<std::string> devCode;  // local mode: the code itself
  std::int64_t expiresIn = 0;
};

// The error of an answer that is not a success: the service's error
// envelope, or what a proxy in between said (502, 503 and 504 are ErrNetwork).
// With bearerCall, the service's "unauthorized" is ErrAccessRejected, so that
// the caller refreshes the access token once.
Error answerError(const HttpAnswer& answer, bool bearerCall);

// The tokens of a sign-in or refresh answer; ErrUnexpectedAnswer unless both
// tokens and a positive lifetime are there.
Result<Tokens> tokensFrom(const boost::json::object& answer);

class ServiceApi {
 public:
  explicit ServiceApi(Transport& transport) : transport_(transport) {}

  Result<CodeIssued> requestCode(const std::string& email);
  Result<Tokens> verifyCode(const std::string& email, const std::string& code);
  // A refused refresh token is the service's "unauthorized" (ErrNotSignedIn's kind).
  Result<Tokens> refresh(const std::string& refreshToken);
  // The answer of GET /v1/me. A refused access token is ErrAccessRejected.
  Result<boost::json::object> me(const std::string& accessToken);
  // Revokes both tokens. A refused access token is ErrAccessRejected.
  Error logout(const std::string& accessToken, const std::string& refreshToken);

 private:
  Result<boost::json::object> call(boost::beast::http::verb method, std::string_view path,
                                   std::string body, const std::string& bearer);
  Transport& transport_;
};

}  // namespace velmora::client
