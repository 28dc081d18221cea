#include "queryagent/filter/audit_first/audit_first.h"

#include <string>

#include "core/ident/ident.h"

namespace qb::queryagent::filter::audit_first {

namespace {
constexpr uint32_t kQuietSeconds = 3600;
}

Result AuditFirst::Check(runtime::WallTime now, const Event& ev, Result in) {
  const uint64_t id = ev.QueryID();
  const std::string& user = ev.User();
  std::string bytes(8 + user.size(), '\0');
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>(id >> (56 - 8 * i));
  bytes.replace(8, user.size(), user);
  const uint64_t key = core::ident::IDFromString(bytes);
  const uint32_t t = UnixSeconds(now);
  const uint32_t last = sketch_.LookupAndUpdate(key, t);
  if (static_cast<uint32_t>(t - last) < kQuietSeconds) return in;
  return in | kSample | kImportant | kAuditBit;
}

FilterPtr New(int size) { return std::make_shared<AuditFirst>(size); }

}  // namespace qb::queryagent::filter::audit_first
