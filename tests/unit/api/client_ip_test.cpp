/*
 * Checks how the server decides which address a request came from, by calling `clientIP` directly
 * with a made-up exchange instead of a connection. X-Forwarded-For counts only when the peer is
 * the configured proxy, and then it must hold exactly one usable address. The harness's `refusal`
 * covers the settings with which the server will not start.
 */
#include <gtest/gtest.h>

#include "api_harness.hpp"

namespace velmora::test {
namespace {

// An exchange that only carries a peer address and headers.
class FakeExchange : public net::Exchange {
 public:
  FakeExchange(const std::string& peer, std::vector<std::pair<std::string, std::string>> headers)
      : remote_(boost::asio::ip::make_address(peer), 40000) {
    for (const auto& [k, v] : headers) {
      // `insert` keeps fields of the same name side by side, where `set` would replace the first.
      // The case with two X-Forwarded-For headers depends on it.
      req_.insert(k, v);
    }
  }
  const net::Request& request() const override { return req_; }
  bool bodyTruncated() const override { return false; }
  const boost::asio::ip::tcp::endpoint& remote() const override { return remote_; }
  const boost::asio::ip::tcp::endpoint& local() const override { return local_; }
  net::Response& response() override { return res_; }
  boost::asio::awaitable<std::shared_ptr<net::WebSocket>> upgrade(net::WebSocketOptions) override {
    co_return nullptr;
  }

 private:
  net::Request req_;
  net::Response res_;
  boost::asio::ip::tcp::endpoint remote_;
  boost::asio::ip::tcp::endpoint local_;
};

TEST(ClientIp, TrustedProxyRules) {
  HarnessOptions o;
  o.pilot = true;
  for (const char* bad : {"10.0.0.1", "localhost", "", "::ffff:10.0.0.1"}) {
    o.trustedProxyIp = bad;
    EXPECT_EQ(refusal(o), "trusted proxy must be a loopback IP in pilot mode") << bad;
  }
  o.trustedProxyIp = "127.0.0.1";
  ApiHarness h(o);
  api::Server& s = h.server();

  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string peer;
    H headers;
    std::string ip;     // expected address, or empty
    std::string error;  // expected error
  } cases[] = {
      {"127.0.0.1", {{"X-Forwarded-For", " 203.0.113.7 "}}, "203.0.113.7", ""},
      {"::ffff:127.0.0.1", {{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1", ""},
      {"127.0.0.1", {{"X-Forwarded-For", "::ffff:198.51.100.2"}}, "198.51.100.2", ""},
      {"127.0.0.1", {}, "", "trusted proxy must supply one client IP"},
      {"127.0.0.1", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}}, "",
       "trusted proxy must supply one client IP"},
      {"127.0.0.1", {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}}, "",
       "trusted proxy must supply one client IP"},
      {"127.0.0.1", {{"X-Forwarded-For", "0.0.0.0"}}, "", "invalid forwarded client IP"},
      {"127.0.0.1", {{"X-Forwarded-For", "224.0.0.1"}}, "", "invalid forwarded client IP"},
      {"127.0.0.1", {{"X-Forwarded-For", "not-an-ip"}}, "", "invalid forwarded client IP"},
      {"127.0.0.2", {{"X-Forwarded-For", "203.0.113.7"}}, "127.0.0.2", ""},
      {"::1", {{"X-Forwarded-For", "203.0.113.7"}}, "::1", ""},
  };
  for (const auto& c : cases) {
    FakeExchange ex(c.peer, c.headers);
    auto ip = s.clientIP(ex);
    if (c.error.empty()) {
      ASSERT_TRUE(ip.ok()) << c.peer << ": " << ip.error().text();
      EXPECT_EQ(ip.value(), c.ip) << c.peer;
    } else {
      EXPECT_EQ(ip.error().text(), c.error) << c.peer;
    }
  }
}

// The same loopback address is accepted in pilot mode, so the mode alone causes this refusal.
TEST(ClientIp, LocalModeRefusesATrustedProxy) {
  HarnessOptions o;
  o.trustedProxyIp = "127.0.0.1";
  EXPECT_EQ(refusal(o), "trusted proxy must be a loopback IP in pilot mode");
}

}  // namespace
}  // namespace velmora::test
