#pragma once

#include <span>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "net/json_reader.hpp"

// The JSON conventions of the service's HTTP APIs: answers, the error
// envelope, the request body reader and the bearer token.
namespace velmora::net {

// Sets Content-Type "application/json; charset=utf-8", the status, and the
// encoded value followed by one line feed.
void writeJson(Response& res, http::status status, std::string json);
// The error envelope {"error":{"code":...,"message":...}}.
void writeError(Response& res, http::status status, std::string_view code,
                std::string_view message);
// Reads the request body into the fields; false after it has written the refusal.
bool decodeJsonBody(Exchange& ex, std::span<const JsonField> fields);
// The token of an "Authorization: Bearer <token>" header, or empty text.
std::string bearerToken(const Request& req);

}  // namespace velmora::net
