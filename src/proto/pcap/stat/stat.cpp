#include "proto/pcap/stat/stat.h"

#include "runtime/format.h"

namespace qb::proto::pcap::stat {

std::string Stat::String() const {
  uint32_t errs = 0;
  for (const auto& [name, n] : DecodeErr) errs += n;
  return runtime::Format("Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d", Captured, errs,
                         Received, Dropped, IfDropped);
}

}  // namespace qb::proto::pcap::stat
