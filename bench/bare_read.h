#pragma once
// The yardstick the agent's figures are set against: one libpcap read of a
// capture file that touches every captured byte, the least that any reader
// of the traffic does.

#include <pcap/pcap.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace qb::bench {

// SumCapturedBytes reads the file through pcap_loop and gives a sum over
// every captured byte (a use of each, so that none is skipped: the sum of
// the packets' 8-byte little-endian words and last bytes); nullopt when the
// file does not open or reading it fails.
inline std::optional<uint64_t> SumCapturedBytes(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) return std::nullopt;
  uint64_t sum = 0;
  const int rc = pcap_loop(
      p, 0,
      [](u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
        // Eight bytes at a time: every byte is read, and the adding costs
        // little beside the reading, as in a reader that only copies.
        uint64_t s = 0;
        bpf_u_int32 i = 0;
        for (; i + 8 <= h->caplen; i += 8) {
          uint64_t w;
          std::memcpy(&w, bytes + i, 8);
          s += w;
        }
        for (; i < h->caplen; ++i) s += bytes[i];
        *reinterpret_cast<uint64_t*>(user) += s;
      },
      reinterpret_cast<u_char*>(&sum));
  pcap_close(p);
  if (rc == PCAP_ERROR) return std::nullopt;
  return sum;
}

}  // namespace qb::bench
