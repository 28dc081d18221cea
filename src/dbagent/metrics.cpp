#include "dbagent/metrics.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "dbagent/histogram.h"
#include "log/log.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queryagent/tagrate/tagrate.h"
#include "runtime/select.h"
#include "runtime/text.h"

namespace qb::dbagent {

using core::telemetry::Sample;
using core::telemetry::ScrubMetricNameComponent;
using proto::query::QueryEvent;
using proto::query::QueryEventPtr;

namespace {

using runtime::TrimSpace;

// The query-family maps by the action's first letter, in the order the tick
// writes them.
constexpr std::array<char, 5> kActionLetters = {'q', 'f', 'e', 'p', 'c'};

// ActionIndex is the action's place in kActionLetters, or nothing.
std::optional<size_t> ActionIndex(const std::string& action) {
  if (action.empty()) return std::nullopt;
  for (size_t i = 0; i < kActionLetters.size(); ++i) {
    if (action[0] == kActionLetters[i]) return i;
  }
  return std::nullopt;
}

// Configured figures can be anything: out-of-range conversions saturate
// (NaN and negatives to 0) instead of being undefined.
template <typename I>
I Saturate(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

uint64_t Isqrt(uint64_t n) {
  uint64_t r = 0;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

// CallerHost is the host part of an origin: inside "[...]" or before the
// first ":".
std::string_view CallerHost(std::string_view origin) {
  if (!origin.empty() && origin[0] == '[') {
    origin.remove_prefix(1);
    return origin.substr(0, origin.find(']'));
  }
  return origin.substr(0, origin.find(':'));
}

core::ts::Ts UnixSecond(runtime::WallTime t) {
  return static_cast<core::ts::Ts>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

using FamilyMap = std::unordered_map<std::string, familyStats>;
using TagMap = std::map<std::pair<std::string, std::string>, familyStats>;

// The memos below hold at most this many values: origins carry client
// ports, and a tag may never repeat a value.
constexpr size_t kMemoLimit = 4096;

// WordAt is the sizeof(Word) bytes of s from `at`, as a number.
template <typename Word>
Word WordAt(std::string_view s, size_t at) {
  Word w = 0;
  std::memcpy(&w, s.data() + at, sizeof w);
  return w;
}

// SameWords compares two values of n bytes, from sizeof(Word) to twice
// that, by their first and last words, which cover every byte.
template <typename Word>
bool SameWords(std::string_view a, std::string_view b, size_t n) {
  const size_t last = n - sizeof(Word);
  return WordAt<Word>(a, last) == WordAt<Word>(b, last) && WordAt<Word>(a, 0) == WordAt<Word>(b, 0);
}

// SameBytes is a == b for the values of the memos, which are mostly short
// and of one length and differ at their ends (origins of one client host by
// their ports, keyspaces by their numbers): it compares the last bytes
// first, and a value of up to sixteen bytes by itself instead of in a call
// to memcmp.
bool SameBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 2 * sizeof(uint64_t)) {
    return WordAt<uint64_t>(a, n - sizeof(uint64_t)) == WordAt<uint64_t>(b, n - sizeof(uint64_t)) && a == b;
  }
  if (n >= sizeof(uint64_t)) return SameWords<uint64_t>(a, b, n);
  if (n >= sizeof(uint32_t)) return SameWords<uint32_t>(a, b, n);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// MemoEq is the string equality of the dimension memos. The library's maps
// of up to twenty keys are searched by comparing the value with each key in
// turn.
struct MemoEq {
  bool operator()(const std::string& a, const std::string& b) const { return SameBytes(a, b); }
};

// Dimension is one dimension's families by key, with a memo of the family
// (or none) that each value as received resolved to, so that a value seen
// before costs one lookup instead of a scrub and two lookups. A key that
// joins or leaves the map can change what a value resolves to, so either
// drops the memo.
struct Dimension {
  FamilyMap families;
  std::unordered_map<std::string, familyStats*, std::hash<std::string>, MemoEq> memo;
};

// A tag as received, looked up in the tag memo without a copy.
using TagView = std::pair<std::string_view, std::string_view>;

// ShortHash hashes a value of up to sixteen bytes from the words that
// SameBytes compares, longer ones with the library's byte hash: tag names
// and values are mostly short, and the memo is looked up for every tag of
// every event.
size_t ShortHash(std::string_view s) {
  const size_t n = s.size();
  uint64_t a = 0;
  uint64_t b = 0;
  if (n > 2 * sizeof(uint64_t)) return std::hash<std::string_view>()(s);
  if (n >= sizeof(uint64_t)) {
    a = WordAt<uint64_t>(s, 0);
    b = WordAt<uint64_t>(s, n - sizeof(uint64_t));
  } else if (n >= sizeof(uint32_t)) {
    a = WordAt<uint32_t>(s, 0);
    b = WordAt<uint32_t>(s, n - sizeof(uint32_t));
  } else {
    for (size_t i = 0; i < n; ++i) a = a << 8 | static_cast<unsigned char>(s[i]);
  }
  uint64_t h = (a ^ n) * 0x9e3779b97f4a7c15ULL;
  h = (h ^ (h >> 32) ^ b) * 0xff51afd7ed558ccdULL;
  return static_cast<size_t>(h ^ (h >> 29));
}

struct TagHash {
  using is_transparent = void;
  size_t operator()(const TagView& t) const {
    const size_t h = ShortHash(t.first);
    return h ^ (ShortHash(t.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  size_t operator()(const std::pair<std::string, std::string>& t) const { return (*this)(TagView(t.first, t.second)); }
};

struct TagEq {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return SameBytes(a.first, b.first) && SameBytes(a.second, b.second);
  }
};

// TagJoin is what a tag as received comes to: the family of its scrubbed
// name and value (none when either scrubs to nothing) and the detector's key
// of that pair.
struct TagJoin {
  familyStats* family = nullptr;
  uint64_t key = 0;
};

using TagMemo = std::unordered_map<std::pair<std::string, std::string>, TagJoin, TagHash, TagEq>;

}  // namespace

class MetricsLoop::Impl {
 public:
  Impl(TagBlacklister blacklist, std::shared_ptr<checkin::ApiClient> client, const MetricsConfig& config)
      : cfg_(config),
        opts_(*config.options),
        blacklist_(std::move(blacklist)),
        client_(std::move(client)),
        histogram_(NewLatencyHistogram()),
        eventsName_("agents." + cfg_.queryTableName + ".queries.tput"),
        tagRateName_("agents." + cfg_.queryTableName + ".tags.avg_tput") {
    if (!blacklist_) blacklist_ = [this](const std::string& name) { defaultTagBlacklister(opts_, name); };
    totals_.Quantiles.SetEpsilon(0.001);
    if (!opts_.disable_tagging) NewDetector();
    tagClock_ = core::ts::Now(*cfg_.clock);
    list_.reserve(16);
  }

  void OnEvent(const QueryEvent& e);
  void OnMinute(runtime::WallTime t);
  void OnTick(runtime::WallTime t, core::telemetry::StatsQueue& stats);
  void OnClose(core::telemetry::StatsQueue& stats);

 private:
  void WriteSample(runtime::WallTime t, core::telemetry::StatsQueue& stats);
  void NewDetector() {
    detector_.emplace(Saturate<int>(static_cast<double>(opts_.max_sample_slots)), 60, opts_.max_avg_digest_rate,
                      *cfg_.clock);
  }
  // JoinDimension adds the value's family: the memo answers for a value seen
  // before; otherwise the map is probed with the value as received (when
  // probeRaw), then with its key.
  template <typename KeyFn>
  void JoinDimension(Dimension& dim, const std::string& value, bool probeRaw, KeyFn key);
  const TagJoin& JoinOfTag(const proto::query::Tag& t);
  void ReplaceTags();
  void TagGate(Sample& s);
  void HandleHighTagRate();

  const MetricsConfig cfg_;
  const uint64_t multiplier_ = static_cast<uint64_t>(cfg_.points.statsMultiplier);
  Options& opts_;
  TagBlacklister blacklist_;
  std::shared_ptr<checkin::ApiClient> client_;

  std::array<std::unordered_map<uint64_t, familyStats>, kActionLetters.size()> queries_;
  Dimension dbs_, users_, verbs_, callers_;
  // The digest-metrics setting that the keyspace memo was made under.
  bool dbsDigested_ = false;
  TagMap tags_;
  TagMemo tagMemo_;
  familyStats totals_;
  familyStats taggedTotals_;
  histogram histogram_;
  std::optional<queryagent::tagrate::Detector> detector_;
  uint64_t events_ = 0;
  uint64_t truncated_ = 0;
  core::ts::Ts tagClock_ = 0;
  std::vector<familyStats*> list_;
  EventFigures figures_;
  const std::string eventsName_;
  const std::string tagRateName_;
};

template <typename KeyFn>
void MetricsLoop::Impl::JoinDimension(Dimension& dim, const std::string& value, bool probeRaw, KeyFn key) {
  if (value.empty()) return;
  if (auto it = dim.memo.find(value); it != dim.memo.end()) {
    if (it->second != nullptr) list_.push_back(it->second);
    return;
  }
  familyStats* family = nullptr;
  if (probeRaw) {
    if (auto it = dim.families.find(value); it != dim.families.end()) family = &it->second;
  }
  if (family == nullptr) {
    std::string k = key(value);
    if (!k.empty()) {
      auto [it, fresh] = dim.families.try_emplace(std::move(k));
      if (fresh) dim.memo.clear();
      family = &it->second;
    }
  }
  if (dim.memo.size() >= kMemoLimit) dim.memo.clear();
  dim.memo.emplace(value, family);
  if (family != nullptr) list_.push_back(family);
}

const TagJoin& MetricsLoop::Impl::JoinOfTag(const proto::query::Tag& t) {
  if (auto it = tagMemo_.find(TagView(t.Name, t.Value)); it != tagMemo_.end()) return it->second;
  TagJoin join;
  std::string name = ScrubMetricNameComponent(t.Name);
  std::string value = ScrubMetricNameComponent(t.Value);
  if (!name.empty() && !value.empty()) {
    join.key = queryagent::tagrate::PairKey(name, value);
    join.family = &tags_[{std::move(name), std::move(value)}];
  }
  if (tagMemo_.size() >= kMemoLimit) tagMemo_.clear();
  return tagMemo_.try_emplace({t.Name, t.Value}, join).first->second;
}

// The tag memo points into the tag map, so it goes with the map's families.
void MetricsLoop::Impl::ReplaceTags() {
  tags_ = TagMap();
  tagMemo_.clear();
}

void MetricsLoop::Impl::OnEvent(const QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  const std::optional<size_t> found = ActionIndex(e.Action());
  if (!found) return;
  const size_t action = *found;
  EventSwitches sw;
  sw.counted = (e.Duration() > cfg_.minCountDuration && !e.IsCursorOp()) || kActionLetters[action] == 'c';

  list_.clear();
  list_.push_back(&totals_);
  list_.push_back(&queries_[action][e.QueryID()]);
  if (e.DigestIsTruncated()) ++truncated_;

  if (!opts_.disable_db_metrics) {
    if (dbsDigested_ != opts_.digest_metrics) {
      dbs_.memo.clear();
      dbsDigested_ = opts_.digest_metrics;
    }
    JoinDimension(dbs_, e.Database(), true, [this](std::string_view v) {
      std::string k = ScrubMetricNameComponent(TrimSpace(v));
      if (!k.empty() && opts_.digest_metrics) k = core::telemetry::DigestNumbers(k);
      return k;
    });
  }
  auto scrub = [](std::string_view v) { return ScrubMetricNameComponent(v); };
  if (!opts_.disable_user_metrics) JoinDimension(users_, e.User(), true, scrub);
  if (!opts_.disable_caller_metrics) {
    JoinDimension(callers_, e.Origin(), false,
                  [](std::string_view v) { return ScrubMetricNameComponent(CallerHost(v)); });
  }
  JoinDimension(verbs_, e.Verb(), true, scrub);

  const auto& tags = e.Tags();
  for (const auto& t : tags) {
    if (t.Name == "qbopts" && t.Value == "sampleexplain") sw.explain = true;
  }
  if (!tags.empty() && !sw.explain && !opts_.disable_tagging) {
    bool joined = false;
    for (const auto& t : tags) {
      const TagJoin& join = JoinOfTag(t);
      if (join.family == nullptr) continue;
      if (detector_) detector_->AddKey(join.key, tagClock_);
      list_.push_back(join.family);
      joined = true;
    }
    if (joined) list_.push_back(&taggedTotals_);
  }

  if (sw.counted) histogram_.Inc(Seconds(e.Duration()));
  figures_.Read(e, sw, proto::tcp::sniffer::SubsampleScale(e.IsIPv6(), multiplier_));
  addToEach(list_, figures_, sw);
  ++events_;
}

void MetricsLoop::Impl::OnMinute(runtime::WallTime t) {
  log::Debugln("minute ticker", t);
  auto purge = [](auto& map) { std::erase_if(map, [](const auto& kv) { return kv.second.Count == 0; }); };
  for (auto& m : queries_) purge(m);
  for (Dimension* d : {&dbs_, &users_, &verbs_, &callers_}) {
    purge(d->families);
    d->memo.clear();
  }
  purge(tags_);
  tagMemo_.clear();
}

void MetricsLoop::Impl::OnTick(runtime::WallTime t, core::telemetry::StatsQueue& stats) {
  cfg_.registry->Update("SampleMetrics", checkin::kOK, "");
  WriteSample(t, stats);
}

// A loop that fell behind is still counting when the shutdown closes its
// event queue; what it gathered goes out as the next tick's Sample. The
// ticker fires just after every whole second, so that tick's second is the
// one after the current.
void MetricsLoop::Impl::OnClose(core::telemetry::StatsQueue& stats) {
  WriteSample(std::chrono::floor<std::chrono::seconds>(cfg_.clock->Now()) + std::chrono::seconds(1), stats);
}

void MetricsLoop::Impl::WriteSample(runtime::WallTime t, core::telemetry::StatsQueue& stats) {
  bool any = false;
  for (const auto& m : queries_) any |= !m.empty();
  if (!any && !opts_.dry_run) {
    tagClock_ = UnixSecond(t);
    return;
  }
  Sample s;
  s.Host = opts_.host_id;
  s.Timestamp = UnixSecond(t);
  const PointSettings& ps = cfg_.points;

  char prefix[64];
  for (size_t i = 0; i < kActionLetters.size(); ++i) {
    for (auto& [id, f] : queries_[i]) {
      std::snprintf(prefix, sizeof prefix, "host.queries.%c.%016" PRIx64, kActionLetters[i], id);
      addSpecimens(prefix, true, f, s, ps);
    }
  }
  if (totals_.Count > 0) addSpecimens("host.totals.queries", true, totals_, s, ps);
  const std::pair<const char*, Dimension*> dims[] = {
      {"host.dbs.", &dbs_}, {"host.users.", &users_}, {"host.verbs.", &verbs_}, {"host.callers.", &callers_}};
  for (const auto& [name, map] : dims) {
    for (auto& [key, f] : map->families) addSpecimens(std::string(name) + key, false, f, s, ps);
  }
  TagGate(s);
  histogram_.AddSpecimen(s);
  histogram_.Reset();

  // The histogram always adds its points, so every tick that gets here
  // sends its Sample.
  putPoint(s, eventsName_, static_cast<double>(events_), 'd');
  putPoint(s, "host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_), 'd');
  stats.Send(std::move(s));
  cfg_.checkpoint->SetCheckPoint();
  tagClock_ = UnixSecond(t);
}

void MetricsLoop::Impl::TagGate(Sample& s) {
  if (taggedTotals_.Count == 0) return;
  bool open = false;
  if (!opts_.disable_tagging && detector_) {
    putPoint(s, tagRateName_, detector_->RealRate(), 'g');
    if (detector_->HighRate()) {
      HandleHighTagRate();
      if (opts_.disable_tagging) {
        detector_.reset();
      } else {
        NewDetector();
      }
    } else {
      open = detector_->Primed() || taggedTotals_.Count < Saturate<uint64_t>(opts_.max_avg_digest_rate);
    }
  }
  if (open) {
    for (auto& [tag, f] : tags_) {
      addSpecimens("host.queries.tagged." + tag.first + "." + tag.second, false, f, s, cfg_.points);
    }
    addSpecimens("host.totals.queries.tagged", false, taggedTotals_, s, cfg_.points);
    return;
  }
  if (!tags_.empty()) ReplaceTags();
  taggedTotals_.Reset();
}

void MetricsLoop::Impl::HandleHighTagRate() {
  const uint64_t n = tags_.size();
  const int threshold = Saturate<int>(opts_.max_avg_digest_rate * 10);
  if (n < static_cast<uint64_t>(threshold)) {
    log::Printf("tagrate detector misfire: %d < %d tags", n, threshold);
    return;
  }
  std::map<std::string_view, uint64_t> perName;
  for (const auto& [tag, f] : tags_) ++perName[tag.first];
  std::string_view mode;
  uint64_t modeCount = 0;
  for (const auto& [name, count] : perName) {
    if (count > modeCount) {
      mode = name;
      modeCount = count;
    }
  }
  const std::string modeName(mode);
  if (modeCount < Isqrt(n)) {
    log::Warnf("too many tag names [%d names for %d tags, %d on mode], disabling tag metrics", perName.size(), n,
               modeCount);
    opts_.disable_tagging = true;
  } else {
    log::Printf("tag %q triggered the Tag Rate detector [%d in %d; %d tag names], blocking", modeName, modeCount, n,
                perName.size());
    blacklist_(modeName);
  }
  if (!client_) return;
  api_client::Event ev;
  ev.Start = core::ts::Now(*cfg_.clock);
  ev.UUID = core::uuid::Rand();
  ev.Host = opts_.host_id;
  ev.Type = "High Distinct Tag Rate";
  ev.Metric = tagRateName_;
  if (opts_.disable_tagging) {
    ev.Level = "warn";
    ev.Message = "High distinct tag rate detected. Tag metrics disabled. Please contact Quillbarrow for support.";
  } else {
    ev.Level = "info";
    ev.Message = runtime::Format(
        "High distinct tag rate detected for %q. Tag metrics disabled for that particular tag.", modeName);
  }
  // The post runs on the loop's task and holds the loop until the client
  // returns, at worst for the web API client's time-out
  // (api_client::kRequestTimeout): meanwhile no tick is served, and events
  // wait in the loop's input and then stall the fan-out.
  api_client::Reply reply = client_->CreateEvent(ev);
  if (!reply.ok()) log::Warnf("Failed to send high distinct tag rate event [%s]: %v", ev.Message, reply.error());
}

MetricsLoop::MetricsLoop(TagBlacklister blacklist, std::shared_ptr<checkin::ApiClient> client,
                         const MetricsConfig& config)
    : impl_(std::make_unique<Impl>(std::move(blacklist), std::move(client), config)) {}
MetricsLoop::~MetricsLoop() = default;
void MetricsLoop::OnEvent(const QueryEvent& e) { impl_->OnEvent(e); }
void MetricsLoop::OnMinute(runtime::WallTime t) { impl_->OnMinute(t); }
void MetricsLoop::OnTick(runtime::WallTime t, core::telemetry::StatsQueue& stats) { impl_->OnTick(t, stats); }
void MetricsLoop::OnClose(core::telemetry::StatsQueue& stats) { impl_->OnClose(stats); }

void defaultTagBlacklister(Options& options, const std::string& name) {
  log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", name);
  options.disable_tagging = true;
}

void SampleMetrics(proto::query::EventQueue& events, core::telemetry::StatsQueue& stats, core::polytick::TickChan& tick,
                   core::polytick::TickChan& minute, TagBlacklister blacklist,
                   std::shared_ptr<checkin::ApiClient> client, const MetricsConfig& config) {
  MetricsLoop loop(std::move(blacklist), std::move(client), config);
  runtime::Select sel;
  bool done = false;
  int eventsCase = -1;
  int minuteCase = -1;
  std::vector<QueryEventPtr> run;
  eventsCase = sel.Recv<QueryEventPtr>(
      events,
      [&](const QueryEventPtr& e) {
        // Events that are already queued are taken in a short run, without a
        // wait on every queue for each one; ticks wait at most that long.
        loop.OnEvent(*e);
        run.clear();
        events.TryRecvBatch(run, 64);
        for (const QueryEventPtr& more : run) loop.OnEvent(*more);
        run.clear();
      },
      [&] {
        // Under dry-run the loop outlives the event queue and keeps ticking.
        if (config.options->dry_run) {
          sel.Remove(eventsCase);
        } else {
          loop.OnClose(stats);
          done = true;
        }
      });
  sel.Recv<runtime::WallTime>(
      tick, [&](runtime::WallTime t) { loop.OnTick(t, stats); }, [&] { done = true; });
  minuteCase = sel.Recv<runtime::WallTime>(
      minute, [&](runtime::WallTime t) { loop.OnMinute(t); }, [&] { sel.Remove(minuteCase); });
  while (!done && sel.Wait() >= 0) {
  }
}

}  // namespace qb::dbagent
