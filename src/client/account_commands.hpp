#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "client/options.hpp"

// velmora login, me and logout.
namespace velmora::client {

// A sign-in code as the mail gives it: six ASCII digits, nothing around them.
bool isSignInCode(std::string_view code);

// What `velmora me` prints of the answer of GET /v1/me, every text made safe
// for the terminal; members that are missing or of another type read as
// empty, zero or, for the daily limit, none.
std::string accountSummary(const boost::json::object& me);

// Requests a code, takes it from the answer (local mode) or from the
// terminal, verifies it and files the tokens.
Error runLogin(const Options& options);
// Shows the account and its allowance.
Error runMe(const Options& options);
// Revokes the tokens at the service, then forgets them. Not being signed in
// is no failure.
Error runLogout(const Options& options);

}  // namespace velmora::client
