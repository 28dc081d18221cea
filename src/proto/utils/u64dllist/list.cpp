#include "proto/utils/u64dllist/list.h"

#include "runtime/fault.h"
#include "runtime/format.h"

namespace qb::proto::utils::u64dllist {

namespace {

[[noreturn]] void OutOfRange(IdxType i, size_t len) {
  throw runtime::Fault(runtime::Format("index out of range [%d] with length %d", i, len));
}

}  // namespace

List List::New(IdxType capacity) { return List(capacity); }

List::List(IdxType capacity) : capacity_(capacity) {
  if (capacity == 0) throw runtime::Fault("invalid list capacity");
  // Left unwritten until first reached (see fresh_).
  node_ = std::make_unique_for_overwrite<tnode[]>(capacity);
  freelist_ = std::make_unique_for_overwrite<IdxType[]>(capacity);
  Init();
}

List::tnode& List::at(IdxType i) {
  if (i >= capacity_) OutOfRange(i, capacity_);
  return node_[i];
}

const List::tnode& List::at(IdxType i) const {
  if (i >= capacity_) OutOfRange(i, capacity_);
  return node_[i];
}

IdxType& List::freeAt(IdxType p) {
  if (p >= capacity_) OutOfRange(p, capacity_);
  if (p == fresh_) {
    // First reached: index p, whose node nobody has linked yet.
    freelist_[p] = p;
    node_[p].next = kNone;
    ++fresh_;
  }
  return freelist_[p];
}

void List::Init() {
  fresh_ = 0;
  firstIdx_ = kNone;
  length_ = 0;
}

IdxType List::Prev(IdxType i) const {
  const tnode& n = at(i);
  return i < fresh_ ? n.prev : kNone;
}

IdxType List::Next(IdxType i) const {
  const tnode& n = at(i);
  return i < fresh_ ? n.next : kNone;
}

IdxType List::Back() const { return firstIdx_ == kNone ? kNone : node_[firstIdx_].prev; }

IdxType List::PushBack(ElemType v) {
  IdxType i = freeAt(length_);
  tnode& n = at(i);
  n.val = v;
  ++length_;
  if (firstIdx_ == kNone) {
    n.prev = i;
    n.next = i;
    firstIdx_ = i;
    return i;
  }
  tnode& front = at(firstIdx_);
  IdxType t = front.prev;
  n.prev = t;
  n.next = firstIdx_;
  at(t).next = i;
  front.prev = i;
  return i;
}

Forced List::ForceBack(ElemType v) {
  if (length_ != capacity_) return {PushBack(v), kNone, 0};
  IdxType f = firstIdx_;
  ElemType evicted = Remove(f);
  return {PushBack(v), f, evicted};
}

void List::MoveToBack(IdxType i) {
  tnode& front = at(firstIdx_);
  IdxType t = front.prev;
  if (i == t) return;
  if (i == firstIdx_) {
    firstIdx_ = front.next;
    return;
  }
  tnode& n = at(i);
  // A free node links to kNone; one never used has nothing to read.
  if (i >= fresh_) OutOfRange(kNone, capacity_);
  at(n.prev).next = n.next;
  at(n.next).prev = n.prev;
  n.next = firstIdx_;
  front.prev = i;
  n.prev = t;
  at(t).next = i;
}

ElemType List::Get(IdxType i) const {
  const tnode& n = at(i);
  if (i >= fresh_ || n.next == kNone) throw runtime::Fault("Get with invalid idx");
  return n.val;
}

ElemType List::Remove(IdxType i) {
  tnode& n = at(i);
  if (length_ == 0 || i >= fresh_ || n.next == kNone) throw runtime::Fault("Remove and item not present");
  --length_;
  freelist_[length_] = i;
  if (length_ == 0) {
    firstIdx_ = kNone;
  } else {
    if (i == firstIdx_) firstIdx_ = n.next;
    at(n.next).prev = n.prev;
    at(n.prev).next = n.next;
  }
  n.next = kNone;
  return n.val;
}

}  // namespace qb::proto::utils::u64dllist
