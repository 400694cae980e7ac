#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

// IP address helpers for listen addresses and for identifying clients.
namespace velmora::net {

// Splits "host:port", "[v6host]:port" or ":port". A host that contains colons
// must be in brackets. The port is not checked (it may even be empty).
bool splitHostPort(std::string_view hostPort, std::string& host, std::string& port);

// Parses an IP address literal (dotted IPv4 or IPv6, no brackets, no zone).
std::optional<boost::asio::ip::address> parseIp(std::string_view text);

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool isLoopback(const boost::asio::ip::address& addr);
// 0.0.0.0, :: and IPv4-mapped 0.0.0.0.
bool isUnspecified(const boost::asio::ip::address& addr);
// 224.0.0.0/4, ff00::/8 and IPv4-mapped 224.0.0.0/4.
bool isMulticast(const boost::asio::ip::address& addr);

// Dotted decimal for IPv4 and IPv4-mapped IPv6, otherwise the shortest
// standard IPv6 form (lower-case hex, longest zero run of two or more groups
// written as "::").
std::string canonicalIp(const boost::asio::ip::address& addr);

// The client as request limits count it: an IPv4 address (also written as
// IPv4-mapped IPv6) on its own, in canonical form; an IPv6 address by its /64
// network, written as the canonical network address and "/64".
std::string clientNetwork(const boost::asio::ip::address& addr);

// True when both are the same address; an IPv4 address equals its
// IPv4-mapped IPv6 form.
bool sameIp(const boost::asio::ip::address& a, const boost::asio::ip::address& b);

}  // namespace velmora::net
