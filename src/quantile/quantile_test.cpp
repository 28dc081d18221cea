#include "quantile/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace qb::quantile {
namespace {

TEST(Quantile, EmptyAndReset) {
  Stream s = NewTargeted({0.99});
  EXPECT_EQ(s.Query(0.99), 0);
  for (int i = 0; i < 1234; ++i) s.Insert(i);
  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Count(), 0);
  EXPECT_TRUE(s.Summary().empty());
}

TEST(Quantile, ExactBeforeFirstFlush) {
  Stream s = NewTargeted({0.99});
  for (int v = 100; v >= 1; --v) s.Insert(v);  // out of order on purpose
  EXPECT_EQ(s.Query(0.99), 99);
  EXPECT_EQ(s.Query(0.5), 50);
  EXPECT_TRUE(s.Summary().empty());

  Stream one = NewTargeted({0.99});
  one.Insert(42.5);
  for (double q : {0.01, 0.5, 0.99}) EXPECT_EQ(one.Query(q), 42.5);
}

TEST(Quantile, FullBufferCompressesQueryFlushDoesNot) {
  Stream s = NewTargeted({0.99});
  for (int i = 0; i < 499; ++i) s.Insert(i);
  EXPECT_TRUE(s.Summary().empty());
  s.Insert(499);
  EXPECT_EQ(s.Count(), 500);
  // A first sorted batch below the target rank folds into its largest value.
  const size_t compressed = s.Summary().size();
  ASSERT_EQ(compressed, 1u);
  EXPECT_EQ(s.Summary()[0].Value, 499);
  EXPECT_EQ(s.Summary()[0].Width, 500);
  EXPECT_EQ(s.Query(0.99), 499);

  for (int i = 500; i < 700; ++i) s.Insert(i);
  EXPECT_EQ(s.Summary().size(), compressed);
  double p99 = s.Query(0.99);
  EXPECT_EQ(s.Count(), 700);
  EXPECT_EQ(s.Summary().size(), compressed + 200);  // merged, not compressed
  EXPECT_GE(p99, 680);
  EXPECT_LE(p99, 699);
}

// The buffer is sorted by the doubles' bits; values of both signs, zeros,
// subnormals, infinities and every magnitude must still come out in order.
TEST(Quantile, BufferSortsAnyDoubles) {
  const double special[] = {
      -std::numeric_limits<double>::infinity(), -1e300, -5.5, -1e-310, -0.0, 0.0, 1e-310, 3, 123456789.125, 1e300,
      std::numeric_limits<double>::infinity()};
  std::mt19937_64 rng(11);
  std::vector<double> values;
  for (int i = 0; i < 499; ++i) {
    if (i % 7 == 0) {
      values.push_back(special[static_cast<size_t>(i / 7) % std::size(special)]);
    } else {
      const double magnitude =
          std::ldexp(std::uniform_real_distribution<double>(1, 2)(rng), static_cast<int>(rng() % 80));
      values.push_back(rng() % 2 == 0 ? magnitude : -magnitude);
    }
  }
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  for (size_t n : {size_t{70}, size_t{499}}) {
    Stream s = NewTargeted({0.99});
    for (size_t i = 0; i < n; ++i) s.Insert(values[i]);
    std::vector<double> want(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(want.begin(), want.end());
    for (double q : {0.01, 0.3, 0.5, 0.77, 0.99}) {
      size_t k = static_cast<size_t>(static_cast<double>(n) * q);
      if (k > 0) --k;
      EXPECT_EQ(s.Query(q), want[k]) << n << " " << q;
    }
  }
  // A full buffer merges in order: the summary ascends.
  Stream s = NewTargeted({0.99});
  for (double v : values) s.Insert(v);
  s.Insert(0.5);
  ASSERT_EQ(s.Count(), 500);
  EXPECT_TRUE(std::is_sorted(s.Summary().begin(), s.Summary().end(),
                             [](const Sample& a, const Sample& b) { return a.Value < b.Value; }));
  EXPECT_EQ(s.Summary().back().Value, sorted.back());
}

// Whole numbers sort as the integers they are; one value that is not a
// whole number from +0 below 2^53 sends the buffer to the doubles' order
// keys. Either way every rank holds the value a comparison sort puts there,
// bit for bit, and a -0 comes out as -0, before any +0.
TEST(Quantile, BufferSortsWholeNumbersAndTheirNeighbours) {
  const struct {
    const char* name;
    double odd;  // replaces one latency of the buffer
  } cases[] = {
      {"whole", 0},
      {"largest whole", 0x1p53 - 1},
      {"first beyond", 0x1p53},
      {"fraction", 250000.5},
      {"negative", -1000},
      {"minus zero", -0.0},
      {"infinity", std::numeric_limits<double>::infinity()},
  };
  constexpr size_t kValues = Stream::kBufferSize - 1;  // sorted, not flushed
  for (const auto& c : cases) {
    std::mt19937_64 rng(3);
    std::vector<double> values;
    for (size_t i = 0; i < kValues; ++i) values.push_back(static_cast<double>(1000 * (19 + rng() % 100000)));
    values[kValues / 3] = c.odd;
    values[kValues / 2] = 0;
    Stream s = NewTargeted({0.99});
    for (double v : values) s.Insert(v);
    std::sort(values.begin(), values.end());
    if (c.odd == 0 && std::signbit(c.odd)) std::swap(values[0], values[1]);  // -0 before +0
    for (size_t k = 0; k + 1 < kValues; ++k) {
      const double q = (static_cast<double>(k) + 1.5) / kValues;
      ASSERT_EQ(std::bit_cast<uint64_t>(s.Query(q)), std::bit_cast<uint64_t>(values[k])) << c.name << " " << k;
    }
  }
}

// The streams of a thread share the room of their merges: streams whose
// flushes interleave keep the summaries that each would have alone.
TEST(Quantile, InterleavedStreamsKeepTheirOwnSummaries) {
  constexpr size_t kStreams = 3;
  constexpr size_t kValues = 1700;  // three full buffers each, and a part
  // Step i of stream k: one value, and every 450 values a query, which
  // merges what is buffered without a compress.
  auto step = [](Stream& s, size_t k, size_t i) {
    s.Insert(static_cast<double>((k + 1) * 1000 + (i * 7919 + k) % 5003));
    if (i % 450 == 449) s.Query(0.5);
  };
  std::vector<Stream> alone, together;
  for (size_t k = 0; k < kStreams; ++k) {
    alone.push_back(NewTargeted({0.5, 0.99}));
    together.push_back(NewTargeted({0.5, 0.99}));
  }
  for (size_t k = 0; k < kStreams; ++k) {
    for (size_t i = 0; i < kValues; ++i) step(alone[k], k, i);
  }
  for (size_t i = 0; i < kValues; ++i) {
    for (size_t k = 0; k < kStreams; ++k) step(together[k], k, i);
  }
  for (size_t k = 0; k < kStreams; ++k) {
    const Samples& want = alone[k].Summary();
    const Samples& got = together[k].Summary();
    ASSERT_EQ(got.size(), want.size()) << k;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Value, want[i].Value) << k << " " << i;
      EXPECT_EQ(got[i].Width, want[i].Width) << k << " " << i;
      EXPECT_EQ(got[i].Delta, want[i].Delta) << k << " " << i;
    }
    EXPECT_EQ(together[k].Query(0.99), alone[k].Query(0.99)) << k;
  }
}

TEST(Quantile, MergeAndCompressByHand) {
  Stream s = NewTargeted({0.99});
  s.Merge({{10, 1, 0}, {20, 1, 0}});
  ASSERT_EQ(s.Count(), 2);
  // f(0) with n 2 is 3.9999999999999964 in doubles, so the new minimum takes
  // delta 2; the 15 sees rank 1 (the batch's own 5 is not counted).
  s.Merge({{5, 1, 0}, {15, 1, 0}});
  ASSERT_EQ(s.Summary().size(), 4u);
  const double want[][3] = {{5, 1, 2}, {10, 1, 0}, {15, 1, 2}, {20, 1, 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.Summary()[i].Value, want[i][0]) << i;
    EXPECT_EQ(s.Summary()[i].Width, want[i][1]) << i;
    EXPECT_EQ(s.Summary()[i].Delta, want[i][2]) << i;
  }
  EXPECT_EQ(s.Count(), 4);
  s.Compress();
  ASSERT_EQ(s.Summary().size(), 1u);
  EXPECT_EQ(s.Summary()[0].Value, 20);
  EXPECT_EQ(s.Summary()[0].Width, 4);
  EXPECT_EQ(s.Summary()[0].Delta, 0);
}

// A full buffer is merged and compressed in one pass; its summary must be,
// tuple for tuple and bit for bit, the one that the two steps make one
// after the other. Values with many ties, runs in either order and values
// above and below the whole summary go through streams of one and of many
// targets, both epsilons.
TEST(Quantile, FullBufferMatchesMergeThenCompress) {
  struct Case {
    const char* name;
    std::vector<double> targets;
    double epsilon;
    double (*value)(std::mt19937_64& rng, size_t i);
  };
  const Case cases[] = {
      {"spread",
       {0.99},
       0.01,
       [](std::mt19937_64& rng, size_t) { return static_cast<double>(100000 + rng() % 5000000); }},
      {"spread fine",
       {0.99},
       0.001,
       [](std::mt19937_64& rng, size_t) { return static_cast<double>(100000 + rng() % 5000000); }},
      {"ties", {0.99}, 0.01, [](std::mt19937_64& rng, size_t) { return static_cast<double>(1000 * (rng() % 7)); }},
      {"ties fine",
       {0.99},
       0.001,
       [](std::mt19937_64& rng, size_t) { return static_cast<double>(1000 * (rng() % 7)); }},
      {"rising", {0.5, 0.9, 0.99}, 0.01, [](std::mt19937_64&, size_t i) { return static_cast<double>(i); }},
      {"falling", {0.5, 0.99}, 0.001, [](std::mt19937_64&, size_t i) { return static_cast<double>(1000000 - i); }},
      {"mixed",
       {0.1, 0.99},
       0.01,
       [](std::mt19937_64& rng, size_t i) {
         return static_cast<double>(i % 1500 < 500 ? i : rng() % 3 == 0 ? rng() % 1000 : 1000 + rng() % 9000);
       }},
  };
  constexpr size_t kBatches = 12;
  for (const Case& c : cases) {
    std::mt19937_64 rng(5);
    Stream fused = NewTargeted(c.targets);
    Stream stepped = NewTargeted(c.targets);
    fused.SetEpsilon(c.epsilon);
    stepped.SetEpsilon(c.epsilon);
    for (size_t b = 0; b < kBatches; ++b) {
      Samples batch;
      for (size_t k = 0; k < Stream::kBufferSize; ++k) {
        const double v = c.value(rng, b * Stream::kBufferSize + k);
        fused.Insert(v);
        batch.push_back({v, 1, 0});
      }
      std::sort(batch.begin(), batch.end(), [](const Sample& x, const Sample& y) { return x.Value < y.Value; });
      stepped.Merge(batch);
      stepped.Compress();
      const Samples& got = fused.Summary();
      const Samples& want = stepped.Summary();
      ASSERT_EQ(fused.Count(), stepped.Count()) << c.name << " " << b;
      ASSERT_EQ(got.size(), want.size()) << c.name << " " << b;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].Value, want[i].Value) << c.name << " " << b << " " << i;
        ASSERT_EQ(got[i].Width, want[i].Width) << c.name << " " << b << " " << i;
        ASSERT_EQ(got[i].Delta, want[i].Delta) << c.name << " " << b << " " << i;
      }
    }
  }
}

// Streams of one thread that take the same values share the sort of their
// buffers; a stream whose buffer differs from theirs in one value, in its
// order or in the sign of a zero still has a sort of its own. Every rank
// of every buffer holds the value that sorting it alone puts there.
TEST(Quantile, AlikeBuffersShareASortOnlyWhenAlike) {
  constexpr size_t kValues = Stream::kBufferSize - 1;  // sorted, not flushed
  const struct {
    const char* name;
    void (*change)(std::vector<double>& values);  // of the first stream
  } cases[] = {
      {"same", [](std::vector<double>&) {}},
      {"one value", [](std::vector<double>& v) { v[250] += 1000; }},
      {"order", [](std::vector<double>& v) { std::swap(v[10], v[11]); }},
      {"last value", [](std::vector<double>& v) { v.back() = 7; }},
      {"zero's sign", [](std::vector<double>& v) { v[0] = -0.0; }},
      {"same again", [](std::vector<double>&) {}},
  };
  std::mt19937_64 rng(9);
  std::vector<double> first;
  for (size_t i = 0; i < kValues; ++i) first.push_back(static_cast<double>(1000 * (1 + rng() % 5000)));
  first[0] = 0;
  first[1] = 0;
  for (const auto& c : cases) {
    std::vector<double> values = first;
    c.change(values);
    Stream s = NewTargeted({0.99});
    for (double v : values) s.Insert(v);
    std::stable_sort(values.begin(), values.end(), [](double x, double y) {
      return x < y || (x == y && std::signbit(x) && !std::signbit(y));  // -0 before +0
    });
    for (size_t k = 0; k + 1 < kValues; ++k) {
      const double q = (static_cast<double>(k) + 1.5) / kValues;
      ASSERT_EQ(std::bit_cast<uint64_t>(s.Query(q)), std::bit_cast<uint64_t>(values[k])) << c.name << " " << k;
    }
  }
}

TEST(Quantile, EstimateStaysNearTheTarget) {
  for (double eps : {0.01, 0.001}) {
    Stream s = NewTargeted({0.99});
    s.SetEpsilon(eps);
    std::vector<int> v(20000);
    std::iota(v.begin(), v.end(), 1);
    std::shuffle(v.begin(), v.end(), std::mt19937(7));
    for (int x : v) s.Insert(x);
    double p99 = s.Query(0.99);
    EXPECT_GE(p99, 19400) << eps;
    EXPECT_LE(p99, 20000) << eps;
  }
}

TEST(Quantile, EpsilonSurvivesReset) {
  Stream s = NewTargeted({0.99});
  EXPECT_EQ(s.Epsilon(), 0.01);
  s.SetEpsilon(0.001);
  s.Reset();
  EXPECT_EQ(s.Epsilon(), 0.001);
}

// A stream read and reset second after second, as the metrics loop does:
// its room follows the values (a few values take a few values' room, a
// second with values keeps it for the next, an idle second gives it back),
// and its answers are those that the stream gave when its buffer had room
// for kBufferSize values from the start (recorded from it).
TEST(Quantile, RoomFollowsTheValuesAnswersStay) {
  struct Second {
    int values;
    double p99;
    double count;  // merged by the query
    size_t summary;
  };
  const struct {
    double epsilon;
    std::vector<Second> seconds;
  } cases[] = {
      {0.01,
       {{1, 150000, 0, 0},
        {600, 1117419, 600, 101},
        {0, 0, 0, 0},
        {1200, 828319, 1200, 202},
        {0, 0, 0, 0},
        {3, 2420038, 0, 0},
        {500, 3149887, 500, 1}}},
      {0.001,
       {{1, 150000, 0, 0},
        {600, 3111706, 600, 129},
        {0, 0, 0, 0},
        {1200, 3073412, 1200, 240},
        {0, 0, 0, 0},
        {3, 2420038, 0, 0},
        {500, 3140667, 500, 29}}},
  };
  constexpr size_t kFullRoom = Stream::kBufferSize * sizeof(double);
  for (const auto& c : cases) {
    Stream s = NewTargeted({0.99});
    s.SetEpsilon(c.epsilon);
    EXPECT_EQ(s.Footprint(), 0u);
    uint64_t i = 0;
    for (size_t at = 0; at < c.seconds.size(); ++at) {
      const Second& sec = c.seconds[at];
      const size_t kept = s.Footprint();
      for (int k = 0; k < sec.values; ++k, ++i) s.Insert(static_cast<double>(150000 + i * 7919 % 3000000));
      if (sec.values == 0) {
        EXPECT_EQ(s.Footprint(), kept) << c.epsilon << " " << at;
      } else if (sec.values >= static_cast<int>(Stream::kBufferSize)) {
        EXPECT_GE(s.Footprint(), kFullRoom) << c.epsilon << " " << at;
      } else if (kept == 0) {
        EXPECT_LT(s.Footprint(), kFullRoom / 10) << c.epsilon << " " << at;
      }
      EXPECT_EQ(s.Query(0.99), sec.p99) << c.epsilon << " " << at;
      EXPECT_EQ(s.Count(), sec.count) << c.epsilon << " " << at;
      EXPECT_EQ(s.Summary().size(), sec.summary) << c.epsilon << " " << at;
      const size_t used = s.Footprint();
      s.Reset();
      EXPECT_EQ(s.Footprint(), sec.values > 0 ? used : 0) << c.epsilon << " " << at;
    }
  }
}

}  // namespace
}  // namespace qb::quantile
