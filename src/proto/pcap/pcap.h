#pragma once
// Thin binding over libpcap: device listing, live and file handles, filters,
// the capture loop with per-frame decoding, and statistics.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proto/pcap/pkt/packet.h"
#include "proto/pcap/stat/stat.h"
#include "runtime/result.h"
#include "xnet/addr.h"

struct pcap;
struct pcap_pkthdr;
struct sockaddr;

namespace qb::proto::pcap {

// Interface flag bits.
inline constexpr uint32_t kFlagUp = 1;
inline constexpr uint32_t kFlagLoopback = 4;

// Interface is one capture device with its IP addresses.
struct Interface {
  std::string Name;
  std::string Description;
  std::array<uint8_t, 6> HardwareAddr{};
  std::vector<xnet::IP> Addresses;
  uint32_t Flags = 0;
  bool IsLoopback() const { return (Flags & kFlagLoopback) != 0; }
  // FlagsString: "up", "up|loopback".
  std::string FlagsString() const;
};

// FindAllDevs lists the devices that have at least one IP address.
runtime::Result<std::vector<Interface>> FindAllDevs();
// FindOneDev finds a device by exact name; EOF when absent or unlistable.
runtime::Result<Interface> FindOneDev(const std::string& name);
// getNetAddr converts one socket address to 4 or 16 bytes (scope dropped).
runtime::Result<xnet::IP> getNetAddr(const sockaddr* sa);

// LoopCallback receives each decoded packet; true asks the loop to stop.
using LoopCallback = std::function<bool(pkt::TcpPacket&)>;
// BatchEnd runs on the capture task once the packets of one read have been
// handed to the callback, before the loop reads (and maybe waits for) more:
// the point where work gathered per packet is handed on.
using BatchEnd = std::function<void()>;

// Pcap is one capture handle, owned by the sniffer that opened it.
// BreakLoop and Close are safe against each other from any task; once
// closed, every operation on the library handle is a no-op or an error.
class Pcap {
 public:
  Pcap();
  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  std::string FileName;
  std::string Device;
  std::vector<std::string> Filters;
  pkt::TcpPacket Packet;  // reused by the allocation-free handler
  int32_t Snaplen = 0;
  int32_t Promisc = 0;
  int32_t Timeout = 0;

  // Link type as stored at activation or opening; -1 until known.
  int32_t DatalinkType() const { return datalinkType_; }
  uint32_t PktCnt() const { return pktCnt_.load(std::memory_order_relaxed); }
  uint32_t PktErr(pkt::PktDecodeStatus status) const {
    return pktErr_[static_cast<size_t>(status)].load(std::memory_order_relaxed);
  }
  bool HasHandle();

  runtime::Status OpenFile();
  void Close();
  int32_t Datalink();  // asked of the library; -1 without a handle
  runtime::Error GetErr();
  runtime::Status SetSnaplen(int32_t n);
  runtime::Status SetPromisc(bool on);
  runtime::Status SetTimeout(int32_t ms);
  runtime::Status SetBufferSize(int32_t bytes);
  runtime::Status Activate();
  // Setfilter compiles and installs a filter; gives its instruction count.
  runtime::Result<uint32_t> Setfilter(const std::string& filter);

  // The loops run the capture on the calling task. A fault thrown by the
  // callback stops the loop and is rethrown here after the library returns.
  // With `batchEnd`, the allocation-free loop reads in batches: one buffer
  // of a live capture (so at least once per read time-out), or kFileBatch
  // packets of a file, with `batchEnd` after each and at the end.
  void LoopWithCallback(int32_t count, LoopCallback cb);
  void LoopWithCallbackAllocless(int32_t count, LoopCallback cb, const BatchEnd& batchEnd = {});
  static constexpr int kFileBatch = 256;
  void BreakLoop();
  // NextEx2 reads one frame: (copy of the packet, 1), or (empty, code).
  std::pair<pkt::TcpPacket, int32_t> NextEx2();
  runtime::Result<stat::Stat> Getstats();

 private:
  friend std::pair<std::unique_ptr<Pcap>, runtime::Status> Create(const std::string& device);
  static void HandlerAllocless(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes);
  static void HandlerAllocating(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes);
  void RunLoop(int32_t count, LoopCallback cb,
               void (*handler)(unsigned char*, const pcap_pkthdr*, const unsigned char*), const BatchEnd& batchEnd);
  void BreakLocked();

  // The stdio buffer of an opened file, which lives as long as the file.
  static constexpr size_t kFileReadBuffer = size_t{256} << 10;
  std::unique_ptr<char[]> fileBuffer_;
  std::mutex m_;
  ::pcap* cptr_ = nullptr;
  int32_t datalinkType_ = -1;
  LoopCallback loopCallback_;
  std::exception_ptr loopFault_;
  std::atomic<uint32_t> pktCnt_{0};
  std::array<std::atomic<uint32_t>, pkt::kNumDecodeStatus> pktErr_{};
};

// FilterError is the error of a filter that libpcap refused, from the
// library's text: kUnknownIpProto when the text says that the filter names
// an unknown IP protocol, kNone otherwise.
runtime::Error FilterError(std::string text);

// Create makes a live handle (not yet activated); on failure the record
// comes back without a library handle, with the error.
std::pair<std::unique_ptr<Pcap>, runtime::Status> Create(const std::string& device);
// OpenOffline opens a capture file; the record comes back in every case.
std::pair<std::unique_ptr<Pcap>, runtime::Status> OpenOffline(const std::string& path);

// LinkTypeName is the library's name of a link type ("LINUX_SLL2"), or
// "unknown" when it has none.
std::string LinkTypeName(int32_t dlt);

}  // namespace qb::proto::pcap
