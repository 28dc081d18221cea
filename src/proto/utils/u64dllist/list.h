#pragma once
// List: a circular doubly linked list of 64-bit values whose nodes live in one
// array allocated at creation and link by 32-bit indexes. It never allocates
// afterwards and does not lock: the owner serialises every call.

#include <cstdint>
#include <memory>

namespace qb::proto::utils::u64dllist {

using ElemType = uint64_t;
using IdxType = uint32_t;

// kNone stands for "no node" wherever an index is expected.
inline constexpr IdxType kNone = 0xFFFFFFFF;
// kMaxCapacity is the largest list: every node needs an index other than kNone.
inline constexpr IdxType kMaxCapacity = kNone - 1;

// Forced is the answer of ForceBack: the new node, and the node and value that
// made room for it (kNone and 0 when the list was not full).
struct Forced {
  IdxType idx;
  IdxType evictedIdx;
  ElemType evicted;
};

// List keeps values from the front (least recently used) to the back (most
// recently used). Freed indexes are reused most recently freed first.
class List {
 public:
  // New makes an empty list; capacity 0 is the fault "invalid list capacity".
  static List New(IdxType capacity);

  // Init empties the list.
  void Init();
  // PushBack appends v and returns its node. A full list is a fault.
  IdxType PushBack(ElemType v);
  // ForceBack appends v, removing the front node first when the list is full.
  Forced ForceBack(ElemType v);
  // MoveToBack makes node i (in use) the most recently used one.
  void MoveToBack(IdxType i);
  // Get is the value of node i; a free node is the fault "Get with invalid idx".
  ElemType Get(IdxType i) const;
  // Remove unlinks node i and frees its index; a free node or an empty list is
  // the fault "Remove and item not present".
  ElemType Remove(IdxType i);
  bool IsFull() const { return length_ == capacity_; }

  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }
  // Front and Back are the oldest and newest node; kNone when empty.
  IdxType Front() const { return firstIdx_; }
  IdxType Back() const;
  // Prev and Next of a node not used since the list was made or emptied
  // are kNone.
  IdxType Prev(IdxType i) const;
  IdxType Next(IdxType i) const;

 private:
  struct tnode {
    ElemType val;
    IdxType prev;
    IdxType next;  // kNone marks a free node
  };

  explicit List(IdxType capacity);
  // Checked access: an index outside the arrays is a fault, never a stray write.
  tnode& at(IdxType i);
  const tnode& at(IdxType i) const;
  IdxType& freeAt(IdxType p);

  // Neither array is written when the list is made or emptied: from fresh_
  // on, free-list position p holds index p and node p is free (kNone in
  // next), and each position takes that value when first reached. A list
  // sized for its most values then costs a start nothing, where writing
  // both arrays through touched every page of them.
  std::unique_ptr<tnode[]> node_;
  std::unique_ptr<IdxType[]> freelist_;
  IdxType firstIdx_ = kNone;
  IdxType length_ = 0;
  IdxType fresh_ = 0;
  IdxType capacity_;
};

}  // namespace qb::proto::utils::u64dllist
