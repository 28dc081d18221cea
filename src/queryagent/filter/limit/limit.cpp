#include "queryagent/filter/limit/limit.h"

#include "log/log.h"

namespace qb::queryagent::filter::limit {

LimitFilter::LimitFilter(uint32_t max)
    : sampled_(core::stats::sketch::lastseen32::NewSketch(static_cast<int>(max))),
      remaining_(max),
      auditedRemaining_(max),
      max_(max) {}

Result LimitFilter::CheckSample(runtime::WallTime now, const Event& ev, Result in) {
  uint32_t& budget = in.Audit() ? auditedRemaining_ : remaining_;
  const uint32_t minute = UnixSeconds(now) / 60;
  const Result limited = in.Without(kSample) | kRateLimited;
  if (minute != last_) {
    last_ = minute;
    remaining_ = auditedRemaining_ = max_;
  } else if (budget == 0) {
    qb::log::Debugf("rate limiting sample for %016x/%s", ev.QueryID(), ev.Action());
    return limited;
  }
  if (!in.Audit()) {
    // One important sample per family a minute.
    if (sampled_.Lookup(ev.QueryID()) == last_) return limited;
    sampled_.Update(ev.QueryID(), last_);
  }
  --budget;
  return in;
}

FilterPtr New(int max) {
  if (max < 1) return Dummy();
  return std::make_shared<LimitFilter>(static_cast<uint32_t>(max));
}

}  // namespace qb::queryagent::filter::limit
