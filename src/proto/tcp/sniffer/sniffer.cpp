#include "proto/tcp/sniffer/sniffer.h"

#include <algorithm>

#include "log/log.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "sys/ps/bindings.h"

namespace qb::proto::tcp::sniffer {

using runtime::Error;
using runtime::Format;
using runtime::Result;
using runtime::Status;

namespace {

using runtime::Join;
using runtime::ReplaceAll;

using pcap::pkt::kDltEthernet;

// WarnUndecodedLinkType says at the start of a capture whose frames the
// decoder cannot read that it will decode nothing; the capture runs on, its
// frames counted as "unkdlt".
void WarnUndecodedLinkType(std::string_view capture, int32_t dlt) {
  const auto& decoded = pcap::pkt::kDecodedLinkTypes;
  if (std::find(std::begin(decoded), std::end(decoded), dlt) != std::end(decoded)) return;
  std::vector<std::string> names;
  for (int32_t d : decoded) names.push_back(Format("%d (%s)", d, pcap::LinkTypeName(d)));
  log::Warnf("%s: link type %d (%s) is not decoded; the decoder reads link types %s", capture, dlt,
             pcap::LinkTypeName(dlt), Join(names, ", "));
}

std::string AddrText(const xnet::IP& ip) {
  xnet::IP v4 = xnet::To4(ip);
  return xnet::IPString(v4.empty() ? ip : v4);
}

bool IsIPv4(const xnet::IP& ip) { return !xnet::To4(ip).empty(); }

}  // namespace

std::string_view CapSyncModeName(CapSyncMode m) {
  switch (m) {
    case CapSyncMode::kModeSync:
      return "sync";
    case CapSyncMode::kModeAsync:
      return "async";
    case CapSyncMode::kModeAuto:
      return "auto";
  }
  return {};
}

Result<pcap::pkt::TcpPacket> LibpcapTcpPacketGenerator::GetPacket() {
  for (;;) {
    auto [packet, code] = handle_->NextEx2();
    if (code == 1) return std::move(packet);
    if (code != 0) return Error::Eof();
  }
}

std::string CaptureFilter(const Netdevice& dev, const SnifferOptions& opts, int32_t dlt) {
  const unsigned bits = std::min<unsigned>(opts.subsampling, 8);
  const bool subsample = bits != 0;
  const std::string mask = bits == 8 ? "" : "&" + std::to_string((1u << bits) - 1);
  const bool allIPv4 =
      std::all_of(dev.Binds.begin(), dev.Binds.end(), [](const xnet::TCPAddr& a) { return IsIPv4(a.ip); });
  std::string filter = allIPv4 ? "ip proto \\tcp and (" : "tcp and (";
  const int port = dev.Port();
  if (port != -1 && dev.Binds.size() >= 2 && !subsample) {
    std::vector<std::string> hosts;
    for (const xnet::TCPAddr& a : dev.Binds) hosts.push_back("dst host " + AddrText(a.ip));
    std::string dst = Join(hosts, " or ");
    std::string src = dst;
    ReplaceAll(src, "dst", "src");
    filter += Format("(dst port %d and (%s)) or (src port %d and (%s))", port, dst, port, src);
  } else {
    std::vector<std::string> clauses;
    for (const xnet::TCPAddr& a : dev.Binds) {
      const std::string host = AddrText(a.ip);
      if (subsample && IsIPv4(a.ip)) {
        clauses.push_back(
            Format("(dst host %s and dst port %d and tcp[1]%s=0) or (src host %s and src port %d and tcp[3]%s=0)", host,
                   a.port, mask, host, a.port, mask));
      } else {
        clauses.push_back(
            Format("(dst host %s and dst port %d) or (src host %s and src port %d)", host, a.port, host, a.port));
      }
    }
    filter += Join(clauses, " or ");
  }
  filter += ")";
  if (opts.vlanLevel > 0 && dlt == kDltEthernet) {
    const std::string f = "(" + filter + ")";
    filter = f;
    for (int level = 0; level < opts.vlanLevel; ++level) {
      filter += level == 0 && opts.vlanID != 0 ? Format(" or ((vlan %d) and %s)", opts.vlanID, f)
                                               : " or (vlan and " + f + ")";
    }
  }
  return filter;
}

Status TcpConnectionSniffer::setup(const Netdevice& dev, const SnifferOptions& opts,
                                   TcpConnectionHandlerFactory factory) {
  device_ = dev.Name;
  if (dev.Binds.empty() || dev.Err) return Error(Format("sniffer.setup error: %v", dev));
  const int32_t dlt = handle_->Datalink();
  if (opts.vlanLevel > 0 && dlt != kDltEthernet) {
    log::Debugln("Cannot support VLAN in", device_, "due to DLT:", dlt, "!= DLT_EN10MB");
  }
  std::string filter = CaptureFilter(dev, opts, dlt);
  Result<uint32_t> count = handle_->Setfilter(filter);
  static constexpr std::string_view kIPProto = "ip proto \\tcp";
  if (!count.ok() && count.error().code() == runtime::ErrorCode::kUnknownIpProto) {
    if (size_t at = filter.find(kIPProto); at != std::string::npos) {
      filter.replace(at, kIPProto.size(), "tcp");
      count = handle_->Setfilter(filter);
    }
  }
  if (!count.ok()) {
    handle_->Close();
    return Error(Format("Error: setting filter [%s] on %s failed: %s", filter, device_, count.error()));
  }
  log::Printf("[%s] Applying filter [%d]: %s", device_, *count, filter);
  connections_ = std::make_unique<connTable>();
  handlerFactory_ = std::move(factory);
  supportIPv6_ = opts.ipv6;
  captureResponses_ = opts.captureResponses;
  bindings_ = dev.Binds;
  return {};
}

Result<std::shared_ptr<TcpConnectionSniffer>> NewSnifferOver(std::unique_ptr<TcpPacketGenerator> handle,
                                                             const Netdevice& dev, const SnifferOptions& opts,
                                                             TcpConnectionHandlerFactory factory) {
  auto s = std::make_shared<TcpConnectionSniffer>();
  s->handle_ = std::move(handle);
  Status st = s->setup(dev, opts, std::move(factory));
  if (!st.ok()) return st.error();
  return s;
}

Result<std::unique_ptr<pcap::Pcap>> customPcapOpenLive(const std::string& device, const LiveCaptureOptions& live) {
  sys::ps::NetNamespaceScope ns;
  const int32_t timeoutMs = std::max(live.timeoutMs, static_cast<int32_t>(kMinTimeoutMs));
  auto [h, created] = pcap::Create(device);
  auto failed = [&h = h](std::string_view what, const Error& e) {
    log::Warnln(what, e);
    if (h) h->Close();
    return e;
  };
  if (!created.ok()) return failed("Create failed:", created.error());
  if (Status st = h->SetBufferSize(live.bufferSize); !st.ok()) return failed("SetBufferSize failed:", st.error());
  if (Status st = h->SetSnaplen(live.snaplen); !st.ok()) return failed("SetSnaplen failed:", st.error());
  if (live.promisc) {
    if (Status st = h->SetPromisc(true); !st.ok()) log::Print("Cannot set promiscuous mode");
  }
  if (Status st = h->SetTimeout(timeoutMs); !st.ok()) return failed("SetTimeout failed:", st.error());
  if (Status st = h->Activate(); !st.ok()) return failed("Activate failed:", st.error());
  return std::move(h);
}

Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpConnectionSniffer(const Netdevice& dev,
                                                                      const LiveCaptureOptions& live,
                                                                      const SnifferOptions& opts,
                                                                      TcpConnectionHandlerFactory factory) {
  Result<std::unique_ptr<pcap::Pcap>> h = customPcapOpenLive(dev.Name, live);
  if (!h.ok()) return Error(Format("Openlive(%s) failed: %s", dev.Name, h.error()));
  WarnUndecodedLinkType("capture device " + dev.Name, (*h)->DatalinkType());
  return NewSnifferOver(std::make_unique<LibpcapTcpPacketGenerator>(std::move(*h)), dev, opts, std::move(factory));
}

Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(const std::string& path, const std::string& bindings,
                                                                const SnifferOptions& opts,
                                                                TcpConnectionHandlerFactory factory) {
  auto [h, opened] = pcap::OpenOffline(path);
  if (!opened.ok()) return Error(Format("OpenOffline(%s) failed: %s\n", path, opened.error()));
  WarnUndecodedLinkType("capture file " + path, h->DatalinkType());
  Netdevice dev = DenormalizeBindings(bindings, {.ipv6 = opts.ipv6, .quiet = true}, kTestDevice);
  return NewSnifferOver(std::make_unique<LibpcapTcpPacketGenerator>(std::move(h)), dev, opts, std::move(factory));
}

}  // namespace qb::proto::tcp::sniffer
