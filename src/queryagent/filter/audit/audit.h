#pragma once
// Audits the query families whose text once matched the audit pattern: at
// most one audit sample per family a second; the other executions are
// still classed as audited and rate-limited.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <re2/re2.h>

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "queryagent/filter/filter.h"
#include "runtime/result.h"

namespace qb::queryagent::filter::audit {

class AuditFilter final : public Filter {
 public:
  explicit AuditFilter(std::unique_ptr<RE2> pattern);
  Result Check(runtime::WallTime now, const Event& ev, Result in) override;

 private:
  core::stats::sketch::lastseen32::Sketch sampled_;
  std::unordered_map<uint64_t, bool> audited_;  // grows by one entry per matching family, never pruned
  std::unique_ptr<RE2> pattern_;
};

// New compiles `pattern`; the error is "Invalid audit pattern: " and the
// compiler's message.
runtime::Result<FilterPtr> New(const std::string& pattern);

}  // namespace qb::queryagent::filter::audit
