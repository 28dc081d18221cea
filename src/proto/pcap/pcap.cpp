#include "proto/pcap/pcap.h"

#include <netinet/in.h>
#include <pcap/pcap.h>
#include <stdio_ext.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "runtime/format.h"

namespace qb::proto::pcap {

using runtime::Error;
using runtime::Format;
using runtime::Result;
using runtime::Status;

namespace {

// libpcap's device listing is not safe to run twice at once.
std::mutex& ListingLock() {
  static std::mutex m;
  return m;
}

using ErrBuf = std::array<char, PCAP_ERRBUF_SIZE>;

std::string BufText(const ErrBuf& b) { return std::string(b.data(), strnlen(b.data(), b.size())); }

constexpr std::array<uint8_t, 6> kLoopbackMAC = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
constexpr std::array<uint8_t, 6> kBroadcastMAC = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Count adds one to a capture counter. Only the capture task writes the
// counters (other tasks read them for the statistics), so a plain load and
// store does what a locked read-modify-write would, without its cost on
// every frame.
void Count(std::atomic<uint32_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

pkt::FrameHeader HeaderOf(const pcap_pkthdr* h) {
  return pkt::FrameHeader{static_cast<int64_t>(h->ts.tv_sec), static_cast<int64_t>(h->ts.tv_usec), h->caplen, h->len};
}

}  // namespace

std::string Interface::FlagsString() const {
  std::string out;
  if (Flags & kFlagUp) out = "up";
  if (Flags & kFlagLoopback) out += out.empty() ? "loopback" : "|loopback";
  return out;
}

Result<xnet::IP> getNetAddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return xnet::IP(b, b + 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return xnet::IP(b, b + 16);
  }
  return Error(Format("Unsupported address type %d", static_cast<int>(sa->sa_family)));
}

Result<std::vector<Interface>> FindAllDevs() {
  std::lock_guard<std::mutex> lock(ListingLock());
  ErrBuf errbuf{};
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, errbuf.data()) != 0 || all == nullptr) {
    if (all != nullptr) pcap_freealldevs(all);
    return Error(BufText(errbuf));
  }
  std::vector<Interface> out;
  for (const pcap_if_t* d = all; d != nullptr; d = d->next) {
    if (d->name == nullptr || d->name[0] == '\0') break;
    Interface itf;
    itf.Name = d->name;
    if (d->description != nullptr) itf.Description = d->description;
    const bool loopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
    itf.Flags = ((d->flags & PCAP_IF_UP) ? kFlagUp : 0) | (loopback ? kFlagLoopback : 0);
    itf.HardwareAddr = loopback ? kLoopbackMAC : kBroadcastMAC;
    for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      if (a->addr == nullptr) continue;
      auto ip = getNetAddr(a->addr);
      if (ip.ok()) itf.Addresses.push_back(std::move(*ip));
    }
    if (!itf.Addresses.empty()) out.push_back(std::move(itf));
  }
  pcap_freealldevs(all);
  return out;
}

Result<Interface> FindOneDev(const std::string& name) {
  auto all = FindAllDevs();
  if (!all.ok()) return Error::Eof();
  for (const Interface& itf : *all) {
    if (itf.Name == name) return itf;
  }
  return Error::Eof();
}

Pcap::Pcap() = default;

Pcap::~Pcap() { Close(); }

bool Pcap::HasHandle() {
  std::lock_guard<std::mutex> lock(m_);
  return cptr_ != nullptr;
}

std::pair<std::unique_ptr<Pcap>, Status> Create(const std::string& device) {
  auto p = std::make_unique<Pcap>();
  p->Device = device;
  ErrBuf errbuf{};
  ::pcap* h = pcap_create(device.c_str(), errbuf.data());
  if (h == nullptr) return {std::move(p), Error(BufText(errbuf))};
  p->cptr_ = h;
  return {std::move(p), Status()};
}

std::string LinkTypeName(int32_t dlt) {
  const char* name = pcap_datalink_val_to_name(dlt);
  return name ? name : "unknown";
}

std::pair<std::unique_ptr<Pcap>, Status> OpenOffline(const std::string& path) {
  auto p = std::make_unique<Pcap>();
  p->FileName = path;
  Status st = p->OpenFile();
  return {std::move(p), std::move(st)};
}

Status Pcap::OpenFile() {
  ErrBuf errbuf{};
  ::pcap* h = nullptr;
  // The library reads a file one record at a time through stdio, whose
  // default buffer would cost a read system call per 4 KiB: the file is
  // opened here with a larger buffer. Standard input and a file that cannot
  // be opened go through the library's own open, which says why in its words.
  // "e": close on exec, as every descriptor the agent opens.
  FILE* f = FileName == "-" ? nullptr : std::fopen(FileName.c_str(), "rbe");
  if (f != nullptr) {
    auto buffer = std::make_unique_for_overwrite<char[]>(kFileReadBuffer);
    if (std::setvbuf(f, buffer.get(), _IOFBF, kFileReadBuffer) == 0) fileBuffer_ = std::move(buffer);
    // The library makes two stdio reads per record, each of which would
    // take and give back the stream's lock. Only the capture task reads the
    // file, and it is closed once that task is done with it, so the stream
    // needs no lock of its own.
    __fsetlocking(f, FSETLOCKING_BYCALLER);
    h = pcap_fopen_offline(f, errbuf.data());
    // On success the handle owns the file and closes it with itself.
    if (h == nullptr) std::fclose(f);
  } else {
    h = pcap_open_offline(FileName.c_str(), errbuf.data());
  }
  if (h == nullptr) {
    fileBuffer_.reset();
    return Error(BufText(errbuf));
  }
  Snaplen = pcap_snapshot(h);
  const int dlt = pcap_datalink(h);
  if (dlt < 0) {
    pcap_close(h);
    fileBuffer_.reset();
    return Error(Format("invalid DLT %d", dlt));
  }
  datalinkType_ = dlt;
  std::lock_guard<std::mutex> lock(m_);
  cptr_ = h;
  return Status();
}

void Pcap::Close() {
  std::lock_guard<std::mutex> lock(m_);
  if (cptr_ == nullptr) return;
  pcap_close(cptr_);
  cptr_ = nullptr;
  // Only now that the file is closed is its buffer no longer in use.
  fileBuffer_.reset();
}

int32_t Pcap::Datalink() {
  std::lock_guard<std::mutex> lock(m_);
  return cptr_ ? pcap_datalink(cptr_) : -1;
}

Error Pcap::GetErr() {
  std::lock_guard<std::mutex> lock(m_);
  return Error(cptr_ ? pcap_geterr(cptr_) : "");
}

Error FilterError(std::string text) {
  // libpcap gives its reasons as text only; this is the one place that reads
  // it, so that callers act on the code.
  if (text.find("unknown ip proto") != std::string::npos) {
    return Error(runtime::ErrorCode::kUnknownIpProto, std::move(text));
  }
  return Error(std::move(text));
}

namespace {
Error NoHandle() { return Error("no capture handle"); }

Status CodeStatus(int rc) {
  if (rc == 0) return Status();
  return Error(Format("(errnum=%d)", rc));
}
}  // namespace

Status Pcap::SetSnaplen(int32_t n) {
  std::lock_guard<std::mutex> lock(m_);
  if (cptr_ == nullptr) return NoHandle();
  const int rc = pcap_set_snaplen(cptr_, n);
  if (rc == 0) Snaplen = n;
  return CodeStatus(rc);
}

Status Pcap::SetPromisc(bool on) {
  std::lock_guard<std::mutex> lock(m_);
  if (cptr_ == nullptr) return NoHandle();
  const int rc = pcap_set_promisc(cptr_, on ? 1 : 0);
  if (rc == 0) Promisc = on ? 1 : 0;
  return CodeStatus(rc);
}

Status Pcap::SetTimeout(int32_t ms) {
  std::lock_guard<std::mutex> lock(m_);
  if (cptr_ == nullptr) return NoHandle();
  const int rc = pcap_set_timeout(cptr_, ms);
  if (rc == 0) Timeout = ms;
  return CodeStatus(rc);
}

Status Pcap::SetBufferSize(int32_t bytes) {
  if (bytes < 0) return Error("negative buffer size");
  std::lock_guard<std::mutex> lock(m_);
  if (cptr_ == nullptr) return NoHandle();
  const int rc = pcap_set_buffer_size(cptr_, bytes);
  return rc >= 0 ? Status() : CodeStatus(rc);
}

Status Pcap::Activate() {
  std::lock_guard<std::mutex> lock(m_);
  if (cptr_ == nullptr) return NoHandle();
  const int rc = pcap_activate(cptr_);
  if (rc != 0) return CodeStatus(rc);
  const int dlt = pcap_datalink(cptr_);
  if (dlt < 0) return Error(Format("invalid DLT %d", dlt));
  datalinkType_ = dlt;
  return Status();
}

Result<uint32_t> Pcap::Setfilter(const std::string& filter) {
  std::unique_lock<std::mutex> lock(m_);
  if (cptr_ == nullptr) return NoHandle();
  bpf_program prog{};
  if (pcap_compile(cptr_, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return FilterError(pcap_geterr(cptr_));
  }
  const uint32_t count = prog.bf_len;
  if (pcap_setfilter(cptr_, &prog) != 0) {
    pcap_freecode(&prog);
    return Error(pcap_geterr(cptr_));
  }
  pcap_freecode(&prog);
  Filters.push_back(filter);
  return count;
}

void Pcap::BreakLocked() {
  if (cptr_ != nullptr) pcap_breakloop(cptr_);
}

void Pcap::BreakLoop() {
  std::lock_guard<std::mutex> lock(m_);
  BreakLocked();
}

// Nothing may unwind through pcap_loop: the handlers catch every fault,
// keep the first, stop the loop and let later frames pass untouched.
void Pcap::HandlerAllocless(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes) {
  auto* self = reinterpret_cast<Pcap*>(user);
  if (self->loopFault_) return;
  try {
    Count(self->pktCnt_);
    const pkt::PktDecodeStatus st = pkt::NewPacketAllocless(HeaderOf(h), bytes, self->datalinkType_, self->Packet);
    if (st != pkt::PktDecodeStatus::kOk) {
      Count(self->pktErr_[static_cast<size_t>(st)]);
      return;
    }
    if (self->loopCallback_(self->Packet)) self->BreakLoop();
  } catch (...) {
    self->loopFault_ = std::current_exception();
    self->BreakLoop();
  }
}

void Pcap::HandlerAllocating(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes) {
  auto* self = reinterpret_cast<Pcap*>(user);
  if (self->loopFault_) return;
  try {
    Count(self->pktCnt_);
    auto p = pkt::NewPacket2(HeaderOf(h), bytes, self->datalinkType_);
    if (!p) {
      Count(self->pktErr_[static_cast<size_t>(pkt::PktDecodeStatus::kUnknown)]);
      return;
    }
    if (self->loopCallback_(*p)) self->BreakLoop();
  } catch (...) {
    self->loopFault_ = std::current_exception();
    self->BreakLoop();
  }
}

void Pcap::RunLoop(int32_t count, LoopCallback cb,
                   void (*handler)(unsigned char*, const pcap_pkthdr*, const unsigned char*),
                   const BatchEnd& batchEnd) {
  ::pcap* h = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_);
    h = cptr_;
  }
  if (h == nullptr) return;
  loopCallback_ = std::move(cb);
  loopFault_ = nullptr;
  auto* user = reinterpret_cast<unsigned char*>(this);
  int ended = 0;  // what the library's last call returned
  if (!batchEnd) {
    ended = pcap_loop(h, count, handler, user);
  } else {
    // pcap_loop's own loop, one read at a time. A live read gives 0 when
    // its time-out passes with nothing; a file's gives 0 at its end.
    const bool file = pcap_file(h) != nullptr;
    int32_t left = count;  // at most 0: no limit
    for (;;) {
      const int32_t want = file ? (left > 0 ? std::min(left, kFileBatch) : kFileBatch) : (left > 0 ? left : -1);
      const int n = pcap_dispatch(h, want, handler, user);
      ended = n;
      if (!loopFault_) {
        try {
          batchEnd();
        } catch (...) {
          loopFault_ = std::current_exception();
        }
      }
      if (loopFault_ || n < 0 || (n == 0 && file)) break;
      if (left > 0 && (left -= n) <= 0) break;
    }
  }
  loopCallback_ = nullptr;
  // A file that is cut short or corrupt ends the loop like its end does;
  // only the library's text tells that the rest of it was not read.
  if (ended == PCAP_ERROR) {
    log::Warnf("pcap: capture of %s ended with an error: %s", FileName.empty() ? Device : FileName, GetErr().message());
  }
  if (loopFault_) {
    std::exception_ptr e = loopFault_;
    loopFault_ = nullptr;
    std::rethrow_exception(e);
  }
}

void Pcap::LoopWithCallback(int32_t count, LoopCallback cb) {
  RunLoop(count, std::move(cb), &HandlerAllocating, nullptr);
}

void Pcap::LoopWithCallbackAllocless(int32_t count, LoopCallback cb, const BatchEnd& batchEnd) {
  RunLoop(count, std::move(cb), &HandlerAllocless, batchEnd);
}

std::pair<pkt::TcpPacket, int32_t> Pcap::NextEx2() {
  ::pcap* h = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_);
    h = cptr_;
  }
  if (h == nullptr) return {pkt::TcpPacket(), -1};
  // Not under the lock: a live read may block, and BreakLoop must not wait.
  pcap_pkthdr* hdr = nullptr;
  const unsigned char* data = nullptr;
  const int rc = pcap_next_ex(h, &hdr, &data);
  if (rc != 1) return {pkt::TcpPacket(), rc};
  Count(pktCnt_);
  if (datalinkType_ < 0) datalinkType_ = pcap_datalink(h);
  auto p = pkt::NewPacket2(HeaderOf(hdr), data, datalinkType_);
  if (!p) {
    Count(pktErr_[static_cast<size_t>(pkt::PktDecodeStatus::kUnknown)]);
    return {pkt::TcpPacket(), 0};
  }
  // The frame buffer belongs to libpcap until the next read: keep a copy.
  p->Save();
  return {std::move(*p), 1};
}

Result<stat::Stat> Pcap::Getstats() {
  pcap_stat ps{};
  {
    std::lock_guard<std::mutex> lock(m_);
    if (cptr_ == nullptr) return NoHandle();
    if (pcap_stats(cptr_, &ps) == -1) return Error(pcap_geterr(cptr_));
  }
  stat::Stat s;
  for (size_t i = 1; i < pkt::kNumDecodeStatus; ++i) {
    const auto status = static_cast<pkt::PktDecodeStatus>(i);
    if (const uint32_t n = PktErr(status); n != 0) s.DecodeErr[std::string(pkt::String(status))] = n;
  }
  s.Captured = pktCnt_.load(std::memory_order_relaxed);
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  return s;
}

}  // namespace qb::proto::pcap
