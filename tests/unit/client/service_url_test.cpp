// Service addresses: what is connected to, what the Host header and the
// certificate check see, and under which key the tokens are filed.
#include <gtest/gtest.h>

#include "client/exit_status.hpp"
#include "client/service_url.hpp"

namespace velmora::client {
namespace {

TEST(ServiceUrl, PartsAndKey) {
  struct Case {
    std::string in;
    bool tls;
    // The host stands without the brackets of an IPv6 literal, while the Host header and the key
    // keep them: [::1] gives ::1 here.
    std::string host;
    // Taken from the scheme when the address names none, 443 or 80, and otherwise written without
    // leading zeros: 08787 becomes 8787.
    std::string port;
    // Follows the address as given: a port that is spelled out stays in the header even if it is
    // the default, so https with :443 keeps it.
    std::string hostHeader;
    // Trailing slashes are dropped, so a lone slash becomes empty and /a/b// becomes /a/b.
    std::string basePath;
    std::string key;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787", false, "127.0.0.1", "8787", "127.0.0.1:8787", "",
       "http://127.0.0.1:8787"},
      // The default port is not in the Host header but is in the key, so
      // both spellings find the same sign-in.
      {"https://velmora.example", true, "velmora.example", "443", "velmora.example", "",
       "https://velmora.example:443"},
      {"https://velmora.example:443/", true, "velmora.example", "443", "velmora.example:443", "",
       "https://velmora.example:443"},
      {"http://localhost", false, "localhost", "80", "localhost", "", "http://localhost:80"},
      {"HTTPS://velmora.example", true, "velmora.example", "443", "velmora.example", "",
       "https://velmora.example:443"},
      {"https://[::1]:8443/api/", true, "::1", "8443", "[::1]:8443", "/api",
       "https://[::1]:8443/api"},
      {"https://velmora.example/a/b//", true, "velmora.example", "443", "velmora.example", "/a/b",
       "https://velmora.example:443/a/b"},
      {"http://127.0.0.1:08787/", false, "127.0.0.1", "8787", "127.0.0.1:8787", "",
       "http://127.0.0.1:8787"},
      {"http://127.0.0.1:65535", false, "127.0.0.1", "65535", "127.0.0.1:65535", "",
       "http://127.0.0.1:65535"},
      // Far away over plain http is a valid address; connecting refuses it.
      {"http://192.0.2.7:8787", false, "192.0.2.7", "8787", "192.0.2.7:8787", "",
       "http://192.0.2.7:8787"},
  };
  for (const auto& c : cases) {
    auto u = parseServiceUrl(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->tls, c.tls) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->hostHeader, c.hostHeader) << c.in;
    EXPECT_EQ(u->basePath, c.basePath) << c.in;
    EXPECT_EQ(u->key(), c.key) << c.in;
    // The base path is simply put in front, which is why it must not end in a slash: /a/b and
    // /v1/me give /a/b/v1/me.
    EXPECT_EQ(u->target("/v1/me"), c.basePath + "/v1/me") << c.in;
  }
  // Each service has a key of its own: tokens never go to another.
  EXPECT_NE(parseServiceUrl("http://127.0.0.1:8787")->key(),
            parseServiceUrl("https://127.0.0.1:8787")->key());
  // The path is part of the key, so two services on one host and port still keep separate tokens.
  EXPECT_NE(parseServiceUrl("https://h.example/a")->key(),
            parseServiceUrl("https://h.example/b")->key());
}

TEST(ServiceUrl, AnythingElseIsAUsageErrorNamingTheAddress) {
  struct Case {
    std::string in;
    std::string why;
  };
  const Case cases[] = {
      {"", "not a URL"},
      {"127.0.0.1:8787", "not a URL"},
      {" http://127.0.0.1", "not a URL"},
      {"http://1.2.3.4x", "not a URL"},
      {"http://[::1]x", "not a URL"},
      {"localhost:8787", "only http:// and https:// are supported"},
      {"ftp://velmora.example", "only http:// and https:// are supported"},
      {"wss://velmora.example", "only http:// and https:// are supported"},
      {"https://ann@velmora.example", "a user name, query or fragment has no place here"},
      {"https://velmora.example/?x=1", "a user name, query or fragment has no place here"},
      {"https://velmora.example/#top", "not a URL"},
      {"https://velmora.example?", "a user name, query or fragment has no place here"},
      {"http://", "the host is missing"},
      {"http:///v1", "the host is missing"},
      {"http://[v1.x]", "the host is missing or not supported"},
      {"http://127.0.0.1:", "the port is not valid"},
      {"http://127.0.0.1:0", "the port is not valid"},
      {"http://127.0.0.1:65536", "the port is not valid"},
      {"http://127.0.0.1:99999", "the port is not valid"},
      {"http://127.0.0.1:123456789012", "the port is not valid"},
      // What follows the digits is no path.
      {"http://127.0.0.1:8787x", "the port is not valid"},
      {"http://127.0.0.1:8a0/v1", "the port is not valid"},
  };
  for (const auto& c : cases) {
    auto u = parseServiceUrl(c.in);
    // The port is read only when the assertion fails, which is when u does hold a value.
    ASSERT_FALSE(u.ok()) << c.in << " gave port " << u->port;
    EXPECT_TRUE(u.error().is(ErrUsage)) << c.in;
    // Finding the text at position 0 means the message starts with it, so more detail may follow
    // the reason. The address is repeated exactly as it was typed.
    EXPECT_EQ(u.error().text().rfind("server address " + c.in + ": " + c.why, 0), 0u)
        << u.error().text();
  }
}

}  // namespace
}  // namespace velmora::client
