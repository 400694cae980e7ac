#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

// Where the service is: http:// on this machine, or https:// anywhere.
namespace velmora::client {

struct ServiceUrl {
  bool tls = false;
  std::string host;        // name or address to resolve and to verify (IPv6 without brackets)
  std::string port;        // decimal port
  std::string hostHeader;  // the Host header: host (bracketed when IPv6), ":port" when given
  std::string basePath;    // path prefix without a trailing slash, often empty

  // The request target of an API path such as "/v1/me".
  std::string target(std::string_view apiPath) const { return basePath + std::string(apiPath); }
  // The service's identity in the credentials file: scheme, host, port and path.
  std::string key() const;
};

// Accepts http:// and https:// URLs with a host, an optional port and path,
// and nothing else (no user name, query or fragment). Errors are ErrUsage.
Result<ServiceUrl> parseServiceUrl(std::string_view text);

}  // namespace velmora::client
