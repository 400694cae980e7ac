/*
 * Splits and parses listen addresses and reduces client addresses to comparable forms.
 * Classification, formatting and comparison all go through asV4 first, so an IPv4 address and its
 * IPv4-mapped IPv6 form get the same result. Only when asV4 finds nothing is the address treated
 * as real IPv6. The functions share no state.
 */
#include "net/ip.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace velmora::net {

namespace asio = boost::asio;

bool splitHostPort(std::string_view hostPort, std::string& host, std::string& port) {
  // The last colon separates the port. In "[::1]:8080" it is at index 5, right after the bracket
  // at 4; in "[::1]" it lies inside the brackets, so the text is refused.
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view h;
  std::size_t hostStart = 0;
  std::size_t afterHost = 0;
  if (!hostPort.empty() && hostPort.front() == '[') {
    std::size_t end = hostPort.find(']');
    if (end == std::string_view::npos) {
      return false;
    }
    // The closing bracket must be followed by the one and only port colon.
    if (end + 1 != colon) {
      return false;
    }
    h = hostPort.substr(1, end - 1);
    hostStart = 1;
    afterHost = end + 1;
  } else {
    h = hostPort.substr(0, colon);
    // An unbracketed "::1:80" is ambiguous and ends here.
    if (h.find(':') != std::string_view::npos) {
      return false;
    }
  }
  // The offsets skip the one legitimate pair of brackets, so any other bracket, in host or port,
  // is refused. The outputs are written only after this last check.
  if (hostPort.find('[', hostStart) != std::string_view::npos ||
      hostPort.find(']', afterHost) != std::string_view::npos) {
    return false;
  }
  host.assign(h);
  port.assign(hostPort.substr(colon + 1));
  return true;
}

std::optional<asio::ip::address> parseIp(std::string_view text) {
  // Zones and anything else the resolver would accept are not literals here.
  if (text.empty() ||
      text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string s(text);
  boost::system::error_code ec;
  if (s.find(':') == std::string::npos) {
    auto v4 = asio::ip::make_address_v4(s, ec);
    if (ec) {
      return std::nullopt;
    }
    return asio::ip::address(v4);
  }
  auto v6 = asio::ip::make_address_v6(s, ec);
  if (ec) {
    return std::nullopt;
  }
  return asio::ip::address(v6);
}

namespace {

// The IPv4 address behind a, if a is IPv4 or IPv4-mapped IPv6.
std::optional<asio::ip::address_v4> asV4(const asio::ip::address& a) {
  if (a.is_v4()) {
    return a.to_v4();
  }
  if (a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return std::nullopt;
}

}  // namespace

bool isLoopback(const asio::ip::address& addr) {
  if (auto v4 = asV4(addr)) {
    return v4->to_bytes()[0] == 127;
  }
  // An empty asV4 means the address is IPv6, so to_v6() cannot throw here.
  return addr.to_v6().is_loopback();
}

bool isUnspecified(const asio::ip::address& addr) {
  if (auto v4 = asV4(addr)) {
    return v4->is_unspecified();
  }
  return addr.to_v6().is_unspecified();
}

bool isMulticast(const asio::ip::address& addr) {
  if (auto v4 = asV4(addr)) {
    return v4->is_multicast();
  }
  return addr.to_v6().is_multicast();
}

std::string canonicalIp(const asio::ip::address& addr) {
  if (auto v4 = asV4(addr)) {
    return v4->to_string();
  }
  auto bytes = addr.to_v6().to_bytes();
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  }
  // The first longest run of at least two zero groups becomes "::".
  int bestStart = -1;
  int bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so none is added.
    if (!out.empty() && out.back() != ':') {
      out.push_back(':');
    }
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::string clientNetwork(const asio::ip::address& addr) {
  if (asV4(addr)) {
    return canonicalIp(addr);
  }
  // One subscriber holds a whole /64 and picks any address in it at will.
  auto bytes = addr.to_v6().to_bytes();
  // Clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return canonicalIp(asio::ip::address_v6(bytes)) + "/64";
}

bool sameIp(const asio::ip::address& a, const asio::ip::address& b) {
  auto a4 = asV4(a);
  auto b4 = asV4(b);
  if (a4 || b4) {
    return a4 && b4 && *a4 == *b4;
  }
  // Comparing bytes leaves the scope id out, which comparing the address objects would include.
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

}  // namespace velmora::net
