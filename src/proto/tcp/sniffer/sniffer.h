#pragma once
// TcpConnectionSniffer: the capture of one device or capture file and the
// tracking of the client connections to its bindings.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proto/pcap/pcap.h"
#include "proto/pcap/stat/stat.h"
#include "proto/tcp/sniffer/connection.h"
#include "proto/tcp/sniffer/conntable.h"
#include "proto/tcp/sniffer/devices.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/utils/u64dllist/list.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "runtime/result.h"
#include "xnet/addr.h"

namespace qb::proto::tcp::sniffer {

// CapSyncMode: where connections are processed.
enum class CapSyncMode : uint8_t {
  kModeSync = 0,   // on the capture task
  kModeAsync = 1,  // each on a task of its own from creation
  kModeAuto = 2,   // moved to its own task once data stays buffered
};
// CapSyncModeName: "sync", "async", "auto" ("" for any other value).
std::string_view CapSyncModeName(CapSyncMode m);

// SnifferOptions: what a sniffer captures and how it follows connections.
struct SnifferOptions {
  // Accept IPv6 packets and bindings, not only IPv4 ones.
  bool ipv6 = false;
  // How many nested VLAN tags the filter also looks through (Ethernet only).
  int vlanLevel = 0;
  // The VLAN id the outermost tag must carry; 0 accepts any.
  int vlanID = 0;
  // Hand the server's responses to the handlers; off, their payload is
  // dropped and only requests are decoded.
  bool captureResponses = true;
  // Keep only the connections whose client port has its low `subsampling`
  // bits zero (1 in 2^n); 0 keeps all, values above 8 count as 8.
  uint8_t subsampling = 0;
};

// LiveCaptureOptions: how a live capture handle is opened.
struct LiveCaptureOptions {
  // The kernel's capture buffer in bytes; 0 leaves libpcap's default.
  int32_t bufferSize = 0;
  // The most bytes kept of each frame; 0 leaves libpcap's default.
  int32_t snaplen = 0;
  // Put the device into promiscuous mode (a failure to do so is logged only).
  bool promisc = false;
  // The read time-out in milliseconds; raised to kMinTimeoutMs when lower.
  int32_t timeoutMs = kMinTimeoutMs;
};

// TcpPacketGenerator is a sniffer's packet source: a capture handle, or a
// scripted stand-in in tests.
class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int32_t Datalink() = 0;
  virtual runtime::Result<pcap::pkt::TcpPacket> GetPacket() = 0;
  virtual runtime::Result<pcap::stat::Stat> GetStats() = 0;
  virtual void LoopWithCallback(int32_t count, pcap::LoopCallback cb) = 0;
  // LoopWithCallbackAllocless calls `batchEnd` after each batch of packets
  // it hands to `cb` and before it waits for more.
  virtual void LoopWithCallbackAllocless(int32_t count, pcap::LoopCallback cb, const pcap::BatchEnd& batchEnd) = 0;
  virtual runtime::Result<uint32_t> Setfilter(const std::string& filter) = 0;
};

// LibpcapTcpPacketGenerator offers a capture handle's operations.
class LibpcapTcpPacketGenerator final : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::unique_ptr<pcap::Pcap> handle) : handle_(std::move(handle)) {}
  void BreakLoop() override { handle_->BreakLoop(); }
  void Close() override { handle_->Close(); }
  int32_t Datalink() override { return handle_->Datalink(); }
  // GetPacket polls until a frame decodes; EOF once the handle reports an end.
  runtime::Result<pcap::pkt::TcpPacket> GetPacket() override;
  runtime::Result<pcap::stat::Stat> GetStats() override { return handle_->Getstats(); }
  void LoopWithCallback(int32_t count, pcap::LoopCallback cb) override {
    handle_->LoopWithCallback(count, std::move(cb));
  }
  void LoopWithCallbackAllocless(int32_t count, pcap::LoopCallback cb, const pcap::BatchEnd& batchEnd) override {
    handle_->LoopWithCallbackAllocless(count, std::move(cb), batchEnd);
  }
  runtime::Result<uint32_t> Setfilter(const std::string& filter) override { return handle_->Setfilter(filter); }

  pcap::Pcap& handle() { return *handle_; }

 private:
  std::unique_ptr<pcap::Pcap> handle_;
};

class TcpConnectionSniffer : public std::enable_shared_from_this<TcpConnectionSniffer> {
 public:
  // Run registers the sniffer and captures on the calling task until the
  // file ends or the loop is broken, then closes every connection. It never
  // lets a fault out; its end breaks every other sniffer's loop too.
  void Run(int64_t maxConn);
  // GetPacketStats: the handle's statistics with ConnTracked; EOF once the
  // run has ended.
  runtime::Result<pcap::stat::Stat> GetPacketStats();

  // Set by the driver before Run.
  bool reportIncompletePayload = false;
  CapSyncMode syncMode = CapSyncMode::kModeSync;
  std::shared_ptr<runtime::Chan<ConnectionState>> ConnectionEvent;
  // The clock of the connection tasks' timers and of the end-of-run wait.
  runtime::Clock* clock = &runtime::SystemClock();
  // The workers of the connection tasks; none: the process's pool.
  runtime::WorkerPool* pool = nullptr;

  const std::string& device() const { return device_; }
  int32_t activeAsyncConns() const { return activeAsyncConns_->load(); }

 private:
  friend runtime::Result<std::shared_ptr<TcpConnectionSniffer>> NewSnifferOver(
      std::unique_ptr<TcpPacketGenerator> handle, const Netdevice& dev, const SnifferOptions& opts,
      TcpConnectionHandlerFactory factory);
  friend void nukeAllSniffers();

  runtime::Status setup(const Netdevice& dev, const SnifferOptions& opts, TcpConnectionHandlerFactory factory);
  void finishRun(const std::exception_ptr& fault);
  bool trackPacket(pcap::pkt::TcpPacket& p);
  void disposeConnection(tcpConnectionKey key, std::unique_lock<std::mutex>& lock);
  void sendEvent(ConnectionState s);
  // forgetConnection removes `c` from the tables if its key still names it.
  void forgetConnection(const tcpConnection& c);
  // asyncEnv is what the connections that turn asynchronous take from the
  // sniffer, made with the first of them. Capture task only.
  const std::shared_ptr<const AsyncEnv>& asyncEnv();
  // handToTask gathers a saved copy of `p` for the task of `c` (without its
  // payload unless `withPayload`); flushRuns hands every gathered run to its
  // task, at the end of each capture batch.
  void handToTask(const std::shared_ptr<tcpConnection>& c, const pcap::pkt::TcpPacket& p, bool withPayload);
  void flushRuns();
  // dropRuns forgets the gathered runs unsent.
  void dropRuns();

  // isBinding: the destination key is one of the bindings.
  bool isBinding(uint64_t dstKey) const;

  std::unique_ptr<connTable> connections_;
  // The runs gathered for connection tasks in the current batch, one per
  // connection; the slots and their room are kept from batch to batch.
  // Capture task only.
  struct GatheredRun {
    std::shared_ptr<tcpConnection> conn;
    std::vector<QueuedPacket> packets;
  };
  std::vector<std::unique_ptr<GatheredRun>> gathered_;
  size_t gatheredUsed_ = 0;
  std::unique_ptr<utils::u64dllist::List> idleConnByUsage_;
  std::shared_ptr<std::atomic<int32_t>> activeAsyncConns_ = std::make_shared<std::atomic<int32_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> streamLimitLosses_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<const AsyncEnv> asyncEnv_;
  TcpConnectionHandlerFactory handlerFactory_;
  std::unique_ptr<TcpPacketGenerator> handle_;
  std::vector<xnet::TCPAddr> bindings_;
  // A few keys as a rule: scanned, not hashed, for every packet.
  std::vector<uint64_t> bindingKeys_;
  std::string device_;
  bool supportIPv6_ = false;
  bool captureResponses_ = true;
};

// NewTcpConnectionSniffer opens `dev` live and installs the capture filter.
runtime::Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpConnectionSniffer(const Netdevice& dev,
                                                                               const LiveCaptureOptions& live,
                                                                               const SnifferOptions& opts,
                                                                               TcpConnectionHandlerFactory factory);
// NewTcpDumpSniffer reads a capture file as the device "QBtestDEV".
runtime::Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(const std::string& path,
                                                                         const std::string& bindings,
                                                                         const SnifferOptions& opts,
                                                                         TcpConnectionHandlerFactory factory);
// NewSnifferOver builds a sniffer over any packet source (the seam of tests).
runtime::Result<std::shared_ptr<TcpConnectionSniffer>> NewSnifferOver(std::unique_ptr<TcpPacketGenerator> handle,
                                                                      const Netdevice& dev, const SnifferOptions& opts,
                                                                      TcpConnectionHandlerFactory factory);

// customPcapOpenLive opens and activates a live handle.
runtime::Result<std::unique_ptr<pcap::Pcap>> customPcapOpenLive(const std::string& device,
                                                                const LiveCaptureOptions& live);

// CaptureFilter composes the filter text for bindings from the options'
// sub-sampling and VLAN fields; vlan clauses apply only when `dlt` is
// Ethernet (1).
std::string CaptureFilter(const Netdevice& dev, const SnifferOptions& opts, int32_t dlt);

// nukeAllSniffers breaks the capture loop of every registered sniffer.
void nukeAllSniffers();
// SubsampleScale is how many connections of the whole traffic one captured
// connection of its family stands for, when `multiplier` is the sub-sampling
// scale: the filter thins IPv4 connections only (an IPv6 binding's clause
// has no client-port test), so an IPv6 one stands for itself.
inline uint64_t SubsampleScale(bool ipv6, uint64_t multiplier) { return ipv6 ? 1 : multiplier; }

// ByteTotals are IP bytes, headers included, by direction.
struct ByteTotals {
  uint64_t requestBytes = 0;
  uint64_t responseBytes = 0;
};

// GetGlobalStats: the bytes seen by all sniffers, by connection family.
struct GlobalStats {
  ByteTotals ipv4;
  ByteTotals ipv6;

  // Scaled: the totals of the whole traffic, each family's times its
  // SubsampleScale (products wrap as unsigned 64-bit numbers).
  ByteTotals Scaled(uint64_t multiplier) const;
};
GlobalStats GetGlobalStats();

// Activity flags: set to 1 for every payload packet handed to a connection;
// the watchdog takes them back to 0 with compare-and-swap.
std::atomic<uint32_t>& RequestActivityFlag();
std::atomic<uint32_t>& ResponseActivityFlag();

// Connection keys.
uint64_t ipv6hash48(const uint8_t b[16]);
uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);
// BindingKey is the key of a server address and port.
uint64_t BindingKey(const xnet::TCPAddr& a);

}  // namespace qb::proto::tcp::sniffer
