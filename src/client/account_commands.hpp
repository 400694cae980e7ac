#pragma once

#include "base/error.hpp"
#include "client/options.hpp"

// velmora login, me and logout.
namespace velmora::client {

// Requests a code, takes it from the answer (local mode) or from the
// terminal, verifies it and files the tokens.
Error runLogin(const Options& options);
// Shows the account and its allowance.
Error runMe(const Options& options);
// Revokes the tokens at the service, then forgets them. Not being signed in
// is no failure.
Error runLogout(const Options& options);

}  // namespace velmora::client
