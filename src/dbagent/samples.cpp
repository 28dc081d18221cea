#include "dbagent/samples.h"

#include <time.h>

#include <chrono>
#include <memory>
#include <vector>

#include "log/log.h"
#include "queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "queryagent/filter/eligible/eligible.h"
#include "queryagent/filter/limit/limit.h"
#include "queryagent/filter/long_running/long_running.h"
#include "queryagent/filter/probability/probability.h"
#include "queryagent/filter/query_error/query_error.h"
#include "runtime/format.h"

namespace qb::dbagent {

namespace filter = queryagent::filter;
using proto::query::QueryEvent;

namespace {
constexpr size_t kEventRun = 256;

// The decoder wrote each event on another core just before: its lines are
// asked for a few events ahead, so that their fetches overlap the work on
// the events before it instead of stalling the first read of each field.
constexpr size_t kPrefetchAhead = 8;

void PrefetchEvent(const QueryEvent* ev) {
  const char* p = reinterpret_cast<const char*>(ev);
  for (size_t off = 0; off < proto::query::kQueryEventPrefetchBytes; off += 64) __builtin_prefetch(p + off);
}
}  // namespace

filter::FilterChain NewSamplingChain(const Options& opts, filter::Uniform& uniform) {
  std::vector<filter::FilterPtr> list;
  list.push_back(std::make_shared<filter::eligible::EligibleFilter>());
  list.push_back(opts.sample_min_family_time > 0
                     ? std::make_shared<filter::long_running::LongRunningFilter>(opts.sample_min_family_time)
                     : filter::Dummy());
  list.push_back(filter::probability::New(opts.sample_interval, static_cast<int>(opts.max_sample_slots), uniform));
  list.push_back(std::make_shared<filter::query_error::ErrorFilter>());
  list.push_back(filter::limit::New(static_cast<int>(opts.sample_rate_limit)));
  for (const filter::FilterPtr& f : filter::extraFilters) list.push_back(f);
  list.push_back(std::make_shared<filter::drop_unsampled::DropUnsampledFilter>());
  list.push_back(filter::patternFilter);
  return filter::NewFilterChain(std::move(list));
}

std::string QueryLogTime(runtime::WallTime t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = runtime::Format("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                    tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = runtime::Format("%09d", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  const long off = tm.tm_gmtoff;
  const long mins = (off < 0 ? -off : off) / 60;
  out += runtime::Format(" %s%02d%02d %s", off < 0 ? "-" : "+", mins / 60, mins % 60, tm.tm_zone ? tm.tm_zone : "");
  return out;
}

void logQuery(const QueryEvent& ev, CsvWriter& writer) {
  std::vector<std::string> row{QueryLogTime(ev.Timestamp()), std::to_string(ev.QueryID()), ev.Digest(), ev.Text()};
  runtime::Status st;
  {
    std::lock_guard<std::mutex> lock(writer.Mutex());
    st = writer.Write(row);
  }
  if (!st.ok()) log::Debugf("Couldn't log query %v", ev.QueryID());
}

void SampleStats(proto::query::EventQueue& events, queries::DigestQueue& queue, api_client::SampleQueue* samples,
                 StateQueue* states, const SampleEnv& env) {
  const Options& opts = *env.opts;
  const filter::FilterChain chain = NewSamplingChain(opts, *env.uniform);

  // The outcomes of a run of events go to the tracker together, in order,
  // before the loop waits for the next run: one lock and at most one wake
  // for the run instead of one for each outcome. A tracker that falls
  // behind still holds the loop up, at the end of the run.
  std::vector<SampleDigestState> outcomes;
  auto report = [&outcomes, states](SampleDigestState s) {
    if (states) outcomes.push_back(s);
  };
  auto flush = [&outcomes, states] {
    for (size_t at = 0; at < outcomes.size();) {
      size_t n = states->TrySendSome(outcomes.data() + at, outcomes.size() - at);
      if (n == 0) {
        states->Send(outcomes[at]);
        n = 1;
      }
      at += n;
    }
    outcomes.clear();
  };

  // Events are taken from the queue in runs, one lock for each run.
  std::vector<proto::query::QueryEventPtr> run;
  size_t at = 0;
  auto next = [&]() -> const QueryEvent* {
    if (at == run.size()) {
      flush();
      run.clear();
      at = 0;
      if (!events.RecvBatch(run, kEventRun)) return nullptr;
    }
    if (at + kPrefetchAhead < run.size()) PrefetchEvent(run[at + kPrefetchAhead].get());
    return run[at++].get();
  };
  while (const QueryEvent* e = next()) {
    const QueryEvent& ev = *e;
    if (ev.IsBlacklisted()) continue;

    if (!ev.Digest().empty() && !opts.dry_run) {
      switch (queue.QueueQueryDigest(ev.QueryID(), ev.Digest())) {
        case queries::QueueStatus::kDigestQueued:
          // Counted once its row is written: a digest the count includes
          // is in the query log.
          if (!opts.query_log.empty() && env.queryLog) logQuery(ev, *env.queryLog);
          report(SampleDigestState::kDigestSent);
          break;
        case queries::QueueStatus::kDigestQueueFull:
          report(SampleDigestState::kDigestDiscarded);
          break;
        case queries::QueueStatus::kDigestNotQueued:
          break;
      }
    }
    if (!samples) continue;

    const filter::Result r = chain.Check(env.clock->Now(), ev);
    if (r.Important()) report(SampleDigestState::kSampleImportant);
    if (r.Audit()) report(SampleDigestState::kSampleAudit);
    if (r.RateLimited()) report(SampleDigestState::kSampleRateLimited);
    if (r.Drop()) {
      report(SampleDigestState::kSampleDropped);
      continue;
    }
    if (!r.Sample() || ev.QueryID() == 0) continue;

    // The cut counts bytes; it may split a multi-byte character.
    const std::string& text = ev.Text();
    const int64_t limit = r.Important() ? opts.max_important_sample_length : opts.max_sample_length;
    const bool truncated = limit >= 0 && ev.TextLength() > static_cast<uint64_t>(limit);
    if (truncated && r.Important()) {
      log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.", ev.QueryID(),
                  ev.Action());
    } else if (truncated) {
      log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", ev.QueryID(), ev.Action());
    } else {
      log::Debugf("capturing sample for %016x/%s", ev.QueryID(), ev.Action());
    }

    auto sample = std::make_shared<api_client::QuerySample>();
    sample->Query = ev.QueryID();
    sample->Database = ev.Database();
    sample->User = ev.User();
    sample->Origin = ev.Origin();
    sample->ApplicationName = ev.ApplicationName();
    sample->Host = opts.host_id;
    sample->Ts = filter::UnixSeconds(ev.Timestamp());
    sample->Latency = std::chrono::duration<double>(ev.Duration()).count();
    sample->Text = truncated ? text.substr(0, static_cast<size_t>(limit)) : text;
    sample->Truncated = truncated;
    sample->SampleError = ev.Error();
    sample->SampleWarnings = ev.Warnings();
    sample->ConnectionId = ev.ConnectionId();
    sample->TextEmptyReason = ev.TextEmptyReason();

    if (samples->TrySend(std::move(sample))) {
      report(SampleDigestState::kSampleSent);
    } else {
      log::Debugf("unable to send sample for %016x/%s", ev.QueryID(), ev.Action());
      report(SampleDigestState::kSampleFailedSend);
    }
  }
}

}  // namespace qb::dbagent
