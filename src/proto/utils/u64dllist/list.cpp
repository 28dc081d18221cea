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
  node_.resize(capacity);
  freelist_.resize(capacity);
  Init();
}

List::tnode& List::at(IdxType i) {
  if (i >= node_.size()) OutOfRange(i, node_.size());
  return node_[i];
}

const List::tnode& List::at(IdxType i) const {
  if (i >= node_.size()) OutOfRange(i, node_.size());
  return node_[i];
}

IdxType& List::freeAt(IdxType p) {
  if (p >= freelist_.size()) OutOfRange(p, freelist_.size());
  return freelist_[p];
}

void List::Init() {
  for (IdxType p = 0; p < capacity_; ++p) {
    freelist_[p] = p;
    node_[p].next = kNone;
  }
  firstIdx_ = kNone;
  length_ = 0;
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
  at(n.prev).next = n.next;
  at(n.next).prev = n.prev;
  n.next = firstIdx_;
  front.prev = i;
  n.prev = t;
  at(t).next = i;
}

ElemType List::Get(IdxType i) const {
  const tnode& n = at(i);
  if (n.next == kNone) throw runtime::Fault("Get with invalid idx");
  return n.val;
}

ElemType List::Remove(IdxType i) {
  tnode& n = at(i);
  if (length_ == 0 || n.next == kNone) throw runtime::Fault("Remove and item not present");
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
