#include "client/service_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <system_error>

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
  // The parser ends the authority at the first character that does not fit
  // it and reads the rest as a path: "http://h:80x" is port 80 and path "x".
  // A path that does not start with a slash is a mistyped port or host.
  std::string path(u.encoded_path());
  if (!path.empty() && path.front() != '/') {
    return bad(u.has_port() ? "the port is not valid" : "not a URL");
  }
  if (u.has_port()) {
    // The text decides: the parser's number wraps past 65535 (99999 as 34463).
    const std::string_view digits = u.port();
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 ||
        port > 65535) {
      return bad("the port is not valid");
    }
    s.port = std::to_string(port);
    s.hostHeader += ":" + s.port;
  } else {
    s.port = s.tls ? "443" : "80";
  }
  while (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  s.basePath = path;
  return s;
}

}  // namespace velmora::client
