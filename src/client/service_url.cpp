/*
 * Splits a server address into the parts needed to connect, to fill the Host header and to look up
 * credentials. Parts are checked in turn and the first unsuitable one ends the parse with
 * ErrUsage.
 */
#include "client/service_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "client/exit_status.hpp"

namespace velmora::client {

namespace urls = boost::urls;

std::string ServiceUrl::key() const {
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(tls ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" + port +
         basePath;
}

Result<ServiceUrl> parseServiceUrl(std::string_view text) {
  auto bad = [&](const std::string& why) {
    return because(ErrUsage, "server address " + std::string(text) + ": " + why);
  };
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) {
    return bad("not a URL");
  }
  // A view into the characters of text; the parts are copied into strings, so the result does not
  // depend on text.
  const urls::url_view u = *parsed;
  ServiceUrl s;
  if (u.scheme_id() == urls::scheme::https) {
    s.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return bad("only http:// and https:// are supported");
  }
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) {
    return bad("a user name, query or fragment has no place here");
  }
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      s.host = u.host_ipv4_address().to_string();
      s.hostHeader = s.host;
      break;
    case urls::host_type::ipv6:
      s.host = u.host_ipv6_address().to_string();
      s.hostHeader = "[" + s.host + "]";
      break;
    case urls::host_type::name:
      s.host = u.host_name();
      s.hostHeader = s.host;
      if (s.host.empty()) {
        return bad("the host is missing");
      }
      break;
    default:
      return bad("the host is missing or not supported");
  }
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) {
      return bad("the port is not valid");
    }
    s.port = std::to_string(u.port_number());
    s.hostHeader += ":" + s.port;
  } else {
    s.port = s.tls ? "443" : "80";
  }
  // Kept percent-encoded, as it goes into request targets. "/api//" becomes "/api" and "/" becomes
  // empty, so target() adds no second slash.
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  s.basePath = path;
  return s;
}

}  // namespace velmora::client
