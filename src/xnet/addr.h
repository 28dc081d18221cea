#pragma once
// Address texts: parsing and canonical printing of IP literals and bind texts.
// Pure functions: no state, no log lines, no faults; failure = empty result.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace qb::xnet {

// IP is an address: 4 bytes (IPv4), 16 bytes (IPv6) or empty (none).
using IP = std::vector<uint8_t>;

// ParseIPLiteral parses a bare IPv4 or IPv6 literal (no brackets, no zone)
// into 4 or 16 bytes as written; empty on failure.
IP ParseIPLiteral(std::string_view s);

// ParsePort reads a port text: decimal digits only (leading zeros allowed),
// 0..65535.
std::optional<uint16_t> ParsePort(std::string_view s);

// IPString prints the canonical text: dotted decimal, or RFC 5952 for 16
// bytes (an IPv4-compatible address prints in hex groups). Empty for none.
std::string IPString(const IP& ip);

// To4 gives the 4-byte form of an IPv4 or IPv4-mapped address, else empty.
IP To4(const IP& ip);

// IsUnspecified: 0.0.0.0 or ::.
bool IsUnspecified(const IP& ip);

// TCPAddr is an IP address and a TCP port.
struct TCPAddr {
  IP ip;
  uint16_t port = 0;
  // "10.0.0.1:80" or "[::1]:80" (an IPv4-mapped address prints as IPv4).
  std::string String() const;
  friend bool operator==(const TCPAddr&, const TCPAddr&) = default;
};

// GetIP parses an IP literal, optionally in brackets; IPv4-mapped addresses
// come back in their 4-byte form.
IP GetIP(std::string_view s);
// GetIPStr is the canonical text of GetIP(s), or "".
std::string GetIPStr(std::string_view s);
// GetBindStr gives the canonical bind text of "addr:port" forms, or "".
std::string GetBindStr(std::string_view s);

// HostPort is a host text and a port; host empty when invalid.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
// SplitHostAndPort splits "host:port" at the last ':' (brackets stripped).
HostPort SplitHostAndPort(std::string_view s);

// Resolver turns a host name into its addresses as text, in resolver order.
using Resolver = std::function<runtime::Result<std::vector<std::string>>(const std::string& host)>;
// SystemResolver asks getaddrinfo (AF_UNSPEC, SOCK_STREAM).
runtime::Result<std::vector<std::string>> SystemResolver(const std::string& host);

// GetOrResolveBindStr gives the bind text of a literal, or one bind text per
// resolved address of a host name; empty when invalid or unresolvable.
std::vector<std::string> GetOrResolveBindStr(std::string_view s, const Resolver& resolve = SystemResolver);

}  // namespace qb::xnet
