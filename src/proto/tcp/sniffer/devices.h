#pragma once
// Capture devices and the expansion of bindings into per-device addresses.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "proto/pcap/pcap.h"
#include "runtime/result.h"
#include "xnet/addr.h"

namespace qb::proto::tcp::sniffer {

// The device that stands in for a real one when a capture file is read.
inline constexpr char kTestDevice[] = "QBtestDEV";
inline constexpr char kAnyDevice[] = "any";
// Live handles never get a read time-out below this (milliseconds).
inline constexpr int kMinTimeoutMs = 10;

// Netdevice is one capture device with the server addresses to watch on it.
struct Netdevice {
  std::string Name;
  std::vector<xnet::TCPAddr> Binds;
  bool IsLoopback = false;
  std::optional<runtime::Error> Err;

  // Port is the one port all Binds share, else -1 (also when empty).
  int Port() const;
  // String: "name(Error IsLoopback a | b)".
  std::string String() const;
};

// HostInterface is one interface as the host lists it (getifaddrs), with
// its addresses as "addr/prefix" texts.
struct HostInterface {
  std::string Name;
  std::string Flags;  // "up|loopback|..."
  std::vector<std::string> Addrs;
};

// DeviceListing is where device and interface lists come from; tests
// replace it (ReplaceDeviceListing) to run over a made-up host.
struct DeviceListing {
  std::function<runtime::Result<std::vector<pcap::Interface>>()> Pcap;
  std::function<runtime::Result<std::vector<HostInterface>>()> Host;
};
// ReplaceDeviceListing installs `l` and returns the previous listing.
DeviceListing ReplaceDeviceListing(DeviceListing l);
// SystemHostInterfaces lists the host's interfaces through getifaddrs.
runtime::Result<std::vector<HostInterface>> SystemHostInterfaces();

// NetworkDevices names the devices to monitor: up, not "any", with an IP.
runtime::Result<std::vector<std::string>> NetworkDevices();
// BindingOptions say how bindings are expanded into device addresses.
struct BindingOptions {
  bool ipv6 = false;   // IPv6 addresses may appear in a result; off, every address is IPv4
  bool quiet = false;  // write none of the expansion's log lines
};
// GetCaptureDevices expands the binding text for `captureDevice` (or every
// monitored device) and applies the loopback hook.
std::vector<Netdevice> GetCaptureDevices(const std::string& captureDevice, const std::string& bindings,
                                         BindingOptions o);
// DenormalizeBindings expands the binding text for one device.
Netdevice DenormalizeBindings(const std::string& bindings, BindingOptions o, const std::string& device);
// SniffableDeviceIPs gives the global unicast addresses of the host
// interfaces whose name matches `pattern` (RE2, partial match).
std::vector<xnet::IP> SniffableDeviceIPs(const std::string& pattern, bool ipv6);
// addAddressesToLoopbacks gives every loopback device the addresses of the
// other devices that it lacks.
void addAddressesToLoopbacks(std::vector<Netdevice>& devices);

}  // namespace qb::proto::tcp::sniffer
