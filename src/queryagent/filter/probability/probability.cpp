#include "queryagent/filter/probability/probability.h"

namespace qb::queryagent::filter::probability {

namespace {
constexpr uint32_t kPicksPerSecond = 5;
}

ProbabilityFilter::ProbabilityFilter(double sampleInterval, int size, Uniform& uniform)
    : sampleInterval_(sampleInterval), sketch_(core::stats::sketch::lastseen32::NewSketch(size)), uniform_(uniform) {}

Result ProbabilityFilter::Check(runtime::WallTime now, const Event& ev, Result in) {
  const uint32_t t = UnixSeconds(now);
  const uint64_t id = ev.QueryID();
  if (t != seenSecond_) {
    seenSecond_ = t;
    ++seenRound_;
  }
  if (const Seen& seen = seen_[id % kSeenSlots]; seen.round == seenRound_ && seen.id == id) return in;
  return CheckUnseen(t, id, in);
}

Result ProbabilityFilter::CheckUnseen(uint32_t t, uint64_t id, Result in) {
  const uint32_t last = sketch_.Lookup(id);
  if (t == last) {
    markSeen(id);
    return in;
  }
  const double elapsed = static_cast<double>(static_cast<uint32_t>(t - last));
  if (in.Unimportant() && elapsed < sampleInterval_) return in;
  const bool picked = elapsed / sampleInterval_ >= 1.0 - uniform_.Next();
  Result out = in;
  if (picked) {
    if (rateLimitTime_ != t) {
      rateLimitTime_ = t;
      rateLimitRemaining_ = kPicksPerSecond;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      out = out | kSample;
    }
  }
  sketch_.Update(id, t);
  markSeen(id);
  return out;
}

FilterPtr New(double interval, int size, Uniform& uniform) {
  if (!(interval >= 1) || size <= 0) return Dummy();
  return std::make_shared<ProbabilityFilter>(interval, size, uniform);
}

}  // namespace qb::queryagent::filter::probability
