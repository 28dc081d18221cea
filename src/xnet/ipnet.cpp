#include "xnet/ipnet.h"

#include <algorithm>

namespace qb::xnet {

namespace {

uint8_t MaskByte(int bits, size_t i) {
  const int keep = std::clamp(bits - static_cast<int>(i * 8), 0, 8);
  return static_cast<uint8_t>(0xff00 >> keep);
}

}  // namespace

bool IPNet::Contains(const IP& addr) const {
  IP x = addr;
  if (ip.size() == 4) {
    x = To4(addr);
    if (x.empty()) return false;
  } else if (x.size() == 4) {
    x = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, x[0], x[1], x[2], x[3]};
  }
  if (x.size() != ip.size()) return false;
  for (size_t i = 0; i < ip.size(); ++i) {
    if ((x[i] & MaskByte(bits, i)) != ip[i]) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  IPNet n;
  n.ip = ParseIPLiteral(s.substr(0, slash));
  if (n.ip.empty()) return std::nullopt;
  const std::string_view b = s.substr(slash + 1);
  if (b.empty() || b.size() > 3 || (b.size() > 1 && b[0] == '0')) return std::nullopt;
  for (char c : b) {
    if (c < '0' || c > '9') return std::nullopt;
    n.bits = n.bits * 10 + (c - '0');
  }
  if (n.bits > static_cast<int>(n.ip.size() * 8)) return std::nullopt;
  for (size_t i = 0; i < n.ip.size(); ++i) n.ip[i] &= MaskByte(n.bits, i);
  return n;
}

bool SameIP(const IP& a, const IP& b) {
  const IP a4 = To4(a), b4 = To4(b);
  if (!a4.empty() || !b4.empty()) return a4 == b4;
  return a == b;
}

bool IsLoopback(const IP& ip) {
  const IP v4 = To4(ip);
  if (!v4.empty()) return v4[0] == 127;
  return ip.size() == 16 && std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; }) && ip[15] == 1;
}

}  // namespace qb::xnet
