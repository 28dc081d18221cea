#include "quantile/quantile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qb::quantile {

namespace {

// The buffer's first room, in values: a few, since most streams see only a
// few values a second.
constexpr size_t kFirstRoom = 4;

template <typename V>
void Release(V& v) {
  V().swap(v);
}

// A merged list lives only from a merge to the compress or copy that
// follows it, so the streams of a thread share one: a stream keeps only its
// summary, and a merge writes into room that the last flush of any stream
// left warm instead of into a list of the stream's own, untouched since
// that stream's last flush.
Samples& MergeRoom() {
  static thread_local Samples room;
  return room;
}

}  // namespace

Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {}

namespace {

// OneBound is the allowed rank error for one target at a fixed count, with
// the factors that do not change with the rank worked out once, for a walk
// that asks it at every tuple. The operations of a bound keep their order,
// since the reported figures depend on the exact doubles (a Δ can fall one
// short of the real quotient).
struct OneBound {
  OneBound(double target, double count, double epsilon)
      : q(target), n(count), qn(target * count), notQ(1 - target), twoEps(2 * epsilon) {}
  double At(double r) const {
    const double f = r >= qn ? twoEps * r / q : twoEps * (n - r) / notQ;
    const double m = std::numeric_limits<double>::max();
    return f < m ? f : m;
  }
  double q, n, qn, notQ, twoEps;
};

}  // namespace

double Stream::Bound(double q, double r, double n) const { return OneBound(q, n, epsilon_).At(r); }

double Stream::InvariantOfMany(double r, double n) const {
  double m = std::numeric_limits<double>::max();
  for (double q : targets_) {
    const double f = Bound(q, r, n);
    if (f < m) m = f;
  }
  return m;
}

// A full buffer is merged and compressed in one pass from the top down, so
// that the merged list is never written out and read back: the compress
// walks it from its end, and the merge can make it from its end too. Every
// rank and count here is a whole number (each value has width 1), so the
// ranks that a forward merge sums up come out of subtractions exactly, and
// the summary is the one that a merge and then a compress would make. The
// kept tuples are collected top first at the end of the shared room.
void Stream::FlushAndCompress() {
  SortBuffer();
  const Sample* const old = l_.data();
  const double* const values = b_.data();
  const size_t count = l_.size();
  const size_t total = count + b_.size();
  const double before = n_;
  n_ += static_cast<double>(b_.size());

  size_t i = count;       // old tuples not yet passed: those below the scan
  size_t j = b_.size();   // buffered values not yet passed
  double below = before;  // the width of old[0, i)
  bool buffered = false;  // whether the last tuple taken was a buffered value
  // Next is the merged list's next tuple down. A buffered value goes above
  // the old tuples of the same value. Its delta is left for withDelta: the
  // compress folds most buffered values into the tuple above them, which
  // takes only their width.
  auto next = [&]() -> Sample {
    buffered = !(i > 0 && (j == 0 || old[i - 1].Value > values[j - 1]));
    if (!buffered) {
      --i;
      below -= old[i].Width;
      return old[i];
    }
    --j;
    return {values[j], 1, 0};
  };
  // withDelta is the tuple last taken, with the delta that a buffered value
  // takes in a forward merge, from the rank and the count it meets there.
  auto withDelta = [&](Sample s) {
    if (buffered && i != count) s.Delta = std::floor(Invariant(below, before + static_cast<double>(j))) - 1;
    return s;
  };

  Samples& room = MergeRoom();
  if (room.size() < total) room.resize(total);
  Sample* const end = room.data() + total;
  Sample* kept = end;
  // The bound at the new count, asked at every tuple.
  const bool oneTarget = targets_.size() == 1;
  const OneBound bound(oneTarget ? targets_[0] : 0, n_, epsilon_);
  auto invariant = [&](double rank) { return oneTarget ? bound.At(rank) : InvariantOfMany(rank, n_); };
  Sample x = withDelta(next());
  double r = n_ - 1 - x.Width;
  for (size_t k = total - 1; k-- > 0;) {
    const Sample c = next();
    if (c.Width + x.Width + x.Delta <= invariant(r)) {
      x.Width += c.Width;
    } else {
      *--kept = x;
      x = withDelta(c);
    }
    r -= c.Width;
  }
  *--kept = x;
  l_.assign(kept, end);
  b_.clear();
}

// The room doubles up to the buffer's full size, which a flush then keeps;
// flushes come at the same values whatever the room.
void Stream::GrowBuffer() { b_.reserve(std::min(kBufferSize, std::max(kFirstRoom, 2 * b_.capacity()))); }

namespace {

// Below this many values a comparison sort is cheaper than the passes.
constexpr size_t kRadixFrom = 64;

// OrderKey maps a double's bits to an unsigned integer of the same order:
// a negative's bits inverted, a positive's sign bit set (-0 sorts just
// before +0, which compare equal anyway).
uint64_t OrderKey(double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  const uint64_t sign = bits >> 63;
  return bits ^ ((0 - sign) | (uint64_t{1} << 63));
}

double FromOrderKey(uint64_t k) {
  const uint64_t positive = k >> 63;
  return std::bit_cast<double>(k ^ ((positive - 1) | (uint64_t{1} << 63)));
}

// The keys of a buffer, and the bits that some two of them differ in.
struct Keys {
  std::array<uint64_t, Stream::kBufferSize> keys;
  uint64_t varying = 0;
};

// The bits of 2^53: every whole number below it is a double, and converts to
// one exactly. A double's bits below these are those of a number from +0
// below 2^53: no -0, NaN or infinity.
constexpr uint64_t kWholeLimitBits = 0x4340000000000000;

// WholeKeys makes the values' keys the integers they are, when every value
// is a whole number from +0 below 2^53. Such keys differ only in the
// numbers' own bits, where order keys differ in the exponent too, which
// often costs a pass more. A -0 takes the order keys, which keep it apart
// from +0.
bool WholeKeys(const std::vector<double>& values, Keys& out) {
  uint64_t all = ~uint64_t{0};
  uint64_t any = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (std::bit_cast<uint64_t>(v) >= kWholeLimitBits) return false;
    const auto k = static_cast<int64_t>(v);
    if (static_cast<double>(k) != v) return false;
    out.keys[i] = static_cast<uint64_t>(k);
    all &= out.keys[i];
    any |= out.keys[i];
  }
  out.varying = all ^ any;
  return true;
}

void OrderKeys(const std::vector<double>& values, Keys& out) {
  uint64_t all = ~uint64_t{0};
  uint64_t any = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    out.keys[i] = OrderKey(values[i]);
    all &= out.keys[i];
    any |= out.keys[i];
  }
  out.varying = all ^ any;
}

// A pass sorts by at most this many bits: with more, its counts cost more
// than the values it moves.
constexpr int kMaxDigitBits = 10;

// RadixSort sorts a full buffer by integer keys of the same order in stable
// passes over the bits where some two keys differ, split evenly into as few
// digits as kMaxDigitBits allows: latencies share most of their high and low
// bits, so two or three passes do, without the mispredicted branches of a
// comparison sort.
void RadixSort(std::vector<double>& values) {
  const size_t n = values.size();
  Keys k;
  const bool whole = WholeKeys(values, k);
  if (!whole) OrderKeys(values, k);
  const uint64_t varying = k.varying;
  std::array<uint64_t, Stream::kBufferSize> spare;
  uint64_t* from = k.keys.data();
  if (varying != 0) {
    const int low = std::countr_zero(varying);
    const int span = 64 - std::countl_zero(varying) - low;
    const int passes = (span + kMaxDigitBits - 1) / kMaxDigitBits;
    const int bits = (span + passes - 1) / passes;
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    uint64_t* to = spare.data();
    std::array<uint32_t, (size_t{1} << kMaxDigitBits) + 1> start;
    for (int shift = low; shift < low + span; shift += bits) {
      std::fill_n(start.begin(), mask + 2, 0);
      for (size_t i = 0; i < n; ++i) ++start[((from[i] >> shift) & mask) + 1];
      for (size_t d = 1; d <= mask + 1; ++d) start[d] += start[d - 1];
      for (size_t i = 0; i < n; ++i) to[start[(from[i] >> shift) & mask]++] = from[i];
      std::swap(from, to);
    }
  }
  if (whole) {
    for (size_t i = 0; i < n; ++i) values[i] = static_cast<double>(static_cast<int64_t>(from[i]));
  } else {
    for (size_t i = 0; i < n; ++i) values[i] = FromOrderKey(from[i]);
  }
}

// SortMemo keeps the last few buffers that the radix sort sorted on this
// thread, as they came and as they left. Streams that take the same values
// (the totals and the one client host, keyspace or user of a server) fill
// their buffers alike and sort them on the same event or tick: all but the
// first copy the sorted buffer instead of sorting it again. A buffer is
// taken for another only when their bytes are the same.
class SortMemo {
 public:
  void Sort(std::vector<double>& values) {
    const size_t bytes = values.size() * sizeof(double);
    for (const Entry& e : entries_) {
      if (e.in.size() == values.size() && std::memcmp(e.in.data(), values.data(), bytes) == 0) {
        std::copy(e.out.begin(), e.out.end(), values.begin());
        return;
      }
    }
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e.in.assign(values.begin(), values.end());
    RadixSort(values);
    e.out.assign(values.begin(), values.end());
  }

 private:
  struct Entry {
    std::vector<double> in;
    std::vector<double> out;
  };
  // Enough for the streams of one event that flush between two alike.
  std::array<Entry, 4> entries_;
  size_t next_ = 0;
};

void MemoSort(std::vector<double>& values) {
  static thread_local SortMemo memo;
  memo.Sort(values);
}

}  // namespace

// Sorting is all that matters here: equal values are the same double, so
// any correct sort gives the same summary. The one exception is zeros of
// either sign, which compare equal: the order keys put -0 first where a
// comparison sort leaves them in any order. The streams hold whole
// nanoseconds, never -0.
void Stream::SortBuffer() {
  if (sorted_) return;
  if (b_.size() < kRadixFrom || b_.size() > kBufferSize) {
    std::sort(b_.begin(), b_.end());
  } else {
    MemoSort(b_);
  }
  sorted_ = true;
}

namespace {
// A buffered value is the tuple (v, 1, 0).
double ValueOf(double v) { return v; }
double WidthOf(double) { return 1; }
double ValueOf(const Sample& s) { return s.Value; }
double WidthOf(const Sample& s) { return s.Width; }
}  // namespace

// The rank r counts only the summary tuples the batch has passed, not the
// batch's own earlier values; a new minimum takes floor(f(0)) - 1 like any
// other inserted value, only a new maximum takes 0.
//
// The batch's tuples always land behind the scan, so the merge is one pass
// over the old tuples into a second list, `merged`.
template <typename Batch>
void Stream::MergeSorted(const Batch& sorted, Samples& merged) {
  merged.clear();
  merged.reserve(l_.size() + sorted.size());
  // The old summary's bounds are read once: to the compiler, every write
  // into `merged` might change those of l_.
  const Sample* old = l_.data();
  const size_t count = l_.size();
  size_t i = 0;
  double r = 0;
  for (const auto& s : sorted) {
    const double v = ValueOf(s);
    const double w = WidthOf(s);
    while (i < count && old[i].Value <= v) {
      r += old[i].Width;
      merged.push_back(old[i]);
      ++i;
    }
    const double delta = i == count ? 0 : std::floor(Invariant(r)) - 1;
    merged.push_back({v, w, delta});
    n_ += w;
  }
  merged.insert(merged.end(), old + i, old + count);
}

template <typename Batch>
void Stream::MergeUncompressed(const Batch& sorted) {
  Samples& merged = MergeRoom();
  MergeSorted(sorted, merged);
  l_.assign(merged.begin(), merged.end());
}

void Stream::Merge(const Samples& sorted) { MergeUncompressed(sorted); }

void Stream::Flush() {
  SortBuffer();
  MergeUncompressed(b_);
  b_.clear();
}

void Stream::Compress() {
  Samples& merged = MergeRoom();
  merged.assign(l_.begin(), l_.end());
  CompressFrom(merged);
}

// Walking down from the last tuple, x absorbs its neighbours while the
// invariant allows; the kept tuples are collected in reverse in one pass.
void Stream::CompressFrom(const Samples& merged) {
  l_.clear();
  if (merged.size() < 2) {
    l_.assign(merged.begin(), merged.end());
    return;
  }
  Sample x = merged.back();
  double r = n_ - 1 - x.Width;
  for (size_t i = merged.size() - 1; i-- > 0;) {
    const Sample c = merged[i];
    if (c.Width + x.Width + x.Delta <= Invariant(r)) {
      x.Width += c.Width;
    } else {
      l_.push_back(x);
      x = c;
    }
    r -= c.Width;
  }
  l_.push_back(x);
  std::reverse(l_.begin(), l_.end());
}

double Stream::Query(double q) {
  if (l_.empty()) {
    if (b_.empty()) return 0;
    int k = static_cast<int>(static_cast<double>(b_.size()) * q);
    if (k > 0) --k;
    // Only a q outside (0, 1) could leave the buffer.
    k = std::clamp(k, 0, static_cast<int>(b_.size()) - 1);
    SortBuffer();
    return b_[static_cast<size_t>(k)];
  }
  // A query merges what is buffered but leaves compressing to the next full
  // buffer.
  Flush();
  const double rank = std::ceil(q * n_);
  const double t = rank + std::ceil(0.5 * Invariant(rank));
  const Sample* p = &l_[0];
  double r = 0;
  for (size_t i = 1; i < l_.size(); ++i) {
    const Sample& c = l_[i];
    if (r + c.Width + c.Delta > t) return p->Value;
    r += p->Width;
    p = &c;
  }
  return p->Value;
}

// Any value since the last Reset left either buffered values or a count.
void Stream::Reset() {
  if (n_ == 0 && b_.empty()) {
    Release(b_);
    Release(l_);
  } else {
    l_.clear();
    b_.clear();
  }
  n_ = 0;
  sorted_ = true;
}

size_t Stream::Footprint() const { return b_.capacity() * sizeof(double) + l_.capacity() * sizeof(Sample); }

}  // namespace qb::quantile
