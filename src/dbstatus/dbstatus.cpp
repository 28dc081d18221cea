#include "dbstatus/dbstatus.h"

#include <chrono>

namespace qb::dbstatus {

void Checkpoint::SetCheckPoint() {
  const runtime::MonoTime now = clock_.Mono();
  std::lock_guard<std::mutex> lock(mu_);
  at_ = now;
}

bool Checkpoint::IsAlive() {
  const runtime::MonoTime now = clock_.Mono();
  std::lock_guard<std::mutex> lock(mu_);
  if (!at_) return false;
  return now - *at_ < std::chrono::seconds(aliveThreshold);
}

Checkpoint& Default() {
  static Checkpoint* checkpoint = new Checkpoint();  // never destroyed: samplers outlive main
  return *checkpoint;
}

void SetCheckPoint() { Default().SetCheckPoint(); }
bool IsAlive() { return Default().IsAlive(); }

}  // namespace qb::dbstatus
