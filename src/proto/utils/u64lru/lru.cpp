#include "proto/utils/u64lru/lru.h"

namespace qb::proto::utils::u64lru {

Lru Lru::New(int64_t capacity) { return Lru(static_cast<IdxType>(capacity)); }

Lru::Lru(IdxType capacity) : list_(u64dllist::List::New(capacity)) { known_.reserve(capacity); }

bool Lru::Refresh(ElemType v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

std::pair<ElemType, PushStatus> Lru::Push(ElemType v) {
  auto it = known_.find(v);
  if (it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, PushStatus::kRefreshed};
  }
  u64dllist::Forced f = list_.ForceBack(v);
  ElemType evicted = 0;
  PushStatus status = PushStatus::kAdded;
  if (f.evictedIdx != u64dllist::kNone) {
    known_.erase(f.evicted);
    evicted = f.evicted;
    status = PushStatus::kEvicted;
  }
  known_[v] = f.idx;
  return {evicted, status};
}

bool Lru::Evict(ElemType v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  IdxType i = it->second;
  known_.erase(it);
  list_.Remove(i);
  return true;
}

std::string Lru::String() const {
  std::string out;
  IdxType back = list_.Back();
  if (back == u64dllist::kNone) return out;
  for (IdxType i = back;;) {
    if (!out.empty()) out += ' ';
    out += std::to_string(list_.Get(i));
    if (i == list_.Front()) break;
    i = list_.Prev(i);
  }
  return out;
}

}  // namespace qb::proto::utils::u64lru
