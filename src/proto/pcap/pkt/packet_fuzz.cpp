// libFuzzer target: any frame bytes, captured and wire length, and link type
// through the header decoder. The first 9 input bytes choose the link type and
// the wire length; the rest is the frame, in a buffer of exactly its size.

#include <cstdint>
#include <cstring>
#include <vector>

#include "proto/pcap/pkt/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  using namespace qb::proto::pcap::pkt;  // NOLINT(google-build-using-namespace): a fuzz target of this namespace alone
  static const int32_t kDlts[] = {0, 1, 113, 105, -1};
  const int32_t dlt = kDlts[data[0] % 5];
  uint32_t wire = 0;
  std::memcpy(&wire, data + 1, 4);
  int32_t usec = 0;
  std::memcpy(&usec, data + 5, 4);
  const std::vector<uint8_t> frame(data + 9, data + size);
  const uint32_t caplen = static_cast<uint32_t>(frame.size());
  // Steer towards the accepted length pairings as well as arbitrary ones.
  switch (wire % 4) {
    case 0:
      wire = caplen;
      break;
    case 1:
      wire = 2 * caplen - 4;
      break;
    case 2:
      wire = caplen - 16;
      break;
    default:
      break;
  }
  FrameHeader h{1, usec, caplen, wire};
  TcpPacket p;
  if (NewPacketAllocless(h, frame.data(), dlt, p) == PktDecodeStatus::kOk) {
    // Touch every payload byte: out-of-bounds views show up under ASan.
    uint8_t acc = 0;
    for (uint8_t b : p.Payload) acc ^= b;
    __asm__ volatile("" : : "r"(acc));
    if (p.HeaderLen + p.Payload.size() > caplen) __builtin_trap();
    (void)p.GetSrc();
  }
  return 0;
}
