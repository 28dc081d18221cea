#pragma once
// Audits a query and user pair that this filter has not seen for an hour,
// whether or not it was sampled then.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "queryagent/filter/filter.h"

namespace qb::queryagent::filter::audit_first {

class AuditFirst final : public Filter {
 public:
  explicit AuditFirst(int size) : sketch_(core::stats::sketch::lastseen32::NewSketch(size)) {}
  Result Check(runtime::WallTime now, const Event& ev, Result in) override;

 private:
  // A pair's sketch key is a digest of its bytes; the keys of recent pairs
  // are kept, one per slot of the query id, so that a family's run of
  // executions by one user digests its pair once.
  struct Known {
    uint64_t id = 0;
    std::string user;
    uint64_t key = 0;
    bool set = false;
  };
  static constexpr size_t kKnownSlots = 64;

  uint64_t PairKey(uint64_t id, std::string_view user);

  core::stats::sketch::lastseen32::Sketch sketch_;
  std::array<Known, kKnownSlots> known_;
  std::string bytes_;  // the pair being digested, its room kept
};

FilterPtr New(int size);

}  // namespace qb::queryagent::filter::audit_first
