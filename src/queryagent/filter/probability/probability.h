#pragma once
// Picks an event with the chance min(1, elapsed / interval), elapsed being
// the seconds since its family was last seen, and lets at most five picks
// per second through in all. Only the first event of a family in a second
// is considered.

#include <array>
#include <cstdint>

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "queryagent/filter/filter.h"

namespace qb::queryagent::filter::probability {

class ProbabilityFilter final : public Filter {
 public:
  ProbabilityFilter(double sampleInterval, int size, Uniform& uniform);
  Result Check(runtime::WallTime now, const Event& ev, Result in) override;

 private:
  // CheckUnseen is the check of a family not yet seen in second t: apart,
  // so that the check of the rest needs few registers.
  [[gnu::noinline]] Result CheckUnseen(uint32_t t, uint64_t id, Result in);

  double sampleInterval_;
  core::stats::sketch::lastseen32::Sketch sketch_;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
  Uniform& uniform_;

  // Most events of a second are of families already seen in that second,
  // and for those the sketch can only read that second until it changes:
  // their cells all hold it or later, and every write in that second writes
  // it. Those families are remembered for the current second (`seenRound_`
  // counts the seconds the filter has been asked about), so that their
  // events skip the sketch's seven-row look-up.
  struct Seen {
    uint64_t id = 0;
    uint64_t round = 0;  // 0: empty
  };
  static constexpr size_t kSeenSlots = 1024;
  void markSeen(uint64_t id) { seen_[id % kSeenSlots] = {id, seenRound_}; }
  std::array<Seen, kSeenSlots> seen_{};
  uint32_t seenSecond_ = 0;
  uint64_t seenRound_ = 1;
};

// New is a DummyFilter unless interval ≥ 1 and size > 0.
FilterPtr New(double interval, int size, Uniform& uniform = ProcessUniform());

}  // namespace qb::queryagent::filter::probability
