#include <gtest/gtest.h>

#include "net/ip.hpp"

namespace velmora::net {
namespace {

TEST(SplitHostPort, Cases) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  // An IPv6 host needs brackets, which are stripped from the result; a bare ::1:80 is refused
  // because its last colon could belong to the address. An empty host or port still counts as
  // success, so ":80" gives host "" and "host:" gives port "".
  const Case cases[] = {
      {"127.0.0.1:8787", true, "127.0.0.1", "8787"},
      {"[::1]:8787", true, "::1", "8787"},
      {":80", true, "", "80"},
      {"localhost:80", true, "localhost", "80"},
      {"host:", true, "host", ""},
      {"127.0.0.1", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[::1:80", false, "", ""},
      {"a]:80", false, "", ""},
      {"[a[b]:80", false, "", ""},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty marker proves that an expected empty host or port was really
    // assigned. After a refusal the outputs are not checked.
    std::string host = "unchanged";
    std::string port = "unchanged";
    EXPECT_EQ(splitHostPort(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

TEST(Ip, ParseClassifyAndCanonicalForm) {
  struct Case {
    const char* in;
    const char* canonical;  // nullptr: does not parse
    bool loopback;
    bool unspecified;
    bool multicast;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true, false, false},
      {"127.255.0.9", "127.255.0.9", true, false, false},
      {"::1", "::1", true, false, false},
      {"::ffff:127.0.0.2", "127.0.0.2", true, false, false},
      {"0.0.0.0", "0.0.0.0", false, true, false},
      {"::", "::", false, true, false},
      {"::ffff:0.0.0.0", "0.0.0.0", false, true, false},
      {"224.0.0.1", "224.0.0.1", false, false, true},
      {"ff02::1", "ff02::1", false, false, true},
      {"::ffff:239.1.2.3", "239.1.2.3", false, false, true},
      {"10.1.2.3", "10.1.2.3", false, false, false},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false, false, false},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false, false, false},
      {"::1.2.3.4", "::102:304", false, false, false},
      {"fe80::1%eth0", nullptr, false, false, false},
      {"[::1]", nullptr, false, false, false},
      {"localhost", nullptr, false, false, false},
      {"1.2.3", nullptr, false, false, false},
      {"01.2.3.4", nullptr, false, false, false},
      {"", nullptr, false, false, false},
      {" 1.2.3.4", nullptr, false, false, false},
  };
  for (const auto& c : cases) {
    auto ip = parseIp(c.in);
    if (!c.canonical) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    // Must be fatal, since the lines after it dereference the result.
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(canonicalIp(*ip), c.canonical) << c.in;
    EXPECT_EQ(isLoopback(*ip), c.loopback) << c.in;
    EXPECT_EQ(isUnspecified(*ip), c.unspecified) << c.in;
    EXPECT_EQ(isMulticast(*ip), c.multicast) << c.in;
  }
}

TEST(Ip, SameIpTreatsMappedIpv4AsIpv4) {
  // Dereferences without a check, so pass only text that parses.
  auto ip = [](const char* s) { return *parseIp(s); };
  EXPECT_TRUE(sameIp(ip("127.0.0.1"), ip("::ffff:127.0.0.1")));
  EXPECT_TRUE(sameIp(ip("::ffff:127.0.0.1"), ip("127.0.0.1")));
  EXPECT_TRUE(sameIp(ip("::1"), ip("0:0:0:0:0:0:0:1")));
  EXPECT_FALSE(sameIp(ip("127.0.0.1"), ip("127.0.0.2")));
  EXPECT_FALSE(sameIp(ip("127.0.0.1"), ip("::1")));
  EXPECT_FALSE(sameIp(ip("1.2.3.4"), ip("::1.2.3.4")));
}

TEST(Ip, ClientNetworkIsTheIpv4AddressOrTheIpv6Slash64) {
  struct Case {
    const char* in;
    const char* network;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"::1", "::/64"},
      {"::1.2.3.4", "::/64"},  // IPv4-compatible, not mapped: an IPv6 client
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientNetwork(*parseIp(c.in)), c.network) << c.in;
  }
}

}  // namespace
}  // namespace velmora::net
