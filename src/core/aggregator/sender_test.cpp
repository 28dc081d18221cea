#include "core/aggregator/sender.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/aggregator/wire_testing.h"
#include "core/polytick/parkclock_testing.h"
#include "log/log.h"
#include "runtime/fault.h"
#include "runtime/go.h"
#include "runtime/signal.h"

namespace qb::core::aggregator {
namespace {

using namespace std::chrono_literals;
using core::polytick::testing::LeakedClock;
using core::polytick::testing::ParkCountingClock;
using runtime::Duration;
using runtime::WallTime;
using telemetry::Sample;
using telemetry::Specimen;
using ::testing::ElementsAre;

const std::string kAgent = "qb-ruruz-query";
const std::string kCountName = "agents.qb_ruruz_query.metrics_sent.count";
constexpr uint64_t kHost = 42;
constexpr uint32_t kSecond = 1'700'000'000;  // the second the tests' Samples belong to
const WallTime kSecondStart{std::chrono::seconds(kSecond)};

// RecordingClient keeps every datagram with the wall time it was written at;
// `fail` decides the outcome of each write by its index.
class RecordingClient final : public Client {
 public:
  struct Datagram {
    WallTime at;
    std::string bytes;
  };
  explicit RecordingClient(runtime::Clock& clock) : clock_(clock) {}

  runtime::Status Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++closes_;
    return {};
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++resets_;
  }
  xnet::IoResult Write(const void* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t index = writes_.size();
    writes_.push_back({clock_.Now(), std::string(static_cast<const char*>(buf), n)});
    if (fail && fail(index)) return {n / 2, runtime::Error("write udp 127.0.0.1:8034: connection refused")};
    if (short_write && short_write(index)) return {n - 1, {}};
    return {n, {}};
  }

  std::vector<Datagram> Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Take returns the writes since the last Take.
  std::vector<Datagram> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Datagram> out(writes_.begin() + static_cast<std::ptrdiff_t>(taken_), writes_.end());
    taken_ = writes_.size();
    return out;
  }
  int resets() {
    std::lock_guard<std::mutex> lock(mu_);
    return resets_;
  }

  std::function<bool(size_t)> fail;
  std::function<bool(size_t)> short_write;

 private:
  runtime::Clock& clock_;
  std::mutex mu_;
  std::vector<Datagram> writes_;
  size_t taken_ = 0;
  int closes_ = 0;
  int resets_ = 0;
};

// RecordingLogger keeps the lines the senders write.
class RecordingLogger final : public log::Logger {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 protected:
  void FatalArgs(log::Location, std::initializer_list<runtime::Arg> args) override { Keep(runtime::SprintArgs(args)); }
  void FatalfArgs(log::Location, std::string_view fmt, std::initializer_list<runtime::Arg> args) override {
    Keep(runtime::FormatArgs(fmt, args));
  }
  void FatallnArgs(log::Location, std::initializer_list<runtime::Arg> args) override {
    Keep(runtime::SprintlnArgs(args));
  }
  std::string PanicArgs(log::Location, std::initializer_list<runtime::Arg> args) override {
    return runtime::SprintArgs(args);
  }
  std::string PanicfArgs(log::Location, std::string_view fmt, std::initializer_list<runtime::Arg> args) override {
    return runtime::FormatArgs(fmt, args);
  }
  std::string PaniclnArgs(log::Location, std::initializer_list<runtime::Arg> args) override {
    return runtime::SprintlnArgs(args);
  }
  void PrintArgs(log::Location, std::initializer_list<runtime::Arg> args) override { Keep(runtime::SprintArgs(args)); }
  void PrintfArgs(log::Location, std::string_view fmt, std::initializer_list<runtime::Arg> args) override {
    Keep(runtime::FormatArgs(fmt, args));
  }
  void PrintlnArgs(log::Location, std::initializer_list<runtime::Arg> args) override {
    std::string s = runtime::SprintlnArgs(args);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    Keep(std::move(s));
  }

 private:
  void Keep(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// MakeSample builds a Sample whose points are named "<tag>.<i>".
Sample MakeSample(uint32_t second, const std::string& tag, size_t points, size_t name_length = 0) {
  Sample s;
  s.Host = kHost;
  s.Timestamp = second;
  for (size_t i = 0; i < points; ++i) {
    std::string name = tag + "." + std::to_string(i);
    if (name.size() < name_length) name += std::string(name_length - name.size(), 'x');
    s.Points[name] = Specimen{name, static_cast<double>(i), 'c'};
  }
  return s;
}

// Points decodes binbuf datagrams, checking every one against the layout.
std::map<std::string, testing::Point> Points(const std::vector<RecordingClient::Datagram>& writes) {
  std::map<std::string, testing::Point> out;
  for (const auto& w : writes) {
    EXPECT_LE(w.bytes.size(), kMaxDatagram);
    auto pts = testing::DecodeBinbuf(w.bytes);
    EXPECT_TRUE(pts.has_value()) << "undecodable packet";
    if (!pts) continue;
    for (auto& p : *pts) out[p.name] = p;
  }
  return out;
}

// The tag of a write: the name stem of its first point ("a" of "a.0").
std::string Tag(const RecordingClient::Datagram& w) {
  auto pts = testing::DecodeBinbuf(w.bytes);
  if (!pts || pts->empty()) return "?";
  for (const auto& p : *pts) {
    if (p.name != kCountName) return p.name.substr(0, p.name.find('.'));
  }
  return "?";
}

std::vector<std::string> Tags(const std::vector<RecordingClient::Datagram>& writes) {
  std::vector<std::string> out;
  out.reserve(writes.size());
  for (const auto& w : writes) out.push_back(Tag(w));
  return out;
}

// Nanoseconds into kSecond of a write.
int64_t NsInto(const RecordingClient::Datagram& w) { return (w.at - kSecondStart).count(); }

// Paced runs the paced loop on a task of its own over a fake clock. Its
// ticks fall on whole multiples of 29 ms from the start of kSecond, so that
// ticks land exactly at 29 ms and 725 ms (= 25 ticks) into it.
class Paced : public ::testing::Test {
 protected:
  static constexpr uint64_t kSeed = 12345;
  static constexpr int kLeadTicks = 10;  // ticks before kSecond starts

  void SetUp() override {
    const Duration delay = pacingStartDelay(kSeed);
    const WallTime start = kSecondStart - kLeadTicks * kPacingTick - delay;
    clock_ = &LeakedClock(start);
    client_ = std::make_unique<RecordingClient>(*clock_);
    runtime::Go("paced", [this] {
      sendGobsToAggregatorPacket(stats_, logger_, *client_, kAgent, SenderOptions{clock_, kSeed});
      finished_.Close();
    });
    ASSERT_TRUE(clock_->AwaitParks(1));  // the start delay
    ASSERT_TRUE(clock_->Step(delay));    // now waiting for a Sample or the first tick
    next_tick_ = clock_->Now() + kPacingTick;
  }

  void TearDown() override {
    stats_.Close();
    ASSERT_TRUE(finished_.WaitUntil(runtime::SystemClock().Mono() + 10s));
  }

  // To moves the clock to `ns` into kSecond (or before it, when negative),
  // letting the loop handle every tick on the way.
  void To(int64_t ns) {
    const WallTime target = kSecondStart + Duration(ns);
    while (next_tick_ <= target) {
      ASSERT_TRUE(clock_->Step(next_tick_ - clock_->Now()));
      next_tick_ += kPacingTick;
    }
    if (clock_->Now() < target) clock_->Advance(target - clock_->Now());
  }

  // Put hands a Sample to the loop and waits until it has handled it.
  void Put(Sample s) {
    const uint64_t parks = clock_->Parks();
    stats_.Send(std::move(s));
    ASSERT_TRUE(clock_->AwaitParks(parks + 1));
  }

  ParkCountingClock* clock_ = nullptr;
  std::unique_ptr<RecordingClient> client_;
  RecordingLogger logger_;
  telemetry::StatsQueue stats_{400};
  runtime::Signal finished_;
  WallTime next_tick_;
};

TEST_F(Paced, SamplesOfTheSecondLeaveOnePerTickFromThe29msMark) {
  To(2'000'000);
  for (const char* tag : {"a", "b", "c", "d", "e", "f", "g"}) Put(MakeSample(kSecond, tag, 3));
  EXPECT_TRUE(client_->Take().empty());
  To(29'000'000);  // a tick at exactly 29 ms releases nothing
  EXPECT_TRUE(client_->Take().empty());
  To(500'000'000);
  const auto w = client_->Take();
  ASSERT_THAT(Tags(w), ElementsAre("a", "b", "c", "d", "e", "f", "g"));
  for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(NsInto(w[i]), 29'000'000 * static_cast<int64_t>(i + 2)) << i;
  EXPECT_EQ(NsInto(w[6]), 232'000'000);  // the seventh releasing tick
}

TEST_F(Paced, AnOlderSampleLeavesAtOnceAheadOfHeldOnes) {
  To(2'000'000);
  Put(MakeSample(kSecond, "a", 1));
  Put(MakeSample(kSecond, "b", 1));
  To(40'000'000);
  Put(MakeSample(kSecond - 1, "old", 1));
  auto w = client_->Take();
  ASSERT_THAT(Tags(w), ElementsAre("old"));
  EXPECT_EQ(NsInto(w[0]), 40'000'000);
  To(100'000'000);
  EXPECT_THAT(Tags(client_->Take()), ElementsAre("a", "b"));
}

// The wall clock alone moves here, so the loop sees the Sample before any
// tick: a Sample at or after 725 ms sends everything held first.
TEST_F(Paced, ALateSampleFlushesTheHeldOnesFirst) {
  for (int64_t at : {725'000'000, 800'000'000}) {
    To(at == 725'000'000 ? 2'000'000 : 3'000'000);
    for (const char* tag : {"a", "b", "c"}) Put(MakeSample(kSecond, tag, 1));
    const WallTime wall = clock_->Now();
    clock_->SetWall(kSecondStart + Duration(at));
    Put(MakeSample(kSecond, "late", 1));
    auto w = client_->Take();
    EXPECT_THAT(Tags(w), ElementsAre("a", "b", "c", "late")) << at;
    for (const auto& x : w) EXPECT_EQ(NsInto(x), at);
    clock_->SetWall(wall);
  }
}

TEST_F(Paced, ASampleAfterAReleasingTickAt725msTakesTheRest) {
  To(700'000'000);
  for (const char* tag : {"a", "b", "c"}) Put(MakeSample(kSecond, tag, 1));
  To(730'000'000);
  Put(MakeSample(kSecond, "late", 1));
  auto w = client_->Take();
  ASSERT_THAT(Tags(w), ElementsAre("a", "b", "c", "late"));
  EXPECT_EQ(NsInto(w[0]), 725'000'000);
  EXPECT_EQ(NsInto(w[1]), 730'000'000);
}

TEST_F(Paced, TickAt725msReleasesTheHeadAndTheNextTickTheRest) {
  To(700'000'000);  // last tick at 696 ms
  for (const char* tag : {"a", "b", "c"}) Put(MakeSample(kSecond, tag, 1));
  To(725'000'000);
  auto w = client_->Take();
  ASSERT_THAT(Tags(w), ElementsAre("a"));
  EXPECT_EQ(NsInto(w[0]), 725'000'000);
  To(754'000'000);
  w = client_->Take();
  ASSERT_THAT(Tags(w), ElementsAre("b", "c"));
  EXPECT_EQ(NsInto(w[1]), 754'000'000);
}

TEST_F(Paced, EmptySampleSendsNothingButUsesATick) {
  To(2'000'000);
  Put(MakeSample(kSecond, "a", 0));
  Put(MakeSample(kSecond, "b", 1));
  To(58'000'000);  // the first releasing tick takes the empty Sample
  EXPECT_TRUE(client_->Take().empty());
  To(87'000'000);
  EXPECT_THAT(Tags(client_->Take()), ElementsAre("b"));
  Put(MakeSample(kSecond - 1, "none", 0));  // not held: nothing at all
  EXPECT_TRUE(client_->Take().empty());
}

TEST_F(Paced, CountPointAndPacketSplitting) {
  To(800'000'000);  // past the hold window: Samples leave at once
  Put(MakeSample(kSecond, "five", 5));
  auto pts = Points(client_->Take());
  ASSERT_EQ(pts.size(), 6u);
  ASSERT_TRUE(pts.count(kCountName));
  EXPECT_EQ(pts[kCountName].value, 5);
  EXPECT_EQ(pts[kCountName].type, 'c');
  EXPECT_EQ(pts[kCountName].host, kHost);
  EXPECT_EQ(pts[kCountName].ts, kSecond);

  // 100 points and the count point, all with 40-byte names.
  ASSERT_EQ(kCountName.size(), 40u);
  Put(MakeSample(kSecond, "forty", 100, 40));
  const auto w = client_->Take();
  std::vector<size_t> per_packet;
  per_packet.reserve(w.size());
  for (const auto& x : w) per_packet.push_back(testing::DecodeBinbuf(x.bytes)->size());
  EXPECT_EQ(per_packet, (std::vector<size_t>{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2}));
  pts = Points(w);
  EXPECT_EQ(pts.size(), 101u);
  EXPECT_EQ(pts[kCountName].value, 100);
}

// A name the length byte cannot hold is left out; the rest of its Sample
// arrives and the count point still counts it.
TEST_F(Paced, OverlongNameIsLeftOut) {
  To(800'000'000);
  Sample s = MakeSample(kSecond, "short", 20);
  const std::string long_name(256, 'n');
  s.Points[long_name] = Specimen{long_name, 1, 'c'};
  Put(std::move(s));
  auto pts = Points(client_->Take());
  EXPECT_EQ(pts.size(), 21u);
  EXPECT_FALSE(pts.count(long_name));
  EXPECT_EQ(pts[kCountName].value, 21);

  Sample lone;
  lone.Host = kHost;
  lone.Timestamp = kSecond;
  const std::string name255(255, 'm');
  lone.Points[name255] = Specimen{name255, 1, 'g'};
  Put(std::move(lone));
  const auto w = client_->Take();
  ASSERT_EQ(w.size(), 1u);  // the 255-byte name and the count point share a packet
  EXPECT_EQ(w[0].bytes.size(), 16u + 10 + 255 + 10 + 40);
  EXPECT_TRUE(logger_.Lines().empty());
}

TEST_F(Paced, FailureLinesAtMostOncePerMinute) {
  client_->fail = [](size_t i) { return i != 2; };  // every write but the third fails
  To(800'000'000);
  const WallTime base = clock_->Now();
  for (Duration at : {0s, 10s, 20s, 60s, 61s, 121s}) {
    // Whole seconds keep the wall at 800 ms into a second, where a Sample of
    // kSecond is older and leaves at once.
    if (base + at > clock_->Now()) {
      ASSERT_TRUE(clock_->Step(base + at - clock_->Now()));
    }
    Put(MakeSample(kSecond, "x", 1));
  }
  // Lines at 0 s and 61 s: 10 s is too soon, 20 s succeeds, 60 s and 121 s
  // are exactly one minute after a line.
  const std::string line =
      "error sending gob (2 obs 79 bytes) to aggregator: sent 39 bytes- write udp 127.0.0.1:8034: connection refused";
  EXPECT_THAT(logger_.Lines(), ElementsAre(line, line));
  EXPECT_EQ(client_->Writes().size(), 6u);
  EXPECT_EQ(client_->resets(), 5);
}

TEST_F(Paced, ShortWriteIsReportedWithoutAnError) {
  client_->short_write = [](size_t) { return true; };
  To(800'000'000);
  Put(MakeSample(kSecond, "x", 1));
  EXPECT_THAT(logger_.Lines(), ElementsAre("error sending gob (2 obs 79 bytes) to aggregator: sent 78 bytes- <nil>"));
  EXPECT_EQ(client_->resets(), 1);
}

// Closing the queue flushes what is held.
TEST_F(Paced, ClosedQueueReleasesEverythingHeld) {
  To(2'000'000);
  for (const char* tag : {"a", "b", "c"}) Put(MakeSample(kSecond, tag, 1));
  stats_.Close();
  ASSERT_TRUE(finished_.WaitUntil(runtime::SystemClock().Mono() + 10s));
  EXPECT_THAT(Tags(client_->Take()), ElementsAre("a", "b", "c"));
}

// ---- Text sender

// WaitFor polls `done` for at most 10 s of real time.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Points whose lines are exactly 100 bytes: "42 " + 93-byte name + " 5 c".
Sample HundredByteLines(size_t n) {
  Sample s;
  s.Host = kHost;
  s.Timestamp = kSecond;
  for (size_t i = 0; i < n; ++i) {
    std::string name = "p" + std::to_string(100 + i);
    name += std::string(93 - name.size(), 'z');
    s.Points[name] = Specimen{name, 5, 'c'};
  }
  return s;
}

struct TextRun {
  std::vector<RecordingClient::Datagram> writes;
  std::vector<std::string> lines;
};

// RunLines sends the Samples through the text loop and returns what it wrote.
TextRun RunLines(std::vector<Sample> samples, const std::string& agent, std::function<bool(size_t)> fail = {}) {
  runtime::FakeClock clock(kSecondStart);
  RecordingClient client(clock);
  client.fail = std::move(fail);
  RecordingLogger logger;
  telemetry::StatsQueue stats(samples.size() + 1);
  for (Sample& s : samples) stats.Send(std::move(s));
  stats.Close();
  sendLinesToAggregator(stats, logger, client, agent, SenderOptions{&clock, 0});
  return {client.Writes(), logger.Lines()};
}

TEST(Lines, DatagramsCloseAt508Bytes) {
  struct Case {
    size_t lines;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {{1, {101}}, {5, {505}}, {6, {605}}, {7, {605, 101}}, {12, {605, 605}}, {13, {605, 605, 101}}};
  for (const Case& c : cases) {
    // Without an agent name no count point is added: the lines are the points.
    const TextRun run = RunLines({HundredByteLines(c.lines)}, "");
    std::vector<size_t> sizes;
    size_t decoded = 0;
    for (const auto& w : run.writes) {
      sizes.push_back(w.bytes.size());
      // A datagram ends in a line feed exactly when it is below 508 bytes before it.
      if (w.bytes.back() == '\n') {
        EXPECT_LT(w.bytes.size() - 1, kMaxDatagram);
      } else {
        EXPECT_GE(w.bytes.size(), kMaxDatagram);
      }
      auto pts = testing::DecodeText(w.bytes);
      ASSERT_TRUE(pts.has_value());
      for (const auto& p : *pts) {
        EXPECT_EQ(p.host, kHost);
        EXPECT_EQ(p.value, 5);
        EXPECT_EQ(p.type, 'c');
        EXPECT_EQ(p.name.size(), 93u);
      }
      decoded += pts->size();
    }
    EXPECT_EQ(sizes, c.sizes) << c.lines;
    EXPECT_EQ(decoded, c.lines);
  }
}

TEST(Lines, CountPointAndEmptySamples) {
  const TextRun run = RunLines({MakeSample(kSecond, "e", 0), MakeSample(kSecond, "five", 5)}, kAgent);
  ASSERT_EQ(run.writes.size(), 1u);  // the empty Sample is skipped
  auto pts = testing::DecodeText(run.writes[0].bytes);
  ASSERT_TRUE(pts.has_value());
  ASSERT_EQ(pts->size(), 6u);
  std::map<std::string, testing::Point> by_name;
  for (const auto& p : *pts) by_name[p.name] = p;
  EXPECT_EQ(by_name[kCountName].value, 5);
  EXPECT_EQ(by_name[kCountName].type, 'c');
  EXPECT_EQ(by_name["five.4"].value, 4);
}

// 12 lines and the count point make three datagrams; only a failure of the
// third, the Sample's last, is reported.
TEST(Lines, OnlyTheLastWriteOfASampleIsJudged) {
  const std::string line = "error sending message to aggregator: write udp 127.0.0.1:8034: connection refused";
  struct Case {
    std::function<bool(size_t)> fail;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {[](size_t i) { return i < 2; }, {}},
      {[](size_t i) { return i == 2; }, {line}},
      {[](size_t) { return true; }, {line}},
  };
  for (const Case& c : cases) {
    const TextRun run = RunLines({HundredByteLines(12)}, kAgent, c.fail);
    EXPECT_EQ(run.writes.size(), 3u);
    EXPECT_EQ(run.lines, c.lines);
  }
}

TEST(Lines, FailureLinesAtMostOncePerMinute) {
  runtime::FakeClock clock(kSecondStart);
  RecordingClient client(clock);
  client.fail = [](size_t) { return true; };
  RecordingLogger logger;
  telemetry::StatsQueue stats(4);
  runtime::Signal done;
  runtime::Go("lines", [&] {
    sendLinesToAggregator(stats, logger, client, kAgent, SenderOptions{&clock, 0});
    done.Close();
  });
  size_t sent = 0;
  for (Duration at : {0s, 10s, 60s, 61s, 120s, 121s}) {
    clock.Advance(kSecondStart + at - clock.Now());
    stats.Send(MakeSample(kSecond, "x", 1));
    ++sent;
    ASSERT_TRUE(WaitFor([&] { return client.Writes().size() == sent; }));
  }
  stats.Close();
  ASSERT_TRUE(done.WaitUntil(runtime::SystemClock().Mono() + 10s));
  // At 0 s and 61 s: 10 s is too soon, 60 s and 121 s are exactly a minute
  // after a line.
  const std::string line = "error sending message to aggregator: write udp 127.0.0.1:8034: connection refused";
  EXPECT_THAT(logger.Lines(), ElementsAre(line, line));
}

// ---- Whole senders over UDP

TEST(Senders, BothFormatsReachAListenerThenSignalDone) {
  for (bool binary : {true, false}) {
    testing::Listener l;
    telemetry::StatsQueue stats(8);
    DoneQueue done(1);
    RecordingLogger logger;
    runtime::FakeClock clock(kSecondStart + 900ms);
    // Stamped a second back, so the paced sender sends at once.
    stats.Send(MakeSample(kSecond - 1, "m", 3));
    stats.Close();
    SenderOptions opts{&clock, 7};
    runtime::Go("sender", [&] {
      if (binary) {
        SendGobsToAggregator(stats, &done, l.address(), kAgent, logger, opts);
      } else {
        SendToAggregator(stats, &done, l.address(), kAgent, logger, opts);
      }
    });
    if (binary) {
      // The start delay runs on the fake clock.
      ASSERT_TRUE(clock.AwaitSleepers(1));
      clock.Advance(kPacingTick);
    }
    auto signal = done.RecvUntil(runtime::SystemClock().Mono() + 10s);
    ASSERT_TRUE(signal.ok()) << binary;
    std::map<std::string, testing::Point> pts;
    for (const std::string& d : l.Drain()) {
      auto decoded = binary ? testing::DecodeBinbuf(d) : testing::DecodeText(d);
      ASSERT_TRUE(decoded.has_value());
      for (auto& p : *decoded) pts[p.name] = p;
    }
    EXPECT_EQ(pts.size(), 4u) << binary;
    EXPECT_EQ(pts[kCountName].value, 3);
    EXPECT_EQ(pts["m.2"].value, 2);
    EXPECT_EQ(pts["m.2"].host, kHost);
    EXPECT_TRUE(logger.Lines().empty());
  }
}

// A fault ends the sender without the done signal, which belongs to the run
// that drains the queue.
TEST(Senders, AFaultSendsNoDoneSignal) {
  testing::Listener l;
  telemetry::StatsQueue stats(2);
  DoneQueue done(1);
  RecordingLogger logger;
  Sample s = MakeSample(kSecond, "bad", 1);
  s.Points["bad.0"].Type = 'x';
  stats.Send(std::move(s));
  EXPECT_THROW(SendToAggregator(stats, &done, l.address(), kAgent, logger), runtime::Fault);
  EXPECT_EQ(done.TryRecv().status, runtime::RecvStatus::kEmpty);
}

TEST(SendersDeathTest, ClientThatCannotBeMadeAgainEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool binary : {true, false}) {
    EXPECT_EXIT(
        {
          telemetry::StatsQueue stats(1);
          auto& logger = qb::log::StandardWriter();
          if (binary) {
            SendGobsToAggregator(stats, nullptr, "nosuchhost", kAgent, logger);
          } else {
            SendToAggregator(stats, nullptr, "nosuchhost", kAgent, logger);
          }
        },
        ::testing::ExitedWithCode(1),
        "unable to create client for nosuchhost : address nosuchhost: missing port in address\n$");
  }
}

}  // namespace
}  // namespace qb::core::aggregator
