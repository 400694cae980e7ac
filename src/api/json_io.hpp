#pragma once

#include <span>
#include <string>

#include "store/types.hpp"
#include "net/http.hpp"
#include "net/json_reader.hpp"
#include "net/json_writer.hpp"

// The client API's JSON conventions: response writing, the error envelope and
// the request body reader.
namespace velmora::api {

using store::Balance;
using store::Tokens;
using store::User;

// Sets Content-Type "application/json; charset=utf-8", the status, and the
// encoded value followed by one line feed.
void writeJSON(net::Response& res, net::http::status status, std::string json);
// The error envelope {"error":{"code":...,"message":...}}.
void writeError(net::Response& res, net::http::status status, std::string_view code,
                std::string_view message);
// Reads the request body into the fields; false after it has written the error.
bool decodeJSON(net::Exchange& ex, std::span<const net::JsonField> fields);

// Record encoders (members in declaration order).
void writeUser(net::JsonWriter& w, const User& u);
void writeTokens(net::JsonWriter& w, const Tokens& t);
void writeBalance(net::JsonWriter& w, const Balance& b);
std::string tokensJson(const Tokens& t);

}  // namespace velmora::api
