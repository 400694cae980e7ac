#pragma once

#include <span>
#include <string>

#include "store/records_json.hpp"
#include "store/types.hpp"
#include "net/http.hpp"
#include "net/json_answer.hpp"
#include "net/json_reader.hpp"
#include "net/json_writer.hpp"

// The client API's JSON conventions: response writing, the error envelope and
// the request body reader.
namespace velmora::api {

using store::Balance;
using store::Tokens;
using store::User;

using net::bearerToken;
using net::decodeJsonBody;
using net::writeError;
using net::writeJson;
using store::writeBalance;

// Record encoders (members in declaration order).
void writeUser(net::JsonWriter& w, const User& u);
void writeTokens(net::JsonWriter& w, const Tokens& t);
std::string tokensJson(const Tokens& t);

}  // namespace velmora::api
