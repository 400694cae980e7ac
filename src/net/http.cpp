#include "net/http.hpp"

namespace velmora::net {

void setBody(Response& res, http::status status, std::string contentType, std::string body) {
  res.result(status);
  res.set(http::field::content_type, std::move(contentType));
  res.body() = std::move(body);
}

}  // namespace velmora::net
