#pragma once
// Test support: builders for link-layer frames carrying TCP segments, and a
// writer of classic capture files (magic 0xa1b2c3d4, version 2.4), so tests
// make the captures they read. Header-only; used by test code only.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "xnet/addr.h"

namespace qb::proto::pcap::testing {

using Bytes = std::vector<uint8_t>;

inline void PutBe16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void PutBe32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Segment describes one TCP segment; addresses are IP literals.
struct Segment {
  std::string src = "10.0.0.1";
  std::string dst = "10.0.0.5";
  uint16_t sport = 52000;
  uint16_t dport = 9042;
  uint32_t seq = 1000;
  uint32_t ack = 2000;
  uint16_t flags = 0x018;  // PSH|ACK
  Bytes payload;
  size_t ipOptionBytes = 0;   // IPv4 options (multiple of 4)
  size_t tcpOptionBytes = 0;  // TCP options (multiple of 4)
  int ipProto = 6;
};

inline Bytes TcpHeader(const Segment& s) {
  Bytes t(20 + s.tcpOptionBytes, 0);
  PutBe16(t, 0, s.sport);
  PutBe16(t, 2, s.dport);
  PutBe32(t, 4, s.seq);
  PutBe32(t, 8, s.ack);
  const uint16_t off = static_cast<uint16_t>((t.size() / 4) << 12);
  PutBe16(t, 12, static_cast<uint16_t>(off | (s.flags & 0x1FF)));
  PutBe16(t, 14, 65535);
  for (size_t i = 20; i < t.size(); ++i) t[i] = 1;  // NOPs
  return t;
}

// IPv4Packet is an IPv4 header, a TCP header and the payload.
inline Bytes IPv4Packet(const Segment& s) {
  const xnet::IP src = xnet::ParseIPLiteral(s.src), dst = xnet::ParseIPLiteral(s.dst);
  const size_t ihl = 20 + s.ipOptionBytes;
  Bytes b(ihl, 0);
  b[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  b[8] = 64;
  b[9] = static_cast<uint8_t>(s.ipProto);
  for (size_t i = 0; i < 4; ++i) b[12 + i] = src[i], b[16 + i] = dst[i];
  const Bytes tcp = TcpHeader(s);
  b.insert(b.end(), tcp.begin(), tcp.end());
  b.insert(b.end(), s.payload.begin(), s.payload.end());
  PutBe16(b, 2, static_cast<uint16_t>(b.size()));
  return b;
}

// IPv6Packet is an IPv6 header (next header TCP unless nextHeader says
// otherwise), a TCP header and the payload.
inline Bytes IPv6Packet(const Segment& s, int nextHeader = 6) {
  const xnet::IP src = xnet::ParseIPLiteral(s.src), dst = xnet::ParseIPLiteral(s.dst);
  Bytes b(40, 0);
  b[0] = 0x60;
  b[6] = static_cast<uint8_t>(nextHeader);
  b[7] = 64;
  for (size_t i = 0; i < 16; ++i) b[8 + i] = src[i], b[24 + i] = dst[i];
  const Bytes tcp = TcpHeader(s);
  b.insert(b.end(), tcp.begin(), tcp.end());
  b.insert(b.end(), s.payload.begin(), s.payload.end());
  PutBe16(b, 4, static_cast<uint16_t>(b.size() - 40));
  return b;
}

// IPPacket picks the IP version from the source address.
inline Bytes IPPacket(const Segment& s) { return s.src.find(':') != std::string::npos ? IPv6Packet(s) : IPv4Packet(s); }

// Ethernet wraps an IP packet (DLT 1); `tags` are the tag EtherTypes put in
// front of the final one, each followed by a VLAN id.
inline Bytes Ethernet(const Bytes& ip, uint16_t etherType, const std::vector<uint16_t>& tags = {},
                      uint16_t vlanId = 100) {
  Bytes b(12, 0);
  for (size_t i = 0; i < 6; ++i) b[i] = 0x02, b[6 + i] = 0x04;
  for (uint16_t t : tags) {
    b.resize(b.size() + 4);
    PutBe16(b, b.size() - 4, t);
    PutBe16(b, b.size() - 2, vlanId);
  }
  b.resize(b.size() + 2);
  PutBe16(b, b.size() - 2, etherType);
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

inline Bytes EthernetFor(const Segment& s) {
  return Ethernet(IPPacket(s), s.src.find(':') != std::string::npos ? 0x86DD : 0x0800);
}

// Sll wraps an IP packet in a Linux cooked header (DLT 113).
inline Bytes Sll(const Bytes& ip, uint16_t protocol) {
  Bytes b(16, 0);
  PutBe16(b, 2, 772);
  PutBe16(b, 14, protocol);
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

// Null wraps an IP packet behind a little-endian address family (DLT 0).
inline Bytes Null(const Bytes& ip, uint32_t family) {
  Bytes b = {static_cast<uint8_t>(family), static_cast<uint8_t>(family >> 8), static_cast<uint8_t>(family >> 16),
             static_cast<uint8_t>(family >> 24)};
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

// Frame is one record of a capture file; origLen 0 means the frame's size.
struct Frame {
  Bytes bytes;
  int64_t sec = 1'700'000'000;
  uint32_t usec = 0;
  uint32_t origLen = 0;
};

// WritePcap writes a classic little-endian capture file.
inline bool WritePcap(const std::string& path, uint32_t dlt, const std::vector<Frame>& frames,
                      uint32_t snaplen = 262144) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  auto u32 = [f](uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto u16 = [f](uint16_t v) { std::fwrite(&v, 2, 1, f); };
  u32(0xa1b2c3d4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(snaplen);
  u32(dlt);
  for (const Frame& fr : frames) {
    u32(static_cast<uint32_t>(fr.sec));
    u32(fr.usec);
    u32(static_cast<uint32_t>(fr.bytes.size()));
    u32(fr.origLen ? fr.origLen : static_cast<uint32_t>(fr.bytes.size()));
    if (!fr.bytes.empty()) std::fwrite(fr.bytes.data(), 1, fr.bytes.size(), f);
  }
  return std::fclose(f) == 0;
}

// TempFile is a unique path under the temporary directory, removed at the end.
class TempFile {
 public:
  explicit TempFile(const std::string& suffix = ".pcap") {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/qbcap-XXXXXX" + suffix;
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = mkstemps(buf.data(), static_cast<int>(suffix.size()));
    if (fd >= 0) close(fd);
    path_ = buf.data();
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qb::proto::pcap::testing
