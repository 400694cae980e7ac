#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "client/credentials.hpp"
#include "client/service_api.hpp"

// The sign-in of one service: the filed tokens, refreshed when the access
// token has expired or the service refused it. Runs on the main thread,
// between transport runs, since it reads and writes the credentials file.
namespace velmora::client {

class SignIn {
 public:
  SignIn(const CredentialsStore& store, ServiceApi& api, std::string serviceKey)
      : store_(store), api_(api), key_(std::move(serviceKey)) {}

  // An access token the service should accept: the filed one while it has
  // not expired and is not `rejected` (a token the service just refused),
  // else a refreshed one. ErrNotSignedIn when there is no usable sign-in; a
  // refresh token the service refuses is forgotten.
  Result<std::string> accessToken(const std::string& rejected = {});

  // The filed sign-in, if any.
  Result<std::optional<StoredSignIn>> current() const { return store_.load(key_); }

  // Files the tokens of a fresh sign-in.
  Error save(const Tokens& tokens);
  // Forgets the sign-in of this service.
  Error forget();

 private:
  const CredentialsStore& store_;
  ServiceApi& api_;
  std::string key_;
};

}  // namespace velmora::client
