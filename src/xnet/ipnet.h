#pragma once
// IP networks in CIDR notation, for proxy bypass lists.

#include <optional>
#include <string_view>

#include "xnet/addr.h"

namespace qb::xnet {

// IPNet is an address masked to its first `bits` bits: an IPv4 network holds
// IPv4 addresses (also in IPv4-mapped form), an IPv6 network 16-byte ones.
struct IPNet {
  IP ip;
  int bits = 0;
  bool Contains(const IP& addr) const;
};

// ParseCIDR reads "10.0.0.0/8" or "fd00::/8"; the address need not be the
// network's first one. None for any other text.
std::optional<IPNet> ParseCIDR(std::string_view s);

// SameIP: equal addresses, an IPv4 one equal to its IPv4-mapped form.
bool SameIP(const IP& a, const IP& b);

// IsLoopback: 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool IsLoopback(const IP& ip);

}  // namespace qb::xnet
