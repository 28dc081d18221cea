#include "xnet/addr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "runtime/text.h"

namespace qb::xnet {

namespace {

using runtime::IsDigit;
using runtime::SplitAll;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted quad; leading zeros are decimal (010 is 10).
bool ParseIPv4(std::string_view s, uint8_t* out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || !IsDigit(s[i])) return false;
    unsigned v = 0;
    while (i < s.size() && IsDigit(s[i])) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      if (v > 255) return false;
      ++i;
    }
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// One side of "::" as 16-bit groups; `tailAllowed` lets its last group be a
// dotted IPv4 address (worth two groups).
bool ParseGroups(std::string_view s, bool tailAllowed, std::vector<uint16_t>& groups) {
  if (s.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t colon = s.find(':', start);
    const std::string_view g = s.substr(start, colon == std::string_view::npos ? s.size() - start : colon - start);
    const bool last = colon == std::string_view::npos;
    if (g.empty()) return false;
    if (last && tailAllowed && g.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (!ParseIPv4(g, v4)) return false;
      groups.push_back(static_cast<uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<uint16_t>(v4[2] << 8 | v4[3]));
      return true;
    }
    if (g.size() > 4) return false;
    unsigned v = 0;
    for (char c : g) {
      const int h = HexValue(c);
      if (h < 0) return false;
      v = v << 4 | static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<uint16_t>(v));
    if (last) return true;
    start = colon + 1;
  }
}

bool ParseIPv6(std::string_view s, uint8_t* out) {
  std::vector<uint16_t> head, tail;
  const size_t dc = s.find("::");
  if (dc == std::string_view::npos) {
    if (!ParseGroups(s, true, head) || head.size() != 8) return false;
  } else {
    if (s.find("::", dc + 1) != std::string_view::npos) return false;
    if (!ParseGroups(s.substr(0, dc), false, head)) return false;
    if (!ParseGroups(s.substr(dc + 2), true, tail)) return false;
    if (head.size() + tail.size() > 7) return false;
  }
  std::array<uint16_t, 8> all{};
  for (size_t i = 0; i < head.size(); ++i) all[i] = head[i];
  for (size_t i = 0; i < tail.size(); ++i) all[8 - tail.size() + i] = tail[i];
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(all[i]);
  }
  return true;
}

bool IsMapped(const IP& ip) {
  if (ip.size() != 16) return false;
  for (size_t i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

struct IPPort {
  IP ip;
  uint16_t port = 0;
};

std::string BindText(const IP& ip, uint16_t port) {
  const std::string text = IPString(ip);
  if (ip.size() == 4) return text + ":" + std::to_string(port);
  return "[" + text + "]:" + std::to_string(port);
}

}  // namespace

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

IP ParseIPLiteral(std::string_view s) {
  IP out;
  if (s.find(':') != std::string_view::npos) {
    out.resize(16);
    if (!ParseIPv6(s, out.data())) out.clear();
  } else {
    out.resize(4);
    if (!ParseIPv4(s, out.data())) out.clear();
  }
  return out;
}

IP To4(const IP& ip) {
  if (ip.size() == 4) return ip;
  if (IsMapped(ip)) return IP(ip.begin() + 12, ip.end());
  return {};
}

bool IsUnspecified(const IP& ip) {
  if (ip.size() != 4 && ip.size() != 16) return false;
  for (uint8_t b : ip)
    if (b != 0) return false;
  return true;
}

std::string IPString(const IP& ip) {
  const IP v4 = To4(ip);
  if (v4.size() == 4) {
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
  }
  if (ip.size() != 16) return "";
  uint16_t g[8];
  for (size_t i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // The first longest run of two or more zero groups becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (g[i] >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

std::string TCPAddr::String() const {
  const IP v4 = To4(ip);
  return BindText(v4.empty() ? ip : v4, port);
}

IP GetIP(std::string_view s) {
  if (s.size() < 2) return {};
  if (s.front() == '[') {
    if (s.back() != ']') return {};
    s = s.substr(1, s.size() - 2);
  }
  IP ip = ParseIPLiteral(s);
  if (IsMapped(ip)) return To4(ip);
  return ip;
}

std::string GetIPStr(std::string_view s) { return IPString(GetIP(s)); }

// getIPandPort is the parser behind GetBindStr; its caller always passes
// wildcard = true, which admits "0:port" for the IPv6 unspecified address.
static std::optional<IPPort> getIPandPort(std::string_view s, bool wildcard) {
  if (s.size() < 3 || (s.size() == 3 && !wildcard)) return std::nullopt;
  const auto withPort = [](std::string_view host, std::string_view port) -> std::optional<IPPort> {
    const auto p = ParsePort(port);
    if (!p) return std::nullopt;
    IP ip = GetIP(host);
    if (ip.empty()) return std::nullopt;
    return IPPort{std::move(ip), *p};
  };
  if (s.front() == '[') {
    const auto pieces = SplitAll(s.substr(1), "]:");
    if (pieces.size() != 2 || pieces[0].size() < 2 || pieces[1].empty()) return std::nullopt;
    return withPort(pieces[0], pieces[1]);
  }
  const auto pieces = SplitAll(s, ":");
  if (pieces.size() == 2) {
    if (pieces[0].size() >= 7 && !pieces[1].empty()) return withPort(pieces[0], pieces[1]);
    if (wildcard && pieces[0] == "0" && !pieces[1].empty()) {
      const auto p = ParsePort(pieces[1]);
      if (!p) return std::nullopt;
      return IPPort{IP(16, 0), *p};
    }
    return std::nullopt;
  }
  if (pieces.size() > 2) {
    const size_t last = s.rfind(':');
    return withPort(s.substr(0, last), s.substr(last + 1));
  }
  return std::nullopt;
}

std::string GetBindStr(std::string_view s) {
  const auto r = getIPandPort(s, true);
  if (!r) return "";
  return BindText(r->ip, r->port);
}

HostPort SplitHostAndPort(std::string_view s) {
  if (s.find_first_of(" ,@!") != std::string_view::npos) return {};
  const size_t last = s.rfind(':');
  if (last == std::string_view::npos || last == 0 || last == s.size() - 1) return {};
  std::string_view host = s.substr(0, last);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};
  const auto port = ParsePort(s.substr(last + 1));
  if (!port) return {};
  return HostPort{std::string(host), *port};
}

runtime::Result<std::vector<std::string>> SystemResolver(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return runtime::Error(gai_strerror(rc));
  std::vector<std::string> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      out.push_back(IPString(IP(b, b + 4)));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      out.push_back(IPString(IP(b, b + 16)));
    }
  }
  freeaddrinfo(res);
  return out;
}

std::vector<std::string> GetOrResolveBindStr(std::string_view s, const Resolver& resolve) {
  std::string bind = GetBindStr(s);
  if (!bind.empty()) return {std::move(bind)};
  const HostPort hp = SplitHostAndPort(s);
  if (hp.host.empty()) return {};
  const auto addrs = resolve(hp.host);
  if (!addrs.ok()) return {};
  std::vector<std::string> out;
  for (const std::string& a : *addrs) {
    const std::string text = GetIPStr(a);
    if (text.empty()) continue;
    if (text.find(':') != std::string::npos) {
      out.push_back("[" + text + "]:" + std::to_string(hp.port));
    } else {
      out.push_back(text + ":" + std::to_string(hp.port));
    }
  }
  return out;
}

}  // namespace qb::xnet
