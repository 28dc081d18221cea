#include "quantile/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qb::quantile {

Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) { b_.reserve(kBufferSize); }

// The allowed rank error at rank r: the smallest over the targets. The
// operations keep their order, since the reported figures depend on the exact
// doubles (a Δ can fall one short of the real quotient).
double Stream::Invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (double q : targets_) {
    double f = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    if (f < m) m = f;
  }
  return m;
}

void Stream::Insert(double v) {
  b_.push_back(v);
  sorted_ = false;
  if (b_.size() == kBufferSize) {
    Flush();
    Compress();
  }
}

void Stream::SortBuffer() {
  if (sorted_) return;
  std::sort(b_.begin(), b_.end());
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
// over the old tuples into a second list.
template <typename Batch>
void Stream::MergeSorted(const Batch& sorted) {
  merged_.clear();
  merged_.reserve(l_.size() + sorted.size());
  size_t i = 0;
  double r = 0;
  for (const auto& s : sorted) {
    const double v = ValueOf(s);
    const double w = WidthOf(s);
    while (i < l_.size() && l_[i].Value <= v) {
      r += l_[i].Width;
      merged_.push_back(l_[i]);
      ++i;
    }
    const double delta = i == l_.size() ? 0 : std::floor(Invariant(r)) - 1;
    merged_.push_back({v, w, delta});
    n_ += w;
  }
  merged_.insert(merged_.end(), l_.begin() + static_cast<std::ptrdiff_t>(i), l_.end());
  l_.swap(merged_);
}

void Stream::Merge(const Samples& sorted) { MergeSorted(sorted); }

void Stream::Flush() {
  SortBuffer();
  MergeSorted(b_);
  b_.clear();
}

// Walking down from the last tuple, x absorbs its neighbours while the
// invariant allows; the kept tuples are collected in reverse in one pass.
void Stream::Compress() {
  if (l_.size() < 2) return;
  merged_.clear();
  Sample x = l_.back();
  double r = n_ - 1 - x.Width;
  for (size_t i = l_.size() - 1; i-- > 0;) {
    const Sample c = l_[i];
    if (c.Width + x.Width + x.Delta <= Invariant(r)) {
      x.Width += c.Width;
    } else {
      merged_.push_back(x);
      x = c;
    }
    r -= c.Width;
  }
  merged_.push_back(x);
  std::reverse(merged_.begin(), merged_.end());
  l_.swap(merged_);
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

void Stream::Reset() {
  l_.clear();
  n_ = 0;
  b_.clear();
  sorted_ = true;
}

}  // namespace qb::quantile
