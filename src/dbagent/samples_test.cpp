#include "dbagent/samples.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "config/test_fixture.h"
#include "proto/query/event_queue.h"
#include "proto/query/query_event_testing.h"
#include "queryagent/filter/audit/audit.h"
#include "queryagent/filter/filter_testing.h"
#include "runtime/files.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "support/child.h"
#include "support/log.h"
#include "support/tempdir.h"
#include "support/timezone.h"

namespace qb::dbagent {
namespace {

using namespace std::chrono_literals;
using proto::query::testing::FakeEvent;
using S = SampleDigestState;
namespace filter = queryagent::filter;

// A sink that keeps what it is given, or refuses everything.
struct MemorySink final : CsvSink {
  explicit MemorySink(std::string* into, bool refuse = false) : out(into), fail(refuse) {}
  runtime::Status Write(std::string_view b, std::span<const size_t>) override {
    if (fail) return runtime::Error("disk full");
    out->append(b);
    return {};
  }
  runtime::Status Close() override { return {}; }
  std::string* out;
  bool fail;
};

struct NoApi final : queries::ApiClient {
  api_client::Reply BulkCreate(const std::vector<api_client::Query>&) override { return {}; }
};

class SamplesLoop : public ::testing::Test {
 protected:
  SamplesLoop() {
    opts.host_id = 42;
    opts.query_log = "/var/log/q.csv";
  }
  ~SamplesLoop() override {
    filter::extraFilters.clear();
    tick->Close();
    queue->Close();
  }

  static std::shared_ptr<FakeEvent> Query(uint64_t id, std::string text = "SELECT a FROM t WHERE id = 5") {
    auto ev = std::make_shared<FakeEvent>();
    ev->queryID = id;
    ev->action = "query";
    ev->digest = "select a from t where id = ?";
    ev->text = std::move(text);
    ev->duration = 2500us;
    ev->timestamp = runtime::WallTime(1709294405500ms);
    return ev;
  }

  // Run feeds the events through one run of the loop and gives the states.
  std::vector<S> Run(const std::vector<std::shared_ptr<FakeEvent>>& evs, bool withSamples = true) {
    proto::query::EventQueue events(evs.size() + 1);
    for (const auto& e : evs) events.Send(e);
    events.Close();
    StateQueue states(1024);
    SampleEnv env{&clock, &uniform, &opts, &writer};
    SampleStats(events, *queue, withSamples ? &samples : nullptr, &states, env);
    states.Close();
    std::vector<S> out;
    while (auto s = states.Recv()) out.push_back(*s);
    return out;
  }

  std::vector<std::shared_ptr<const api_client::QuerySample>> Samples() {
    std::vector<std::shared_ptr<const api_client::QuerySample>> out;
    while (true) {
      auto r = samples.TryRecv();
      if (!r.ok()) break;
      out.push_back(*r.value);
    }
    return out;
  }

  Options opts;
  runtime::FakeClock clock{filter::testing::At(filter::testing::kT0)};
  filter::testing::FixedUniform uniform;
  std::string logged;
  CsvWriter writer{std::make_unique<MemorySink>(&logged)};
  std::shared_ptr<core::polytick::TickChan> tick = std::make_shared<core::polytick::TickChan>(1);
  checkin::Registry registry;
  std::shared_ptr<queries::DigestQueue> queue =
      queries::NewDigestQueue({500, 20000, 0}, std::make_shared<NoApi>(), tick, nullptr, registry);
  api_client::SampleQueue samples{102};
};

TEST_F(SamplesLoop, NewFamilyIsUploadedLoggedAndSampled) {
  qb::test::LogLines logs;
  qb::test::TimeZone utc("UTC");
  EXPECT_EQ(Run({Query(255)}), (std::vector<S>{S::kDigestSent, S::kSampleSent}));
  std::vector<std::shared_ptr<const api_client::QuerySample>> got = Samples();
  ASSERT_EQ(got.size(), 1u);
  const api_client::QuerySample& s = *got[0];
  EXPECT_EQ(s.Query, 255u);
  EXPECT_EQ(s.Host, 42u);
  EXPECT_EQ(s.Ts, 1709294405u);
  EXPECT_DOUBLE_EQ(s.Latency, 0.0025);
  EXPECT_EQ(s.Text, "SELECT a FROM t WHERE id = 5");
  EXPECT_FALSE(s.Truncated);
  EXPECT_NE(logs.Text().find("capturing sample for 00000000000000ff/query"), std::string::npos);
  {
    std::lock_guard<std::mutex> lock(writer.Mutex());
    ASSERT_TRUE(writer.Flush().ok());
  }
  EXPECT_EQ(logged, "2024-03-01 12:00:05.5 +0000 UTC,255,select a from t where id = ?,SELECT a FROM t WHERE id = 5\n");
}

TEST_F(SamplesLoop, OutcomesInOrder) {
  auto prepare = Query(2);
  prepare->action = "prepare";
  auto failed1 = Query(3);
  failed1->error = "2200";
  auto failed2 = Query(3);
  failed2->error = "2200";
  auto noId = Query(0);
  auto blacklisted = Query(4);
  blacklisted->blacklisted = true;
  EXPECT_EQ(Run({prepare, failed1, failed2, noId, blacklisted}),
            (std::vector<S>{S::kDigestSent, S::kSampleDropped,                    // prepare
                            S::kDigestSent, S::kSampleImportant, S::kSampleSent,  // first failure
                            S::kSampleImportant, S::kSampleRateLimited, S::kSampleDropped}));
  EXPECT_EQ(Samples().size(), 1u);
  EXPECT_EQ(queue->String(), "queue[500]:2 lru[20000]:{3 2}");
}

// The outcomes of a run go to the tracker together; a tracker with room
// for one at a time still gets every one, in order, over runs of events.
TEST_F(SamplesLoop, SlowTrackerGetsEveryOutcomeInOrder) {
  std::vector<std::shared_ptr<FakeEvent>> evs;
  for (uint64_t id = 1; id <= 300; ++id) {
    evs.push_back(Query(id));
    evs.back()->action = "prepare";
  }
  proto::query::EventQueue events(evs.size());
  for (const auto& e : evs) events.Send(e);
  events.Close();
  StateQueue states(1);
  std::vector<S> got;
  std::thread tracker([&] {
    while (auto s = states.Recv()) got.push_back(*s);
  });
  SampleEnv env{&clock, &uniform, &opts, &writer};
  SampleStats(events, *queue, &samples, &states, env);
  states.Close();
  tracker.join();
  std::vector<S> want;
  for (size_t i = 0; i < evs.size(); ++i) want.insert(want.end(), {S::kDigestSent, S::kSampleDropped});
  EXPECT_EQ(got, want);
}

TEST_F(SamplesLoop, AuditedFamilySampled) {
  auto audit = filter::audit::New("secret_tbl");
  ASSERT_TRUE(audit.ok());
  filter::extraFilters.push_back(*audit);
  auto ev = Query(9, "SELECT * FROM secret_tbl");
  ASSERT_EQ(Run({ev}).size(), 4u);  // a new family, then known at the next second
  clock.Advance(1s);
  EXPECT_EQ(Run({ev}), (std::vector<S>{S::kSampleImportant, S::kSampleAudit, S::kSampleSent}));
}

TEST_F(SamplesLoop, FullSampleQueueAndDisabledSampling) {
  qb::test::LogLines logs;
  for (int i = 0; i < 102; ++i) ASSERT_TRUE(samples.TrySend(nullptr));
  EXPECT_EQ(Run({Query(7)}), (std::vector<S>{S::kDigestSent, S::kSampleFailedSend}));
  EXPECT_NE(logs.Text().find("unable to send sample for 0000000000000007/query"), std::string::npos);
  EXPECT_EQ(Run({Query(8)}, false), (std::vector<S>{S::kDigestSent}));
}

TEST_F(SamplesLoop, DryRunQueuesNoDigestButSamples) {
  opts.dry_run = true;
  EXPECT_EQ(Run({Query(7)}), (std::vector<S>{S::kSampleSent}));
  EXPECT_EQ(logged, "");
  EXPECT_EQ(queue->String(), "queue[500]:0 lru[20000]:{}");
}

TEST_F(SamplesLoop, TextCutByItsLimit) {
  struct Case {
    size_t size;
    bool important;
    size_t want;
    const char* line;
    size_t whole = 0;  // the statement's length when the decoder kept only `size` bytes
  };
  for (const Case& c : std::vector<Case>{
           {5000, false, 4096, "Sample text for query 0000000000000001/query is too long, truncating sample."},
           {5000, true, 5000, "capturing sample for 0000000000000001/query"},
           {20000, true, 16384,
            "Sample text for important query 0000000000000001/query is too long, truncating sample."},
           {16384, true, 16384,
            "Sample text for important query 0000000000000001/query is too long, truncating sample.", 300000},
           {16384, false, 4096, "Sample text for query 0000000000000001/query is too long, truncating sample.",
            300000}}) {
    qb::test::LogLines logs;
    auto ev = Query(1, std::string(c.size, 'x'));
    if (c.important) ev->warnings = 1;
    if (c.whole != 0) ev->wholeLength = c.whole;
    clock.Advance(400s);  // the probability filter picks the family again
    Run({ev});
    auto got = Samples();
    ASSERT_EQ(got.size(), 1u) << c.size;
    EXPECT_EQ(got[0]->Text.size(), c.want);
    EXPECT_EQ(got[0]->Truncated, c.want != c.size || c.whole != 0);
    EXPECT_NE(logs.Text().find(c.line), std::string::npos) << c.line;
  }
}

TEST(QueryLog, TimesInTheHostZone) {
  struct Case {
    const char* tz;
    int64_t ns;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"UTC", 1709294405'500000000, "2024-03-01 12:00:05.5 +0000 UTC"},
           {"Europe/Berlin", 1709294405'000000000, "2024-03-01 13:00:05 +0100 CET"},
           {"Europe/Berlin", 1719835200'000000000, "2024-07-01 14:00:00 +0200 CEST"},
           {"UTC", 1709294405'123456789, "2024-03-01 12:00:05.123456789 +0000 UTC"},
           {"UTC", 1709294405'120000000, "2024-03-01 12:00:05.12 +0000 UTC"},
           {"America/St_Johns", 1709294405'000000000, "2024-03-01 08:30:05 -0330 NST"},
       }) {
    qb::test::TimeZone tz(c.tz);
    EXPECT_EQ(QueryLogTime(runtime::WallTime(runtime::Duration(c.ns))), c.want) << c.tz;
  }
}

TEST(QueryLog, RowsQuotedAndWrittenErrorsOnlyLogged) {
  qb::test::TimeZone utc("UTC");
  std::string out;
  CsvWriter w(std::make_unique<MemorySink>(&out));
  FakeEvent ev;
  ev.queryID = 255;
  ev.digest = "select a, b from t where id = ?";
  ev.text = "SELECT a, b FROM t WHERE id = 5";
  ev.timestamp = runtime::WallTime(1709294405500ms);
  logQuery(ev, w);
  ASSERT_TRUE(w.Close().ok());
  EXPECT_EQ(out,
            "2024-03-01 12:00:05.5 +0000 UTC,255,\"select a, b from t where id = ?\","
            "\"SELECT a, b FROM t WHERE id = 5\"\n");

  qb::test::LogLines logs;
  std::string lost;
  CsvWriter failing(std::make_unique<MemorySink>(&lost, true));
  ev.text = std::string(5000, 'x');  // more than the buffer: written out at once
  logQuery(ev, failing);
  EXPECT_NE(logs.Text().find("Couldn't log query 255"), std::string::npos);
}

TEST(CsvWriter, Quoting) {
  struct Case {
    std::string field, written;
  };
  for (const Case& c : std::vector<Case>{{"a,b", "\"a,b\""},
                                         {"say \"hi\"", R"("say ""hi""")"},
                                         {"x\ny", "\"x\ny\""},
                                         {"a\rb", "\"a\rb\""},
                                         {" lead", "\" lead\""},
                                         {"\tlead", "\"\tlead\""},
                                         {"\xc2\xa0lead", "\"\xc2\xa0lead\""},
                                         {"\\.", R"("\.")"},
                                         {"\\.x", "\\.x"},
                                         {"trail ", "trail "},
                                         {"", ""}}) {
    std::string out;
    CsvWriter w(std::make_unique<MemorySink>(&out));
    ASSERT_TRUE(w.Write({c.field, "z"}).ok());
    ASSERT_TRUE(w.Flush().ok());
    EXPECT_EQ(out, c.written + ",z\n") << c.field;
  }
}

// The rows stay in the buffer until it holds its size in bytes, or until
// Flush or Close; a size below the least, the option's 0 and below included,
// buffers the least.
TEST(CsvWriter, BufferedUntilFullFlushOrClose) {
  qb::test::TempDir dir;
  struct Case {
    int64_t asked;
    size_t buffered;
  };
  const Case cases[] = {{-1, 4096}, {0, 4096}, {1, 4096}, {4095, 4096}, {4096, 4096}, {4097, 4097}, {1 << 20, 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::string path = dir.path + "/queries" + std::to_string(c.asked) + ".csv";
    auto opened = OpenCsvFile(path, c.asked);
    ASSERT_TRUE(opened.ok());
    CsvWriter& w = **opened;
    EXPECT_EQ(w.BufferSize(), c.buffered);
    std::string want;
    int next = 0;
    const auto writeRow = [&] {
      const std::string id = std::to_string(next++);
      want += id + ",select ?\n";
      ASSERT_TRUE(w.Write({id, "select ?"}).ok());
    };
    // Compared by size first: a failure then does not print a megabyte.
    const auto onDisk = [&](size_t bytes) {
      const std::string got = qb::config::testing::ReadAll(path);
      return got.size() == bytes && got == want.substr(0, bytes);
    };
    // A row is at most 16 bytes here, so these stay short of a full buffer.
    constexpr size_t kShort = 16;
    while (want.size() + kShort < c.buffered) writeRow();
    EXPECT_TRUE(onDisk(0)) << "all still buffered";
    ASSERT_TRUE(w.Flush().ok());
    EXPECT_TRUE(onDisk(want.size())) << "flushed";
    const size_t flushed = want.size();
    while (want.size() - flushed + kShort < c.buffered) writeRow();
    EXPECT_TRUE(onDisk(flushed)) << "buffered since the flush";
    for (int i = 0; i < 3 && want.size() - flushed < c.buffered; ++i) writeRow();
    EXPECT_TRUE(onDisk(want.size())) << "the row that filled the buffer went out with it";
    writeRow();
    ASSERT_TRUE(w.Close().ok());
    EXPECT_TRUE(onDisk(want.size())) << "closed";
    EXPECT_FALSE(w.Write({"late"}).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

// A disk that fills up in the middle of a buffer of rows, played by a file
// size limit in a child process: the file keeps only whole rows, and the row
// written once there is room again starts a line of its own. The same for
// the least buffer and a larger one.
TEST(CsvWriter, RowCutByAFullDiskIsTakenBack) {
  qb::test::TempDir dir;
  constexpr rlim_t kRoom = 100;
  for (const int64_t size : {int64_t{CsvWriter::kBufferSize}, int64_t{1} << 16}) {
    SCOPED_TRACE(size);
    const std::string path = dir.path + "/queries" + std::to_string(size) + ".csv";
    std::string rows;
    for (int i = 0; rows.size() < static_cast<size_t>(size); ++i) rows += std::to_string(i) + ",select ?\n";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{};
      ::getrlimit(RLIMIT_FSIZE, &lim);
      const rlimit small{kRoom, lim.rlim_max};
      auto opened = OpenCsvFile(path, size);
      if (!opened.ok() || ::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
      // The log lines go to a pipe: a file would be held to the size limit too.
      int lines[2];
      if (::pipe(lines) != 0 || ::dup2(lines[1], STDERR_FILENO) < 0) ::_exit(2);
      ::close(lines[1]);
      log::SetLevel(log::kInfo);
      bool failed = false;
      int buffered = 0;  // the rows of the buffer whose write failed
      for (int i = 0; !failed; ++i) {
        failed = !(*opened)->Write({std::to_string(i), "select ?"}).ok();
        buffered = i + 1;
      }
      ::setrlimit(RLIMIT_FSIZE, &lim);
      const bool after = (*opened)->Write({"after", "room again"}).ok() && (*opened)->Close().ok();
      ::close(STDERR_FILENO);
      std::string told(1 << 16, '\0');
      const ssize_t n = ::read(lines[0], told.data(), told.size());  // a few short lines: one read
      told.resize(n > 0 ? static_cast<size_t>(n) : 0);
      // The whole rows that fit stayed: the rest of the buffer was lost.
      const std::string kept = rows.substr(0, rows.rfind('\n', kRoom - 1) + 1);
      const auto lost = buffered - std::count(kept.begin(), kept.end(), '\n');
      if (told.find(runtime::Format("query log %s: write failed: File too large; %d rows lost\n", path, lost)) ==
              std::string::npos ||
          told.find(runtime::Format("query log %s: writing again\n", path)) == std::string::npos) {
        std::fputs(told.c_str(), stdout);
        std::fflush(stdout);
        ::_exit(4);
      }
      ::_exit(after ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string whole = rows.substr(0, rows.rfind('\n', kRoom - 1) + 1);
    EXPECT_EQ(qb::config::testing::ReadAll(path), whole + "after,room again\n");
  }
}

// StrictRows reads `csv` as RFC 4180 rows, each ended by a line feed, or
// gives nothing when any row is cut or malformed: an open quote, text after a
// closing quote, a quote in an unquoted field, a last row without its end.
std::optional<std::vector<std::vector<std::string>>> StrictRows(std::string_view csv) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  size_t i = 0;
  while (i < csv.size()) {
    if (csv[i] == '"') {
      for (++i;; ++i) {
        if (i == csv.size()) return std::nullopt;
        if (csv[i] != '"') {
          field += csv[i];
        } else if (i + 1 < csv.size() && csv[i + 1] == '"') {
          field += csv[++i];
        } else {
          break;
        }
      }
      if (++i < csv.size() && csv[i] != ',' && csv[i] != '\n') return std::nullopt;
    } else {
      for (; i < csv.size() && csv[i] != ',' && csv[i] != '\n'; ++i) {
        if (csv[i] == '"') return std::nullopt;
        field += csv[i];
      }
    }
    if (i == csv.size()) return std::nullopt;
    row.push_back(std::exchange(field, {}));
    if (csv[i++] == '\n') rows.push_back(std::exchange(row, {}));
  }
  return rows;
}

// A disk that fills up inside a row whose query text spans lines: wherever
// the cut falls, in quotes or out, the row goes whole, so the file still
// reads as whole rows, the rows written once there is room again included,
// and the warning counts every row that is not in the file.
TEST(CsvWriter, RowCutInsideQuotedLineFeedsIsTakenBackWhole) {
  using Row = std::vector<std::string>;
  struct Written {
    Row fields;
    std::string_view csv;  // as the writer puts it
  };
  const Written before[] = {
      {{"0", "select 1"}, "0,select 1\n"},
      {{"1", "select 'x, y'"}, "1,\"select 'x, y'\"\n"},
      {{"2", "select 'a,b'\n  from \"t\"\n where x = ?"}, "2,\"select 'a,b'\n  from \"\"t\"\"\n where x = ?\"\n"},
      {{"3", "select 3"}, "3,select 3\n"},
  };
  const Written after[] = {
      {{"4", "insert \"q\"\nvalues (?)"}, "4,\"insert \"\"q\"\"\nvalues (?)\"\n"},
      {{"5", "select 5"}, "5,select 5\n"},
  };
  const std::string_view spanning = before[2].csv;
  const size_t start = before[0].csv.size() + before[1].csv.size();
  const struct Case {
    std::string_view name;
    size_t cut;  // the room left, from the start of the row with line feeds
  } cases[] = {
      {"at the row's start", 0},
      {"in its first field", 1},
      {"just after the opening quote", 3},
      {"after a comma in the quotes", spanning.find(",b") + 1},
      {"just after the first line feed", spanning.find('\n') + 1},
      {"between a doubled quote's halves", spanning.find("\"\"t") + 1},
      {"just after the second line feed", spanning.rfind('\n', spanning.size() - 2) + 1},
      {"before the closing quote", spanning.size() - 2},
      {"before the row's line feed", spanning.size() - 1},
      {"in the next row", spanning.size() + 2},
  };
  qb::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path + "/queries" + std::to_string(&c - cases) + ".csv";
    const auto room = static_cast<rlim_t>(start + c.cut);
    // The log lines go to the child's standard error, a pipe: a file would be
    // held to the size limit too.
    const qb::test::ChildRun run = qb::test::RunInChild([&] {
      log::SetLevel(log::kInfo);
      auto opened = OpenCsvFile(path);
      if (!opened.ok()) return 2;
      for (const Written& r : before) (void)(*opened)->Write(r.fields);
      qb::test::FileSizeLimit limit(room);
      if (!limit.Held()) return 2;
      const bool cut = !(*opened)->Flush().ok();
      limit.Lift();
      bool again = true;
      for (const Written& r : after) again = (*opened)->Write(r.fields).ok() && again;
      return cut && again && (*opened)->Close().ok() ? 0 : 3;
    });
    const std::string& lines = run.stderrText;
    ASSERT_EQ(run.status, 0) << lines;

    std::vector<Row> want;
    size_t end = 0;
    for (const Written& r : before) {
      end += r.csv.size();
      if (end <= room) want.push_back(r.fields);
    }
    const size_t lost = std::size(before) - want.size();
    for (const Written& r : after) want.push_back(r.fields);
    const std::string file = qb::config::testing::ReadAll(path);
    const auto rows = StrictRows(file);
    EXPECT_EQ(rows, std::optional(want)) << file;
    EXPECT_NE(lines.find(runtime::Format("query log %s: write failed: File too large; %d %s lost\n", path, lost,
                                         lost == 1 ? "row" : "rows")),
              std::string::npos)
        << lines;
  }
}

// Tagged lines as "[LEVEL] message", without time stamp and process id.
std::vector<std::string> Tagged(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view line : runtime::SplitAll(text, "\n")) {
    const size_t tag = line.find(" [");
    const size_t pid = line.find("] pid[");
    const size_t body = line.find("] ", pid + 1);
    if (tag == std::string_view::npos || pid == std::string_view::npos || body == std::string_view::npos) continue;
    out.push_back(std::string(line.substr(tag + 1, pid - tag)) + std::string(line.substr(body + 1)));
  }
  return out;
}

// A query log whose writes keep failing says so at once, then at most once
// a minute with the rows lost since, and once more when writing works again.
// The disk is /dev/full until the sink's descriptor is made a regular file.
TEST(CsvWriter, FailedWritesAreToldAtMostOnceAMinute) {
  qb::test::TempDir dir;
  runtime::FakeClock clock;
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  CsvWriter w(FileSink(fd), CsvWriter::kBufferSize, "query log /dev/full", clock);
  qb::test::LogLines logs(log::kInfo);
  const auto flushRows = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(w.Write({std::to_string(i), "select ?"}).ok());
    return w.Flush().ok();
  };
  EXPECT_FALSE(flushRows(3));
  clock.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(flushRows(2));
  clock.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(flushRows(1));
  EXPECT_FALSE(flushRows(4));
  const std::string path = dir.path + "/queries.csv";
  const int regular = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  ASSERT_GE(regular, 0);
  ASSERT_EQ(::dup2(regular, fd), fd);
  ::close(regular);
  EXPECT_TRUE(flushRows(1));
  EXPECT_TRUE(flushRows(1));
  EXPECT_EQ(Tagged(logs.Take()), (std::vector<std::string>{
                                     "[WARN] query log /dev/full: write failed: No space left on device; 3 rows lost",
                                     "[WARN] query log /dev/full: write failed: No space left on device; 3 rows lost "
                                     "since the last warning",
                                     "[INFO] query log /dev/full: writing again; 4 rows lost since the last warning",
                                 }));
  EXPECT_EQ(qb::config::testing::ReadAll(path), "0,select ?\n0,select ?\n");
}

// A sink whose writes wait at a gate until the test opens it, as a reader
// that stops or a disk that hangs holds a write up; it keeps what it got.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  int pass = 0;     // writes let through while the gate is shut
  int entered = 0;  // writes begun
  std::string got;

  // AwaitEntered waits (in real time, bounded) until n writes have begun.
  bool AwaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, 10s, [&] { return entered >= n; });
  }
  // AwaitWritten waits (in real time, bounded) until `bytes` were written.
  bool AwaitWritten(size_t bytes) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, 10s, [&] { return got.size() >= bytes; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    changed.notify_all();
  }
};

struct GateSink final : CsvSink {
  explicit GateSink(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  runtime::Status Write(std::string_view b, std::span<const size_t>) override {
    std::unique_lock<std::mutex> lock(gate->mu);
    const int mine = ++gate->entered;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open || mine <= gate->pass; });
    gate->got.append(b);
    gate->changed.notify_all();
    return {};
  }
  runtime::Status Close() override { return {}; }
  std::shared_ptr<Gate> gate;
};

// With a writer task of its own, a sink that stalls never holds the caller
// up: buffers queue while there is room, and each one that finds no room is
// lost whole, told at once, then at most once a minute, and once rows
// handed over after the last loss are written. The rows that are written
// keep their order.
TEST(CsvWriter, OwnTaskLosesRowsInsteadOfWaitingForAStalledSink) {
  runtime::FakeClock clock;
  auto gate = std::make_shared<Gate>();
  CsvWriter w(std::make_unique<GateSink>(gate), CsvWriter::kBufferSize, "query log gate", clock, Delivery::kOwnTask);
  qb::test::LogLines logs(log::kInfo);
  std::string want;
  int next = 0;
  // One row a buffer: the flush hands it over or loses it.
  const auto flushRow = [&] {
    const std::string id = std::to_string(next++);
    EXPECT_TRUE(w.Write({id, "select ?"}).ok());
    const bool handed = w.Flush().ok();
    if (handed) want += id + ",select ?\n";
    return handed;
  };
  ASSERT_TRUE(flushRow());
  ASSERT_TRUE(gate->AwaitEntered(1)) << "the writer task took no buffer";
  const size_t room = std::max(CsvWriter::kLeastQueued, CsvWriter::kQueuedBytes / CsvWriter::kBufferSize);
  for (size_t i = 0; i < room; ++i) ASSERT_TRUE(flushRow()) << i;
  EXPECT_FALSE(flushRow());
  EXPECT_FALSE(flushRow());
  clock.Advance(30s);
  EXPECT_FALSE(flushRow());
  clock.Advance(30s);
  EXPECT_FALSE(flushRow());
  EXPECT_FALSE(flushRow());
  gate->Open();
  // What was queued before the last loss is written, but only a row handed
  // over after it tells that writing works again.
  ASSERT_TRUE(gate->AwaitWritten(want.size()));
  ASSERT_TRUE(flushRow());
  ASSERT_TRUE(w.Close().ok());
  EXPECT_EQ(gate->got, want);
  EXPECT_EQ(Tagged(logs.Take()),
            (std::vector<std::string>{
                "[WARN] query log gate: write failed: still writing earlier rows; 1 row lost",
                "[WARN] query log gate: write failed: still writing earlier rows; 3 rows lost since the last warning",
                "[INFO] query log gate: writing again; 1 row lost since the last warning",
            }));
}

// Close waits for a stalled writer task no longer than it is told (1 s by
// default, on the writer's clock), and tells every row it leaves unwritten:
// those of the run the task is stuck on and the rest of its buffer (the
// buffer's first run went out), those queued behind it and the writer's own.
TEST(CsvWriter, CloseGivesAStalledWriterTaskUpAndCountsItsRows) {
  runtime::FakeClock clock;
  auto gate = std::make_shared<Gate>();
  gate->pass = 1;
  qb::test::LogLines logs(log::kInfo);
  std::string written;
  {
    CsvWriter w(std::make_unique<GateSink>(gate), 1 << 16, "query log gate", clock, Delivery::kOwnTask);
    // Rows of 100 bytes: 40 of them to a run, 60 in the first buffer.
    const auto row = [](int i) { return std::vector<std::string>{std::to_string(1000 + i), std::string(94, 'x')}; };
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(w.Write(row(i)).ok());
      if (i < 40) written += std::to_string(1000 + i) + "," + std::string(94, 'x') + "\n";
    }
    ASSERT_TRUE(w.Flush().ok());
    ASSERT_TRUE(gate->AwaitEntered(2)) << "the writer task is not at the buffer's second run";
    for (int i = 60; i < 63; ++i) ASSERT_TRUE(w.Write(row(i)).ok());
    ASSERT_TRUE(w.Flush().ok());
    ASSERT_TRUE(w.Write(row(63)).ok());
    std::thread timer([&] {
      if (clock.AwaitSleepers(1)) clock.Advance(CsvWriter::kCloseWait);
    });
    runtime::Status st = w.Close();
    timer.join();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), runtime::ErrorCode::kTimedOut);
    EXPECT_FALSE(w.Write(row(64)).ok());
  }
  EXPECT_EQ(Tagged(logs.Take()), (std::vector<std::string>{
                                     "[WARN] query log gate: write failed: still writing at the close; 24 rows lost",
                                 }));
  {
    std::lock_guard<std::mutex> g(gate->mu);
    EXPECT_EQ(gate->got, written);
  }
  // The task, let go, finishes on its own and tells nothing more.
  gate->Open();
}

// A writer over a stream sink writes whole rows in runs that a pipe takes
// whole between others' writes (at most PIPE_BUF bytes, a longer row alone),
// seen here as the packets of a sequenced-packet socket, and the sink waits
// for room on a descriptor that is non-blocking.
TEST(CsvWriter, StreamRowsGoInRunsOfAtMostPipeBufAndWaitForRoom) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  const int sndbuf = 4 * PIPE_BUF;
  ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  ASSERT_EQ(::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK), 0);
  const timeval patience{10, 0};  // a writer that gave up must not hold the reading up
  ASSERT_EQ(::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  std::string rows;
  std::vector<std::vector<std::string>> fields;
  for (int i = 0; rows.size() < 16 * PIPE_BUF; ++i) {
    fields.push_back({std::to_string(i), i == 7 ? std::string(PIPE_BUF + 10, 'x')
                                                : "select " + std::string(static_cast<size_t>(i % 97), 'y')});
    rows += fields.back()[0] + "," + fields.back()[1] + "\n";
  }
  CsvWriter w(FileSink(sv[0], FdKind::kStream), 1 << 20);
  runtime::Status st;
  // More than the socket holds: the writer meets a full buffer and waits.
  std::thread writer([&] {
    for (const auto& f : fields) ASSERT_TRUE(w.Write(f).ok());
    st = w.Flush();
  });
  std::string got;
  std::vector<std::string> packets;
  while (got.size() < rows.size()) {
    std::string p(2 * PIPE_BUF + 64, '\0');
    const ssize_t n = ::recv(sv[1], p.data(), p.size(), 0);
    if (n <= 0) break;
    p.resize(static_cast<size_t>(n));
    got += p;
    packets.push_back(std::move(p));
  }
  writer.join();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(got, rows);
  for (const std::string& p : packets) {
    SCOPED_TRACE(p.substr(0, 20));
    EXPECT_EQ(p.back(), '\n');
    const bool oneRow = std::count(p.begin(), p.end(), '\n') == 1;
    EXPECT_TRUE(p.size() <= PIPE_BUF || oneRow) << p.size();
  }
  ::close(sv[1]);
}

// A name that leads to a descriptor the process was started with is that
// descriptor, however it is spelt or linked to: the rows go to a duplicate
// of it, through the same open file (its offset included, which others
// write at too), and the descriptor itself stays open. A descriptor opened
// since, or none, is refused, and nothing is written to it.
TEST(QueryLog, DescriptorNamesWriteToADuplicate) {
  qb::test::TempDir dir;
  const std::string path = dir.path + "/shared.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // As a process started with `fd` open notes it: handed across exec, it
  // would not be close-on-exec.
  ASSERT_EQ(::fcntl(fd, F_SETFD, 0), 0);
  runtime::NoteStartingDescriptors();
  const std::string n = std::to_string(fd);
  const std::string link = dir.path + "/rows";
  ASSERT_EQ(::symlink(("/dev/fd/" + n).c_str(), link.c_str()), 0);
  std::string want;
  for (const std::string& name :
       {"/dev/fd/" + n, "/proc/self/fd/" + n, "/dev//fd/" + n, "/dev/./fd/" + n, "/dev/fd/../fd/" + n,
        "/proc/thread-self/fd/" + n, "/proc/" + std::to_string(::getpid()) + "/fd/" + n, link}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::write(fd, "before\n", 7), 7);
    auto opened = OpenCsvFile(name);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_TRUE((*opened)->Write({"1", "select ?"}).ok());
    ASSERT_TRUE((*opened)->Close().ok());
    ASSERT_EQ(::write(fd, "after\n", 6), 6);
    want += "before\n1,select ?\nafter\n";
    EXPECT_EQ(qb::config::testing::ReadAll(path), want);
  }
  const int later = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(later, 0);
  const std::string l = std::to_string(later);
  for (const std::string& name :
       {"/dev/fd/" + l, "/proc/self/fd/" + l, std::string("/dev/fd/987"), std::string("/proc/self/fd/987")}) {
    SCOPED_TRACE(name);
    auto opened = OpenCsvFile(name);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), runtime::ErrorCode::kRefusedFile);
    EXPECT_EQ(opened.error().message(), "open " + name + ": is not a descriptor the agent was started with");
  }
  EXPECT_EQ(::close(later), 0);
  EXPECT_EQ(::close(fd), 0) << "the named descriptor was closed";
  EXPECT_EQ(qb::config::testing::ReadAll(path), want);
  // Standard output as the test runs it, whatever it is.
  auto out = OpenCsvFile("/dev/stdout");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE((*out)->Close().ok());
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
}

// In a directory that others can write, another user's link planted at the
// query log's path, to a file or dangling, is refused and its target left as
// it was; a directory is no query log anywhere.
TEST(QueryLog, PlantedLinksAndDirectoriesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the other user's link is made by lchown to uid 65534";
  qb::test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 01777), 0);
  const std::string target = dir.path + "/target";
  const std::string link = dir.path + "/queries.csv";
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling);
    ::unlink(target.c_str());
    ::unlink(link.c_str());
    if (!dangling) std::fclose(std::fopen(target.c_str(), "w"));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    auto opened = OpenCsvFile(link);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), runtime::ErrorCode::kRefusedFile);
    EXPECT_EQ(opened.error().message(), "open " + link + ": is a symbolic link in a directory others can write");
    struct stat st {};
    if (dangling) {
      EXPECT_NE(::lstat(target.c_str(), &st), 0) << "the dangling link's target was made";
    } else {
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 0);
    }
  }
  auto directory = OpenCsvFile(dir.path);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().code(), runtime::ErrorCode::kRefusedFile);
  EXPECT_EQ(directory.error().message(), "open " + dir.path + ": not a regular file, FIFO or character device");
}

// The query log may be a FIFO or a character device, as /dev/stdout and
// /dev/null are: the rows reach the FIFO's reader.
TEST(QueryLog, StreamsTakeTheRows) {
  qb::test::TempDir dir;
  const std::string fifo = dir.path + "/queries.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto opened = OpenCsvFile(fifo);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE((*opened)->Write({"1", "select ?"}).ok());
  EXPECT_TRUE((*opened)->Close().ok());
  char buf[64];
  const ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "1,select ?\n");

  auto null = OpenCsvFile("/dev/null");
  ASSERT_TRUE(null.ok()) << null.error().message();
  EXPECT_TRUE((*null)->Write({"1", "select ?"}).ok());
  EXPECT_TRUE((*null)->Close().ok());
}

}  // namespace
}  // namespace qb::dbagent
