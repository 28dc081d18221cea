#pragma once
// Capture statistics of one handle at one moment.

#include <cstdint>
#include <map>
#include <string>

namespace qb::proto::pcap::stat {

// Stat holds cumulative counts since a handle was opened. DecodeErr maps the
// name of every decode status with a non-zero count to that count.
struct Stat {
  std::map<std::string, uint32_t> DecodeErr;
  uint32_t Captured = 0;
  uint32_t Received = 0;
  uint32_t Dropped = 0;
  uint32_t IfDropped = 0;
  uint32_t ConnTracked = 0;  // filled in by the sniffer
  // Filled in by the sniffer: how often a direction's buffered data was
  // dropped because a message needed more segments than the stream-length
  // limit lets a direction keep (each time a message, or the rest of one).
  uint32_t StreamLimitLosses = 0;

  // "Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d",
  // DecodeErr as the sum of its counts.
  std::string String() const;
};

}  // namespace qb::proto::pcap::stat
