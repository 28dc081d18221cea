#pragma once
// Ts: second time stamps, and reproducible placement of periodic work.

#include <cstdint>
#include <initializer_list>

#include "runtime/clock.h"

namespace qb::core::ts {

// Ts is a count of seconds since the Unix epoch (UTC) in 32 bits; arithmetic
// on it wraps modulo 2^32.
using Ts = uint32_t;

// Now is the clock's wall time in whole seconds, truncated to 32 bits.
Ts Now(runtime::Clock& clock = runtime::SystemClock());

// Time is the UTC point in time of `t` (zero fraction).
runtime::WallTime Time(Ts t);

// RandomlyWithinNext is a reproducible second in [start, start + period):
// start plus (the first 4 MD5 bytes of the 4 big-endian bytes of start + the
// first salt) modulo period, all in 32-bit wrapping arithmetic. Salts after the
// first are ignored. A period of 0 is a caller fault.
Ts RandomlyWithinNext(Ts start, uint32_t period, std::initializer_list<uint32_t> salts = {});

// RandomlyWithin is RandomlyWithinNext from the start of the period (counted
// from the epoch) that holds `t`.
Ts RandomlyWithin(Ts t, uint32_t period, std::initializer_list<uint32_t> salts = {});

}  // namespace qb::core::ts
