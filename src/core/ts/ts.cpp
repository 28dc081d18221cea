#include "core/ts/ts.h"

#include "core/ident/md5.h"
#include "runtime/fault.h"
#include "runtime/text.h"

namespace qb::core::ts {
namespace {

void CheckPeriod(uint32_t period) {
  // A division by zero would be undefined behaviour, not a fault.
  if (period == 0) throw runtime::Fault("integer divide by zero");
}

}  // namespace

Ts Now(runtime::Clock& clock) {
  auto secs = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  return static_cast<Ts>(static_cast<uint64_t>(secs));
}

runtime::WallTime Time(Ts t) { return runtime::WallTime(std::chrono::seconds(t)); }

Ts RandomlyWithinNext(Ts start, uint32_t period, std::initializer_list<uint32_t> salts) {
  CheckPeriod(period);
  uint32_t seed = start;
  if (salts.size() > 0) seed += *salts.begin();
  const uint8_t bytes[4] = {static_cast<uint8_t>(seed >> 24), static_cast<uint8_t>(seed >> 16),
                            static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed)};
  ident::MD5Digest d = ident::MD5Sum(bytes, sizeof bytes);
  uint32_t h = runtime::BigEndian32(d.data());
  return start + h % period;
}

Ts RandomlyWithin(Ts t, uint32_t period, std::initializer_list<uint32_t> salts) {
  CheckPeriod(period);
  return RandomlyWithinNext(t - t % period, period, salts);
}

}  // namespace qb::core::ts
