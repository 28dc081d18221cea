#pragma once
// Test support for the filters: a settable uniform source, event times and
// a fake event.

#include <chrono>

#include "proto/query/query_event_testing.h"
#include "queryagent/filter/filter.h"

namespace qb::queryagent::filter::testing {

using FakeEvent = qb::proto::query::testing::FakeEvent;

// FixedUniform answers `value` until a test changes it.
struct FixedUniform final : Uniform {
  double value = 0;
  double Next() override { return value; }
};

// The tests' reference second: a multiple of 90 and of 10.
inline constexpr int64_t kT0 = 1'700'000'010;

inline runtime::WallTime At(int64_t unixSeconds) { return runtime::WallTime(std::chrono::seconds(unixSeconds)); }

}  // namespace qb::queryagent::filter::testing
