#include "proto/ruruz/event.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <new>
#include <utility>

#include "core/digest/ruruz/custom_digest.h"
#include "core/ident/ident.h"
#include "queryagent/comment_sample.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace qb::proto::ruruz {
namespace {

using runtime::IsDigit;

DecoderSettings& MutableSettings() {
  static DecoderSettings s;
  return s;
}

bool IsWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// UuidAt: a bare 8-4-4-4-12 hexadecimal UUID starts at i and ends a word.
bool UuidAt(std::string_view t, size_t i) {
  if (t.size() - i < 36) return false;
  for (size_t k = 0; k < 36; ++k) {
    char c = t[i + k];
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? c != '-' : !IsHex(c)) return false;
  }
  return i + 36 == t.size() || !IsWordByte(t[i + 36]);
}

// End of a quoted run that starts at i with `q` and doubles `q` to escape it.
size_t QuotedEnd(std::string_view t, size_t i, char q) {
  size_t j = i + 1;
  while (j < t.size()) {
    if (t[j] == q) {
      if (j + 1 < t.size() && t[j + 1] == q) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return t.size();
}

size_t NumberEnd(std::string_view t, size_t i) {
  size_t j = i;
  while (j < t.size() && IsDigit(t[j])) ++j;
  if (j < t.size() && t[j] == '.') {
    ++j;
    while (j < t.size() && IsDigit(t[j])) ++j;
  }
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    size_t k = j + 1;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    if (k < t.size() && IsDigit(t[k])) {
      j = k;
      while (j < t.size() && IsDigit(t[j])) ++j;
    }
  }
  // Letters glued to the digits make it a word, not a number.
  while (j < t.size() && IsWordByte(t[j])) ++j;
  return j;
}

// QueryIdOf is the query id of a digest. An id is the MD5 of its digest and
// a workload repeats few statement shapes, so each decoding thread keeps the
// ids of the short digests it saw last.
uint64_t QueryIdOf(std::string_view digest) {
  constexpr size_t kEntries = 256;
  constexpr size_t kMaxCachedDigest = 256;
  struct Entry {
    std::string digest;
    uint64_t id = 0;
  };
  if (digest.empty() || digest.size() > kMaxCachedDigest) return core::ident::IDFromString(digest);
  thread_local std::array<Entry, kEntries> cache;
  Entry& e = cache[std::hash<std::string_view>{}(digest) % kEntries];
  if (e.digest != digest) {
    e.digest.assign(digest);
    e.id = core::ident::IDFromString(digest);
  }
  return e.id;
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

// Readers give slots back onto a lock-free list; the decoding threads take
// the whole list at once under their own lock, so neither side waits for
// the other and a slot is never taken twice.
class EventPool {
 public:
  EventSlot* Take() {
    std::lock_guard<std::mutex> lock(takeLock_);
    if (taken_ == nullptr) taken_ = returned_.exchange(nullptr, std::memory_order_acquire);
    EventSlot* s = taken_;
    if (s == nullptr) return new EventSlot;
    taken_ = s->next;
    free_.fetch_sub(1, std::memory_order_relaxed);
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
    s->next = returned_.load(std::memory_order_relaxed);
    while (!returned_.compare_exchange_weak(s->next, s, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

 private:
  std::mutex takeLock_;
  EventSlot* taken_ = nullptr;
  std::atomic<EventSlot*> returned_{nullptr};
  std::atomic<size_t> free_{0};
};

// The pool outlives every event, whichever thread lets go of it last.
EventPool& Pool() {
  static auto* pool = new EventPool;
  return *pool;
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

bool HoldsPasswordKeyword(std::string_view digest) {
  static constexpr std::string_view kWord = "password";
  // Every byte of the word is a letter, which `| 0x20` folds to lower case
  // and no other byte to it.
  auto folds = [](char c, char lower) { return (static_cast<unsigned char>(c) | 0x20) == lower; };
  for (char first : {'p', 'P'}) {
    for (size_t i = digest.find(first); i != std::string_view::npos && i + kWord.size() <= digest.size();
         i = digest.find(first, i + 1)) {
      size_t k = 1;
      while (k < kWord.size() && folds(digest[i + k], kWord[k])) ++k;
      if (k == kWord.size()) return true;
    }
  }
  return false;
}

std::string MaskLiterals(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    const char next = i + 1 < t.size() ? t[i + 1] : '\0';
    const bool wordStart = i == 0 || !IsWordByte(t[i - 1]);
    if (c == '\'') {
      out.push_back('?');
      i = QuotedEnd(t, i, '\'');
    } else if (c == '$' && next == '$') {
      size_t end = t.find("$$", i + 2);
      out.push_back('?');
      i = end == std::string_view::npos ? t.size() : end + 2;
    } else if (c == '"') {
      size_t end = QuotedEnd(t, i, '"');
      out.append(t.substr(i, end - i));
      i = end;
    } else if ((c == '-' && next == '-') || (c == '/' && next == '/')) {
      size_t end = t.find('\n', i);
      end = end == std::string_view::npos ? t.size() : end;
      out.append(t.substr(i, end - i));
      i = end;
    } else if (c == '/' && next == '*') {
      size_t end = t.find("*/", i + 2);
      end = end == std::string_view::npos ? t.size() : end + 2;
      out.append(t.substr(i, end - i));
      i = end;
    } else if (wordStart && UuidAt(t, i)) {
      out.push_back('?');
      i += 36;
    } else if (wordStart && c == '0' && (next == 'x' || next == 'X')) {
      size_t j = i + 2;
      while (j < t.size() && IsWordByte(t[j])) ++j;
      out.push_back('?');
      i = j;
    } else if (wordStart && (IsDigit(c) || (c == '.' && IsDigit(next)))) {
      out.push_back('?');
      i = NumberEnd(t, i);
    } else if (IsWordByte(c)) {
      size_t j = i;
      while (j < t.size() && IsWordByte(t[j])) ++j;
      out.append(t.substr(i, j - i));
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::optional<StatementDigest> DigestStatement(std::string statement, TextKept kept) {
  const DecoderSettings& s = Settings();
  // The digester writes over the statement, so the text is copied first:
  // no more of a long statement than a sample can carry.
  const size_t whole = statement.size();
  const bool cut =
      kept == TextKept::kSampleLimit && s.sampleTextLimit >= 0 && whole > static_cast<uint64_t>(s.sampleTextLimit);
  std::string sample;
  if (s.sampling) sample.assign(statement, 0, cut ? static_cast<size_t>(s.sampleTextLimit) : whole);
  auto r = core::digest::ruruz::CustomDigest(statement, s.digestFlags);
  if (r.digest.empty()) return std::nullopt;
  StatementDigest d;
  // The digest is the start of the statement's own buffer: keep it there
  // rather than copy it, and give back the room of a long text.
  if (r.digest.data() == statement.data()) {
    statement.resize(r.digest.size());
    if (statement.capacity() > 2 * statement.size() + 64) statement.shrink_to_fit();
    d.digest = std::move(statement);
  } else {
    d.digest = std::string(r.digest);
  }
  d.verb = std::move(r.verb);
  d.tags = std::move(r.tags);
  d.truncated = r.truncated;
  d.queryID = QueryIdOf(d.digest);
  if (!s.sampling) {
    d.textEmptyReason = std::string(kSamplingDisabled);
    return d;
  }
  d.text = std::move(sample);
  if (HoldsPasswordKeyword(d.digest)) {
    d.text = MaskLiterals(d.text);
    d.masked = true;
  }
  d.validText = !queryagent::ApplyCommentsToSample(d.text, r.comments);
  if (cut && d.validText) d.textLength = whole;
  return d;
}

}  // namespace qb::proto::ruruz
