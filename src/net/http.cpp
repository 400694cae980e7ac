/*
 * Fills in responses without framing them: Content-Length comes later, from the connection's
 * prepare_payload().
 */
#include "net/http.hpp"

namespace velmora::net {

void setBody(Response& res, http::status status, std::string contentType, std::string body) {
  res.result(status);
  res.set(http::field::content_type, std::move(contentType));
  res.body() = std::move(body);
}

void setHeaders(http::response_header<>& res, const HeaderList& headers) {
  // set() replaces, so of a name listed twice only the last value stays.
  for (const auto& [name, value] : headers) {
    res.set(name, value);
  }
}

}  // namespace velmora::net
