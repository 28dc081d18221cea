#pragma once
// The sampling filter chain: each filter looks at a query event and adds or
// removes bits of a Result; the chain runs them in order until one drops the
// event. The samples loop owns the chain and every filter in it (no locks).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "proto/query/query_event.h"
#include "runtime/clock.h"

namespace qb::queryagent::filter {

// Event is the filters' read-only view of a query event.
using Event = qb::proto::query::QueryEvent;

// Result is the verdict bit set; 0 is pass-through. AUDIT is 0x08 together
// with IMPORTANT, UNIMPORTANT is 0x20 without it.
class Result {
 public:
  constexpr Result(uint8_t bits = 0) : bits_(bits) {}  // NOLINT(google-explicit-constructor): written as bit values
  constexpr uint8_t bits() const { return bits_; }

  constexpr bool Drop() const { return bits_ & 0x01; }
  constexpr bool Sample() const { return bits_ & 0x02; }
  constexpr bool Important() const { return bits_ & 0x04; }
  constexpr bool Audit() const { return (bits_ & 0x0C) == 0x0C; }
  constexpr bool RateLimited() const { return bits_ & 0x10; }
  constexpr bool Unimportant() const { return (bits_ & 0x24) == 0x20; }

  constexpr Result operator|(Result o) const { return Result(bits_ | o.bits_); }
  constexpr Result Without(Result o) const { return Result(bits_ & ~o.bits_); }
  friend constexpr bool operator==(Result, Result) = default;

  // String names the set bits: "[SAMPLE|IMPORTANT|AUDIT]"; 0 is "[PASSTHROUGH]".
  std::string String() const;

 private:
  uint8_t bits_;
};

inline constexpr Result kDrop{0x01};
inline constexpr Result kSample{0x02};
inline constexpr Result kImportant{0x04};
inline constexpr Result kAuditBit{0x08};
inline constexpr Result kRateLimited{0x10};
inline constexpr Result kUnimportant{0x20};

// Filter judges one event at `now`, the wall time at which the samples loop
// handles it (not the event's capture time).
class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(runtime::WallTime now, const Event& ev, Result in) = 0;
};
using FilterPtr = std::shared_ptr<Filter>;

// DummyFilter passes everything; constructors return it when their filter
// would do nothing, and the chain leaves it out.
class DummyFilter final : public Filter {
 public:
  Result Check(runtime::WallTime, const Event&, Result in) override { return in; }
};
FilterPtr Dummy();

// FilterChain runs its filters in order, from pass-through, and stops at
// the first DROP.
class FilterChain {
 public:
  Result Check(runtime::WallTime now, const Event& ev) const;
  const std::vector<FilterPtr>& filters() const { return filters_; }

 private:
  friend FilterChain NewFilterChain(std::vector<FilterPtr> filters);
  std::vector<FilterPtr> filters_;
};

// NewFilterChain keeps the given filters in order, without absent entries
// and without every DummyFilter.
FilterChain NewFilterChain(std::vector<FilterPtr> filters);

// The optional filters the agent's option setup builds once at start-up,
// before the samples loop exists: extraFilters in the order appended, and
// patternFilter (a DummyFilter until the setup places a pattern filter).
// They keep their state across restarts of the samples loop.
extern std::vector<FilterPtr> extraFilters;
extern FilterPtr patternFilter;

// UnixSeconds is the filters' time value of `now`: Unix seconds as u32.
// Inline, as filters ask for it at every event.
inline uint32_t UnixSeconds(runtime::WallTime now) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

// Uniform draws numbers uniformly from [0, 1).
class Uniform {
 public:
  virtual ~Uniform() = default;
  virtual double Next() = 0;
};

// ProcessUniform is the process's random source, seeded with the start
// time in nanoseconds; safe to share between tasks.
Uniform& ProcessUniform();

}  // namespace qb::queryagent::filter
