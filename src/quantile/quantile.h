#pragma once
// Targeted quantile stream: estimates chosen quantiles of a stream of numbers
// in bounded memory. Values go through an insert buffer of kBufferSize and
// are merged into the summary in sorted batches; the summary keeps (value,
// width, delta) tuples under the targeted error invariant. Exact answers
// until the first full buffer. The buffer takes its room as values arrive,
// and a stream keeps its room across a Reset only when it took values since
// the last one, so that the many streams that see a few values or none cost
// little. One task uses a stream; it takes no lock. The streams of a thread
// share the room in which a flush merges, and the sort of buffers that took
// the same values.

#include <cstddef>
#include <vector>

namespace qb::quantile {

// Sample is one tuple of the summary (not a metric point): Width values are
// represented by Value, with rank uncertainty Delta.
struct Sample {
  double Value = 0;
  double Width = 0;
  double Delta = 0;
};

using Samples = std::vector<Sample>;

class Stream {
 public:
  // The insert buffer's size: every this many inserts, one sort, merge and
  // compress.
  static constexpr size_t kBufferSize = 500;

  // Targets are quantiles strictly between 0 and 1; epsilon starts at 0.01.
  explicit Stream(std::vector<double> targets);

  void SetEpsilon(double epsilon) { epsilon_ = epsilon; }
  double Epsilon() const { return epsilon_; }

  // Insert is an append; every kBufferSize-th value flushes and compresses.
  void Insert(double v) {
    if (b_.size() == b_.capacity()) GrowBuffer();
    b_.push_back(v);
    sorted_ = false;
    if (b_.size() == kBufferSize) FlushAndCompress();
  }
  // Query estimates the q-quantile (q one of the targets); 0 for no values.
  double Query(double q);
  // Reset forgets every value; epsilon and the targets stay. The storage
  // stays for reuse when values came since the last Reset, and is given
  // back otherwise.
  void Reset();
  // Footprint is the bytes of storage the stream holds for its values.
  size_t Footprint() const;

  // Merge and Compress are the summary's two steps, exposed for their tests.
  void Merge(const Samples& sorted);
  void Compress();
  const Samples& Summary() const { return l_; }
  double Count() const { return n_; }

 private:
  // Invariant is the allowed rank error at rank r: the smallest bound over
  // the targets. Every merged value and every tuple of a compress asks for
  // it, so the common case of one target (every stream of the metrics loop)
  // is inline.
  double Invariant(double r) const { return Invariant(r, n_); }
  // The invariant as it stood when the count was n, for a merge whose count
  // is not yet that of the stream.
  double Invariant(double r, double n) const {
    return targets_.size() == 1 ? Bound(targets_[0], r, n) : InvariantOfMany(r, n);
  }
  double Bound(double q, double r, double n) const;
  double InvariantOfMany(double r, double n) const;
  // MergeSorted writes the summary merged with the sorted batch into
  // `merged`; MergeUncompressed makes that the summary, CompressFrom the
  // compressed `merged`.
  template <typename Batch>
  void MergeSorted(const Batch& sorted, Samples& merged);
  template <typename Batch>
  void MergeUncompressed(const Batch& sorted);
  void CompressFrom(const Samples& merged);
  void Flush();
  void FlushAndCompress();
  void GrowBuffer();
  void SortBuffer();

  std::vector<double> targets_;
  double epsilon_ = 0.01;
  double n_ = 0;
  Samples l_;
  // The insert buffer holds bare values: every buffered tuple is (v, 1, 0).
  std::vector<double> b_;
  bool sorted_ = true;
};

// NewTargeted is a stream for the given quantiles.
inline Stream NewTargeted(std::vector<double> targets) { return Stream(std::move(targets)); }

}  // namespace qb::quantile
