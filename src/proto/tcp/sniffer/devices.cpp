#include "proto/tcp/sniffer/devices.h"

namespace qb::proto::tcp::sniffer {

int Netdevice::Port() const {
  if (Binds.empty()) return -1;
  const uint16_t p = Binds.front().port;
  for (const auto& b : Binds)
    if (b.port != p) return -1;
  return p;
}

std::string Netdevice::String() const {
  std::string out = Name + "(";
  if (Err) out += "Error ";
  if (IsLoopback) out += "IsLoopback ";
  for (size_t i = 0; i < Binds.size(); ++i) {
    if (i > 0) out += " | ";
    out += Binds[i].String();
  }
  return out + ")";
}

}  // namespace qb::proto::tcp::sniffer
