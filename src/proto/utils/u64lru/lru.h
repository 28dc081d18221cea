#pragma once
// Lru: a set of 64-bit values with a fixed capacity that forgets its least
// recently used value when a new one arrives on a full set. Not locked.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "proto/utils/u64dllist/list.h"

namespace qb::proto::utils::u64lru {

using u64dllist::ElemType;
using u64dllist::IdxType;

// PushStatus is the answer of Push.
enum class PushStatus : uint8_t {
  kAdded = 0,      // added, nothing evicted
  kRefreshed = 1,  // already held, now most recent
  kEvicted = 2,    // added, the least recent value evicted
};

class Lru {
 public:
  // New makes an empty set; capacity 0 is the fault "invalid list capacity".
  static Lru New(int64_t capacity);

  IdxType Len() const { return list_.Len(); }
  IdxType Cap() const { return list_.Cap(); }
  // Refresh marks a held value most recently used; false when not held.
  bool Refresh(ElemType v);
  // Push adds or refreshes v; gives the evicted value (0 if none) and the status.
  std::pair<ElemType, PushStatus> Push(ElemType v);
  // Evict removes v; false when not held.
  bool Evict(ElemType v);
  // String lists the values from the most to the least recently used.
  std::string String() const;

 private:
  explicit Lru(IdxType capacity);

  u64dllist::List list_;
  std::unordered_map<ElemType, IdxType> known_;
};

}  // namespace qb::proto::utils::u64lru
