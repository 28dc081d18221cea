#include "proto/ruruz/event.h"

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <utility>

#include "runtime/format.h"

namespace qb::proto::ruruz {
namespace {

DecoderSettings& MutableSettings() {
  static DecoderSettings s;
  return s;
}

}  // namespace

// EventSlot is one pooled event with room for the control block of the
// shared_ptr that hands it out, so that handing it out allocates nothing.
struct EventSlot {
  QueryEvent event;
  alignas(std::max_align_t) unsigned char block[64];
  EventSlot* next = nullptr;

  QueryEvent::Fields& fields() { return event.f_; }
};

namespace {

// The pool keeps at most this many free slots; past it a returned slot is
// deleted. Events in flight are bounded by the queues between the decoder
// and its readers, which hold a few thousand at most.
constexpr size_t kMaxFreeSlots = 4096;

// A slot that comes back holding a string or a tag list with more room than
// this frees it at once rather than keep it until the slot is filled again:
// copied strings (a user of MiBs from a forged login) would otherwise keep
// their room in every free slot.
constexpr size_t kMaxKeptFieldBytes = size_t{64} << 10;

template <class T>
void TrimField(T& field) {
  if (field.capacity() * sizeof(typename T::value_type) > kMaxKeptFieldBytes) T().swap(field);
}

// Readers give slots back onto a lock-free list; a decoding thread takes
// the whole list at once into a list of its own, which it then uses up
// without a lock, so neither side waits for the other and a slot is never
// taken twice.
class EventPool {
 public:
  EventSlot* Take() {
    EventSlot*& taken = Taken().head;
    if (taken == nullptr) taken = returned_.exchange(nullptr, std::memory_order_acquire);
    EventSlot* s = taken;
    if (s == nullptr) return new EventSlot;
    taken = s->next;
    free_.fetch_sub(1, std::memory_order_relaxed);
    // A slot comes back long after its readers last touched it, and is
    // cold by then: the next one is asked of the cache now, so that it is
    // there when the next event is built.
    if (taken != nullptr) Prefetch(taken);
    return s;
  }

  void Give(EventSlot* s) {
    if (free_.fetch_add(1, std::memory_order_relaxed) >= kMaxFreeSlots) {
      free_.fetch_sub(1, std::memory_order_relaxed);
      delete s;
      return;
    }
    QueryEvent::Fields& f = s->fields();
    for (std::string* field :
         {&f.origin, &f.user, &f.db, &f.action, &f.verb, &f.text, &f.digest, &f.errcode, &f.textEmptyReason}) {
      TrimField(*field);
    }
    TrimField(f.tags);
    Push(s, s);
  }

 private:
  // The slots a thread has taken and not yet handed out; a thread that ends
  // gives them back, for the threads that go on.
  struct TakenList {
    EventSlot* head = nullptr;
    ~TakenList();
  };
  static TakenList& Taken() {
    thread_local TakenList taken;
    return taken;
  }

  static void Prefetch(const EventSlot* s) {
    const auto* bytes = reinterpret_cast<const char*>(s);
    for (size_t at = 0; at < sizeof(EventSlot); at += kCacheLine) __builtin_prefetch(bytes + at, 1);
  }
  static constexpr size_t kCacheLine = 64;

  // Push puts the chain from `first` to `last` on the returned list.
  void Push(EventSlot* first, EventSlot* last) {
    last->next = returned_.load(std::memory_order_relaxed);
    while (!returned_.compare_exchange_weak(last->next, first, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  std::atomic<EventSlot*> returned_{nullptr};
  std::atomic<size_t> free_{0};
};

// The pool outlives every event, whichever thread lets go of it last.
EventPool& Pool() {
  static auto* pool = new EventPool;
  return *pool;
}

EventPool::TakenList::~TakenList() {
  if (head == nullptr) return;
  EventSlot* last = head;
  while (last->next != nullptr) last = last->next;
  Pool().Push(head, last);
}

// SlotAllocator places the control block in its slot and gives the slot
// back to the pool when the control block goes, the last thing a shared_ptr
// does with its memory.
template <class T>
struct SlotAllocator {
  using value_type = T;
  explicit SlotAllocator(EventSlot* s) : slot(s) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& o) : slot(o.slot) {}  // NOLINT(google-explicit-constructor): rebinding

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= sizeof(EventSlot::block) && alignof(T) <= alignof(std::max_align_t));
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(slot->block);
  }
  void deallocate(T*, size_t) { Pool().Give(slot); }

  template <class U>
  bool operator==(const SlotAllocator<U>& o) const {
    return slot == o.slot;
  }

  EventSlot* slot;
};

}  // namespace

PooledEvent::PooledEvent() : slot_(Pool().Take()) {
  // Every field back to its default; the strings keep their room for what
  // is copied in, and free it when a string is moved in instead.
  QueryEvent::Fields& f = slot_->fields();
  f.query = 0;
  f.origin.clear();
  f.user.clear();
  f.db.clear();
  f.action.clear();
  f.verb.clear();
  f.text.clear();
  f.digest.clear();
  f.errcode.clear();
  f.timestamp = {};
  f.duration = {};
  f.tags.clear();
  f.rowCount = 0;
  f.textLength = 0;
  f.warnings = 0;
  f.blacklist = false;
  f.truncated = false;
  f.ipv6 = false;
  f.textEmptyReason.clear();
}

PooledEvent::~PooledEvent() {
  if (slot_ != nullptr) Pool().Give(slot_);
}

QueryEvent::Fields& PooledEvent::fields() { return slot_->fields(); }

std::shared_ptr<const QueryEvent> PooledEvent::Finish() && {
  EventSlot* s = std::exchange(slot_, nullptr);
  return std::shared_ptr<const QueryEvent>(
      &s->event, [](const QueryEvent*) {}, SlotAllocator<QueryEvent>(s));
}

std::shared_ptr<const QueryEvent> NewEvent(QueryEvent::Fields&& f) {
  PooledEvent e;
  e.fields() = std::move(f);
  return std::move(e).Finish();
}

void SetDecoderSettings(const DecoderSettings& s) { MutableSettings() = s; }
const DecoderSettings& Settings() { return MutableSettings(); }

const std::string& QueryEvent::Empty() {
  static const std::string empty;
  return empty;
}

std::string QueryEvent::String() const {
  return runtime::Format(
      "ruruz.QueryEvent{query:0x%016x, origin:%q, user:%q, db:%q, action:%q, verb:%q, text:%q, digest:%q, "
      "errcode:%q, timestamp:%v, duration:%v, tags:%d, rowCount:%d, warnings:%d, blacklist:%t, truncated:%t, "
      "textEmptyReason:%q}",
      f_.query, f_.origin, f_.user, f_.db, f_.action, f_.verb, f_.text, f_.digest, f_.errcode, f_.timestamp,
      f_.duration, f_.tags.size(), f_.rowCount, f_.warnings, f_.blacklist, f_.truncated, f_.textEmptyReason);
}

}  // namespace qb::proto::ruruz
