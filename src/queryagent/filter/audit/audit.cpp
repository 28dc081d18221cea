#include "queryagent/filter/audit/audit.h"

#include "queryagent/filter/pattern/pattern.h"

namespace qb::queryagent::filter::audit {

namespace {
constexpr int kAuditKeys = 128;
}

AuditFilter::AuditFilter(std::unique_ptr<RE2> pattern)
    : sampled_(core::stats::sketch::lastseen32::NewSketch(kAuditKeys)), pattern_(std::move(pattern)) {}

Result AuditFilter::Check(runtime::WallTime now, const Event& ev, Result in) {
  const uint64_t id = ev.QueryID();
  auto it = audited_.find(id);
  bool eligible = it != audited_.end() && it->second;
  if (!eligible && RE2::PartialMatch(ev.Text(), *pattern_)) {
    audited_[id] = true;
    eligible = true;
  }
  if (!eligible) return in;
  const uint32_t t = UnixSeconds(now);
  if (sampled_.Lookup(id) >= t) return in | kImportant | kAuditBit | kRateLimited;
  sampled_.Update(id, t);
  return in | kSample | kImportant | kAuditBit;
}

runtime::Result<FilterPtr> New(const std::string& pattern) {
  auto re = pattern::Compile(pattern);
  if (!re->ok()) return runtime::Error("Invalid audit pattern: " + re->error());
  return FilterPtr(std::make_shared<AuditFilter>(std::move(re)));
}

}  // namespace qb::queryagent::filter::audit
