#include "queryagent/filter/audit_first/audit_first.h"

#include "core/ident/ident.h"

namespace qb::queryagent::filter::audit_first {

namespace {
constexpr uint32_t kQuietSeconds = 3600;
}

uint64_t AuditFirst::PairKey(uint64_t id, std::string_view user) {
  Known& k = known_[id % kKnownSlots];
  if (k.set && k.id == id && k.user == user) return k.key;
  // The query id in big-endian order, then the user's bytes.
  bytes_.resize(8);
  for (size_t i = 0; i < 8; ++i) bytes_[i] = static_cast<char>(id >> (56 - 8 * i));
  bytes_.append(user);
  k.id = id;
  k.user.assign(user);
  k.key = core::ident::IDFromString(bytes_);
  k.set = true;
  return k.key;
}

Result AuditFirst::Check(runtime::WallTime now, const Event& ev, Result in) {
  const uint64_t key = PairKey(ev.QueryID(), ev.User());
  const uint32_t t = UnixSeconds(now);
  const uint32_t last = sketch_.LookupAndUpdate(key, t);
  if (static_cast<uint32_t>(t - last) < kQuietSeconds) return in;
  return in | kSample | kImportant | kAuditBit;
}

FilterPtr New(int size) { return std::make_shared<AuditFirst>(size); }

}  // namespace qb::queryagent::filter::audit_first
