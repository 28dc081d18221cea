// Mutated and random traffic through the decoder: real client streams from
// the fixture captures with bytes flipped, lengths forged, pieces cut,
// repeated and moved, and random frames of every opcode. Bounded iterations
// with a fixed seed; run under the sanitizers it shows that nothing a
// connection sends crashes, hangs or grows the decoder without bound.

#include <gtest/gtest.h>

#include <random>

#include "proto/query/event_queue.h"
#include "proto/ruruz/fixture_sessions.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/testing.h"
#include "runtime/go.h"
#include "runtime/signal.h"

namespace qb::proto::ruruz {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): a test of this namespace alone

// Drained is an event queue whose events are checked and dropped by a task
// of their own, so that no delivery can block on a full queue.
class Drained {
 public:
  Drained() {
    runtime::Go("robustness-drain", [this] {
      while (auto e = q.Recv()) {
        const auto& ev = **e;
        if (ev.Duration() < std::chrono::microseconds(1) || ev.Duration() > std::chrono::hours(1)) ++bad;
        if (ev.Action() != "query" && ev.Action() != "prepare" && ev.Action() != "execute") ++bad;
        ++count;
      }
      done.Close();
    });
  }
  ~Drained() {
    q.Close();
    done.Wait();
  }
  query::EventQueue q{query::kQueryEventsCapacity};
  std::atomic<int> bad{0};
  std::atomic<int> count{0};
  runtime::Signal done;
};

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Below(256));
    return s;
  }

  void Mutate(std::string& b) {
    static const int32_t kInts[] = {-1, -2, -3, 0, 1, 16, 65535, 65536, 0x7fffffff, 4194304, 4194305, 268435457};
    static const uint8_t kBytes[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x7f, 0x80, 0x84, 0xff};
    if (b.empty()) {
      b = Bytes(1 + Below(16));
      return;
    }
    size_t at = Below(b.size());
    switch (Below(7)) {
      case 0:
        b[at] = static_cast<char>(b[at] ^ (1 << Below(8)));
        break;
      case 1:
        b[at] = static_cast<char>(kBytes[Below(std::size(kBytes))]);
        break;
      case 2:
        b.replace(at, std::min<size_t>(4, b.size() - at), I32(kInts[Below(std::size(kInts))]));
        break;
      case 3:
        b.replace(at, std::min<size_t>(2, b.size() - at), U16(static_cast<uint16_t>(kInts[Below(std::size(kInts))])));
        break;
      case 4:
        b.insert(at, Bytes(1 + Below(8)));
        break;
      case 5:
        b.erase(at, 1 + Below(std::min<size_t>(32, b.size() - at)));
        break;
      default:
        b.resize(at);
        break;
    }
  }

  // Shuffle splits, repeats and drops deliveries.
  void Reshape(Session& s) {
    if (s.empty()) return;
    size_t at = Below(s.size());
    switch (Below(4)) {
      case 0: {
        Chunk& c = s[at];
        size_t cut = Below(c.bytes.size() + 1);
        Chunk tail{c.request, c.bytes.substr(cut)};
        c.bytes.resize(cut);
        s.insert(s.begin() + static_cast<long>(at) + 1, std::move(tail));
        break;
      }
      case 1:
        s.insert(s.begin() + static_cast<long>(at), s[at]);
        break;
      case 2:
        s.erase(s.begin() + static_cast<long>(at));
        break;
      default:
        std::swap(s[at], s[Below(s.size())]);
        break;
    }
  }

 private:
  std::mt19937 rng_;
};

// Feed delivers a session to a fresh handler, splitting deliveries into
// segments and now and then telling it that bytes were dropped.
void Feed(const Session& s, query::EventQueue& q, Mutator& m) {
  CassaConnectionState h(&q);
  Stream req, rsp;
  int64_t t = 0;
  for (const Chunk& c : s) {
    Stream& st = c.request ? req : rsp;
    size_t off = 0;
    do {
      size_t n = m.OneIn(3) ? 1 + m.Below(c.bytes.size() + 1) : c.bytes.size();
      st.Add(std::string_view(c.bytes).substr(off, n),
             At(std::chrono::microseconds(t += 1 + static_cast<int64_t>(m.Below(2000)))));
      off += n;
    } while (off < c.bytes.size());
    if (m.OneIn(40)) st.Gap(1 + static_cast<uint32_t>(m.Below(9)));
    auto r = st.Reader();
    auto answer = c.request ? h.OnRequest(At(), &r) : h.OnResponse(At(), &r);
    ASSERT_LE(answer, tcp::sniffer::DecoderResponse::kConsumed);
    // What the sniffer does with each answer.
    if (answer == tcp::sniffer::DecoderResponse::kConsumed) st = c.request ? Stream() : Stream("10.0.0.1:9042");
    if (st.Packets() > 400) {
      st = Stream();
      c.request ? h.OnRequest(At(), nullptr) : h.OnResponse(At(), nullptr);
    }
    if (m.OneIn(25)) (m.OneIn(2) ? h.OnRequest(At(), nullptr) : h.OnResponse(At(), nullptr));
    if (m.OneIn(50)) {
      h.OnClear();
      req = Stream();
      rsp = Stream("10.0.0.1:9042");
    }
    ASSERT_LE(h.pendingEvents ? h.pendingEvents->size() : 0u, 0x8000u);
  }
  h.OnResponse(At(), nullptr);
}

TEST(Robustness, MutatedRealTraffic) {
  std::vector<Session> seeds = FixtureSessions();
  ASSERT_FALSE(seeds.empty());
  Drained d;
  Mutator m(20261215);
  constexpr int kIterations = 3000;
  for (int i = 0; i < kIterations; ++i) {
    Session s = seeds[m.Below(seeds.size())];
    int edits = 1 + static_cast<int>(m.Below(6));
    for (int k = 0; k < edits; ++k) {
      if (m.OneIn(3)) {
        m.Reshape(s);
      } else if (!s.empty()) {
        m.Mutate(s[m.Below(s.size())].bytes);
      }
    }
    Feed(s, d.q, m);
    if (HasFatalFailure()) return;
  }
  d.q.Close();
  d.done.Wait();
  EXPECT_EQ(d.bad.load(), 0);
  // Most mutations leave most exchanges readable.
  EXPECT_GT(d.count.load(), kIterations);
}

TEST(Robustness, RandomFramesOfEveryOpcode) {
  Drained d;
  Mutator m(7);
  constexpr int kIterations = 4000;
  for (int i = 0; i < kIterations; ++i) {
    Session s;
    int frames = 1 + static_cast<int>(m.Below(6));
    for (int k = 0; k < frames; ++k) {
      bool request = m.OneIn(2);
      uint8_t opcode = static_cast<uint8_t>(m.Below(18));
      uint8_t flags = static_cast<uint8_t>(m.Below(16));
      uint16_t stream = static_cast<uint16_t>(m.Below(4));
      std::string body = m.Bytes(m.Below(64));
      if (m.OneIn(3)) body = I32(static_cast<int32_t>(m.Below(7))) + body;  // a RESULT kind
      s.push_back({request, Frame(request ? 0x04 : 0x84, flags, stream, opcode, body)});
    }
    Feed(s, d.q, m);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(d.bad.load(), 0);
}

}  // namespace
}  // namespace qb::proto::ruruz
