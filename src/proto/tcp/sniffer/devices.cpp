#include "proto/tcp/sniffer/devices.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "log/log.h"
#include "sys/ps/bindings.h"
#include "xnet/ipnet.h"

namespace qb::proto::tcp::sniffer {

using runtime::Error;
using runtime::Result;

namespace {

std::mutex& ListingMu() {
  static std::mutex m;
  return m;
}

DeviceListing& Listing() {
  static DeviceListing l{pcap::FindAllDevs, SystemHostInterfaces};
  return l;
}

DeviceListing CurrentListing() {
  std::lock_guard<std::mutex> lock(ListingMu());
  return Listing();
}

// Expansion lines are written only when the caller is not quiet.
template <typename... A>
void Linef(bool quiet, log::LogLevel level, std::string_view fmt, const A&... args) {
  if (!quiet) log::Writef(level, log::FormatAt(fmt), args...);
}
template <typename... A>
void Line(bool quiet, log::LogLevel level, const A&... args) {
  if (!quiet) log::Writeln(level, args...);
}

void usePcapPackage() {
  static std::atomic<bool> announced{false};
  if (!announced.exchange(true)) log::Printf("Using pcap package to list network interfaces");
}

std::vector<std::string> Texts(const std::vector<xnet::IP>& ips) {
  std::vector<std::string> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) out.push_back(xnet::IPString(ip));
  return out;
}

bool IsLinkLocalUnicast(const xnet::IP& ip) {
  const xnet::IP v4 = xnet::To4(ip);
  if (v4.size() == 4) return v4[0] == 169 && v4[1] == 254;
  return ip.size() == 16 && ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}
bool IsLinkLocalMulticast(const xnet::IP& ip) {
  const xnet::IP v4 = xnet::To4(ip);
  if (v4.size() == 4) return v4[0] == 224 && v4[1] == 0 && v4[2] == 0;
  return ip.size() == 16 && ip[0] == 0xff && (ip[1] & 0x0f) == 0x02;
}
bool IsMulticast(const xnet::IP& ip) {
  const xnet::IP v4 = xnet::To4(ip);
  if (v4.size() == 4) return (v4[0] & 0xf0) == 0xe0;
  return ip.size() == 16 && ip[0] == 0xff;
}
bool IsGlobalUnicast(const xnet::IP& ip) {
  const xnet::IP v4 = xnet::To4(ip);
  if (v4.size() == 4 && v4 == xnet::IP{255, 255, 255, 255}) return false;
  return (v4.size() == 4 || ip.size() == 16) && !xnet::IsUnspecified(ip) && !xnet::IsLoopback(ip) && !IsMulticast(ip) &&
         !IsLinkLocalUnicast(ip);
}

// The address of an "addr/prefix" text, or none.
xnet::IP ParseAddrText(const std::string& text) { return xnet::ParseIPLiteral(text.substr(0, text.find('/'))); }

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(',', start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

struct Sniffable {
  std::vector<std::string> addrs;
  bool loopback = false;
};

Sniffable SniffableAddrs(const std::string& name, BindingOptions o) {
  Sniffable out;
  std::optional<pcap::Interface> dev;
  if (auto all = CurrentListing().Pcap(); all.ok()) {
    for (auto& itf : *all) {
      if (itf.Name == name) {
        dev = std::move(itf);
        break;
      }
    }
  }
  if (!dev) {
    Linef(o.quiet, log::kInfo, "no iface matches %s", name);
    return out;
  }
  out.loopback = dev->IsLoopback();
  if (dev->Addresses.empty()) {
    Linef(o.quiet, log::kInfo, "iface %s has no addr", name);
    return out;
  }
  for (const xnet::IP& ip : dev->Addresses) {
    const std::string text = xnet::IPString(ip);
    if (text.empty()) continue;
    if (!IsLinkLocalUnicast(ip) && !IsLinkLocalMulticast(ip) && !IsMulticast(ip) && !xnet::IsUnspecified(ip)) {
      out.addrs.push_back(text);
    } else if (out.loopback && (text == "0.0.0.0" || text.rfind("169.254.", 0) == 0)) {
      Linef(o.quiet, log::kInfo, "iface %s will be used to sniff localhost", name);
      out.addrs.emplace_back("127.0.0.1");
      if (o.ipv6) out.addrs.emplace_back("::1");
    }
  }
  if (out.addrs.empty()) {
    Linef(o.quiet, log::kInfo, "iface %s does not have sniffable addresses: %v", name, Texts(dev->Addresses));
  } else {
    Linef(o.quiet, log::kInfo, "iface %s has addr: %v", name, out.addrs);
  }
  return out;
}

// ResolveTCPAddr turns a bind text into an address: literals directly,
// names through the resolver (first answer, IPv4 preferred).
Result<xnet::TCPAddr> ResolveTCPAddr(const std::string& bind) {
  const xnet::HostPort hp = xnet::SplitHostAndPort(bind);
  if (hp.host.empty()) return Error("address " + bind + ": invalid address");
  xnet::IP ip = xnet::GetIP(hp.host);
  if (ip.empty()) {
    auto addrs = xnet::SystemResolver(hp.host);
    if (!addrs.ok()) return Error("lookup " + hp.host + ": " + addrs.error().message());
    for (const auto& a : *addrs) {
      xnet::IP cand = xnet::GetIP(a);
      if (cand.size() == 4) {
        ip = std::move(cand);
        break;
      }
      if (ip.empty()) ip = std::move(cand);
    }
    if (ip.empty()) return Error("lookup " + hp.host + ": no suitable address");
  }
  return xnet::TCPAddr{std::move(ip), hp.port};
}

std::string Family(const xnet::IP& ip) { return xnet::To4(ip).size() == 4 ? "(IPv4)" : "(IPv6)"; }

std::string HostFlags(unsigned flags) {
  std::string out;
  const std::pair<unsigned, const char*> names[] = {{IFF_UP, "up"},
                                                    {IFF_BROADCAST, "broadcast"},
                                                    {IFF_LOOPBACK, "loopback"},
                                                    {IFF_POINTOPOINT, "pointtopoint"},
                                                    {IFF_MULTICAST, "multicast"},
                                                    {IFF_RUNNING, "running"}};
  for (const auto& [bit, name] : names) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

int PrefixBits(const uint8_t* mask, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(mask[i]);
  return bits;
}

void logInterfacesInfo() {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  sys::ps::NetNamespaceScope ns;
  const DeviceListing l = CurrentListing();
  auto devs = l.Pcap();
  if (!devs.ok()) {
    log::Warnf("IFlist/pcap: cannot list network interfaces: %v", devs.error());
  } else if (devs->empty()) {
    log::Warnf("IFlist/pcap: no network interfaces detected");
  } else {
    std::string line = "IFlist/pcap:";
    for (const auto& d : *devs) {
      line += runtime::Format(" <Iface: %s Flags: %s Addrs: %v>", d.Name, d.FlagsString(), Texts(d.Addresses));
    }
    log::Printf("%s", line);
  }
  auto host = l.Host();
  if (!host.ok()) {
    log::Warnf("IFlist/net: cannot list network interfaces: %v", host.error());
  } else if (host->empty()) {
    log::Warnf("IFlist/net: no network interfaces detected");
  } else {
    std::string line = "IFlist/net:";
    for (const auto& h : *host) line += runtime::Format(" <Iface: %s Flags: %s Addrs: %v>", h.Name, h.Flags, h.Addrs);
    log::Printf("%s", line);
  }
}

}  // namespace

DeviceListing ReplaceDeviceListing(DeviceListing l) {
  std::lock_guard<std::mutex> lock(ListingMu());
  DeviceListing old = std::move(Listing());
  Listing() = std::move(l);
  return old;
}

Result<std::vector<HostInterface>> SystemHostInterfaces() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return Error(std::string("route ip+net: ") + std::strerror(errno));
  std::vector<HostInterface> out;
  for (const ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const HostInterface& h) { return h.Name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back(HostInterface{a->ifa_name, HostFlags(a->ifa_flags), {}});
      it = out.end() - 1;
    }
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
      int bits = 32;
      if (a->ifa_netmask)
        bits = PrefixBits(
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr), 4);
      it->Addrs.push_back(xnet::IPString(xnet::IP(b, b + 4)) + "/" + std::to_string(bits));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      int bits = 128;
      if (a->ifa_netmask)
        bits = PrefixBits(
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr), 16);
      xnet::IP ip(b, b + 16);
      // A mapped address still prints in its IPv6 form here.
      std::string text = xnet::To4(ip).empty() ? xnet::IPString(ip) : "::ffff:" + xnet::IPString(ip);
      it->Addrs.push_back(text + "/" + std::to_string(bits));
    }
  }
  freeifaddrs(all);
  return out;
}

int Netdevice::Port() const {
  if (Binds.empty()) return -1;
  const uint16_t p = Binds.front().port;
  for (const auto& b : Binds)
    if (b.port != p) return -1;
  return p;
}

std::string Netdevice::String() const {
  std::string binds;
  for (size_t i = 0; i < Binds.size(); ++i) {
    if (i > 0) binds += " | ";
    binds += Binds[i].String();
  }
  return runtime::Format("%s(%s%s)", Name, std::string(Err ? "Error " : "") + (IsLoopback ? "IsLoopback " : ""), binds);
}

Result<std::vector<std::string>> NetworkDevices() {
  sys::ps::NetNamespaceScope ns;
  usePcapPackage();
  auto devs = CurrentListing().Pcap();
  if (!devs.ok()) return Error(runtime::Format("Cannot list network interfaces: %v", devs.error()));
  std::vector<std::string> out;
  for (const auto& d : *devs) {
    const bool monitored = (d.Flags & pcap::kFlagUp) && d.Name != kAnyDevice && !d.Addresses.empty();
    log::Debugf("%s <Iface: %s> <Flags: %s> <Desc: %s> <Addrs: %v>", monitored ? "Monitoring" : "Ignoring", d.Name,
                d.FlagsString(), d.Description, Texts(d.Addresses));
    if (monitored) out.push_back(d.Name);
  }
  if (out.empty()) return Error("No valid network interfaces detected");
  return out;
}

std::vector<Netdevice> GetCaptureDevices(const std::string& captureDevice, const std::string& bindings,
                                         BindingOptions o) {
  logInterfacesInfo();
  std::vector<std::string> names;
  if (!captureDevice.empty()) {
    names.push_back(captureDevice);
  } else if (auto nd = NetworkDevices(); nd.ok()) {
    names = std::move(*nd);
  }
  std::vector<Netdevice> out;
  for (const auto& name : names) {
    Netdevice d = DenormalizeBindings(bindings, o, name);
    if (!d.Err) out.push_back(std::move(d));
  }
  addAddressesToLoopbacks(out);
  return out;
}

namespace {

// DeviceAddresses gathers the address texts of `device` into `gathered`;
// false when it has none, with `out` saying why (an error, or a device that
// cannot be sniffed).
bool DeviceAddresses(const std::string& device, BindingOptions o, Netdevice& out, std::vector<std::string>& gathered) {
  if (device == kTestDevice) {
    gathered = {"127.0.0.1", "::1"};
    Linef(o.quiet, log::kInfo, "testing device addr: %v", gathered);
    return true;
  }
  if (device == kAnyDevice) {
    auto host = CurrentListing().Host();
    if (host.ok()) {
      for (const auto& h : *host) gathered.insert(gathered.end(), h.Addrs.begin(), h.Addrs.end());
    }
    if (!host.ok() || gathered.empty()) {
      const std::string why = host.ok() ? "no addresses" : host.error().message();
      out.Err = Error(runtime::Format("iface %s error retrieving addresses: %s", device, why));
      Linef(o.quiet, log::kWarn, "%s", out.Err->message());
      return false;
    }
    Linef(o.quiet, log::kInfo, "iface %s addresses: %v", device, gathered);
    return true;
  }
  Sniffable s = SniffableAddrs(device, o);
  out.IsLoopback = s.loopback;
  if (s.addrs.empty()) return false;
  gathered = std::move(s.addrs);
  return true;
}

// DeviceFamilies are the parsed addresses of a device and the families it
// serves; an unspecified IPv6 address serves IPv4 too.
struct DeviceFamilies {
  struct Kept {
    std::string text;
    xnet::IP ip;  // 4 bytes for IPv4 (mapped ones included)
  };
  std::vector<Kept> kept;
  bool hasV4 = false, hasV6 = false;
};

DeviceFamilies Families(const std::vector<std::string>& gathered) {
  DeviceFamilies f;
  for (const auto& text : gathered) {
    xnet::IP ip = ParseAddrText(text);
    if (ip.empty()) continue;
    if (xnet::To4(ip).size() == 4) {
      f.hasV4 = true;
      f.kept.push_back({text, xnet::To4(ip)});
    } else {
      f.hasV6 = true;
      if (xnet::IsUnspecified(ip)) f.hasV4 = true;
      f.kept.push_back({text, std::move(ip)});
    }
  }
  return f;
}

// BindsOnDevice resolves each binding and gives the addresses it stands for
// on the device: a specific address as it is (when the device serves its
// family), an unspecified one as every device address of the families it
// takes in.
std::vector<xnet::TCPAddr> BindsOnDevice(const std::vector<std::string>& binds, const DeviceFamilies& f,
                                         BindingOptions o) {
  std::vector<xnet::TCPAddr> found;
  for (const auto& bind : binds) {
    auto resolved = ResolveTCPAddr(bind);
    if (!resolved.ok()) {
      Linef(o.quiet, log::kWarn, "Unable to resolve TCP address %s: %s", bind, resolved.error().message());
      continue;
    }
    xnet::TCPAddr addr = std::move(*resolved);
    bool bindIsV4 = false;
    if (xnet::To4(addr.ip).size() == 4) {
      addr.ip = xnet::To4(addr.ip);
      if (!f.hasV4) {
        Line(o.quiet, log::kInfo, "ResolveTCPAddr", bind, "=>", addr, "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      Line(o.quiet, log::kInfo, "ResolveTCPAddr", bind, "=>", addr, "(IPv4)");
      bindIsV4 = true;
    } else if (o.ipv6 && f.hasV6) {
      Line(o.quiet, log::kInfo, "ResolveTCPAddr", bind, "=>", addr, "(IPv6)");
    } else {
      if (!xnet::IsUnspecified(addr.ip)) {
        Line(o.quiet, log::kInfo, "ResolveTCPAddr", bind, "=>", addr, "(IPv6) -- skipping (specific IPv6)");
        continue;
      }
      const xnet::TCPAddr v4{xnet::IP(4, 0), addr.port};
      Line(o.quiet, log::kInfo, "ResolveTCPAddr", bind, "=>", addr, "(IPv6) =>", v4, "(IPv4)");
      addr = v4;
      bindIsV4 = true;
    }
    if (xnet::IsUnspecified(addr.ip)) {
      Line(o.quiet, log::kDebug, "tcpAddr IP IsUnspecified");
      for (const DeviceFamilies::Kept& k : f.kept) {
        const std::string ipText = xnet::IPString(k.ip);
        if (k.ip.size() == 4) {
          Line(o.quiet, log::kDebug, "if", k.text, "ip", ipText, "(IPv4)");
          found.push_back({k.ip, addr.port});
        } else if (bindIsV4) {
          Line(o.quiet, log::kDebug, "if", k.text, "ip", ipText, "(IPv6) -- skipping (bind is IPv4)");
        } else {
          Line(o.quiet, log::kDebug, "if", k.text, "ip", ipText, "(IPv6)");
          found.push_back({k.ip, addr.port});
        }
      }
    } else {
      Linef(o.quiet, log::kDebug, "ip %s %s", xnet::IPString(addr.ip), Family(addr.ip));
      found.push_back(addr);
    }
  }
  return found;
}

// AddSortedBinds adds `found` to the device's binds in the order of their
// texts, each text once.
void AddSortedBinds(Netdevice& out, std::vector<xnet::TCPAddr> found, BindingOptions o) {
  std::vector<std::pair<std::string, xnet::TCPAddr>> byText;
  byText.reserve(found.size());
  for (auto& a : found) byText.emplace_back(a.String(), std::move(a));
  std::sort(byText.begin(), byText.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  byText.erase(
      std::unique(byText.begin(), byText.end(), [](const auto& x, const auto& y) { return x.first == y.first; }),
      byText.end());
  for (auto& [text, a] : byText) {
    Linef(o.quiet, log::kInfo, "Bind: %s %s", text, Family(a.ip));
    out.Binds.push_back(std::move(a));
  }
}

}  // namespace

Netdevice DenormalizeBindings(const std::string& bindings, BindingOptions o, const std::string& device) {
  Linef(o.quiet, log::kInfo, "bindingscsv %s iface %s", bindings, device);
  const std::vector<std::string> binds = SplitComma(bindings);
  sys::ps::NetNamespaceScope ns;
  if (!o.quiet) usePcapPackage();

  Netdevice out;
  out.Name = device;
  std::vector<std::string> gathered;
  if (!DeviceAddresses(device, o, out, gathered)) return out;
  const DeviceFamilies f = Families(gathered);
  if (!f.hasV4 && !f.hasV6) {
    out.Err = Error(runtime::Format("iface %s does not support IPv4 nor IPv6", device));
    Linef(o.quiet, log::kInfo, "%s", out.Err->message());
    return out;
  }
  AddSortedBinds(out, BindsOnDevice(binds, f, o), o);
  return out;
}

std::vector<xnet::IP> SniffableDeviceIPs(const std::string& pattern, bool ipv6) {
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return {};
  auto host = CurrentListing().Host();
  if (!host.ok()) return {};
  std::vector<xnet::IP> out;
  std::set<std::string> seen;
  for (const auto& h : *host) {
    if (!RE2::PartialMatch(h.Name, re)) continue;
    for (const auto& text : h.Addrs) {
      xnet::IP ip = ParseAddrText(text);
      if (ip.empty() || !IsGlobalUnicast(ip)) continue;
      const bool v4 = xnet::To4(ip).size() == 4;
      if (!v4 && !ipv6) continue;
      if (v4) ip = xnet::To4(ip);
      if (seen.insert(xnet::IPString(ip)).second) out.push_back(std::move(ip));
    }
  }
  return out;
}

void addAddressesToLoopbacks(std::vector<Netdevice>& devices) {
  std::vector<xnet::TCPAddr> others;
  std::set<std::string> seen;
  for (const auto& d : devices) {
    if (d.IsLoopback || d.Err) continue;
    for (const auto& b : d.Binds)
      if (seen.insert(b.String()).second) others.push_back(b);
  }
  for (auto& d : devices) {
    if (!d.IsLoopback || d.Err) continue;
    std::set<std::string> own;
    for (const auto& b : d.Binds) own.insert(b.String());
    for (const auto& b : others)
      if (!own.count(b.String())) d.Binds.push_back(b);
  }
}

}  // namespace qb::proto::tcp::sniffer
