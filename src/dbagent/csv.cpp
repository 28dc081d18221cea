#include "dbagent/csv.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "log/log.h"
#include "runtime/chan.h"
#include "runtime/files.h"
#include "runtime/go.h"
#include "runtime/signal.h"
#include "runtime/text.h"

namespace qb::dbagent {

namespace {

// Whether the UTF-8 character at the start of `s` is white space, as Unicode
// defines it (readers trim such a leading character unless it is quoted).
bool BeginsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return true;
    case 0xC2:
      return b(1) == 0x85 || b(1) == 0xA0;
    case 0xE1:
      return b(1) == 0x9A && b(2) == 0x80;  // U+1680
    case 0xE2:
      if (b(1) == 0x80)
        return b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF;  // U+2000..200A, 2028, 2029, 202F
      return b(1) == 0x81 && b(2) == 0x9F;                                    // U+205F
    case 0xE3:
      return b(1) == 0x80 && b(2) == 0x80;  // U+3000
    default:
      return false;
  }
}

// RunEnd gives the index past the last row of the run that starts with row
// `from`, at offset `start`: the rows that fit in PIPE_BUF bytes, or the
// first row alone when it is longer.
size_t RunEnd(std::span<const size_t> ends, size_t from, size_t start) {
  const auto past = std::upper_bound(ends.begin() + static_cast<std::ptrdiff_t>(from), ends.end(), start + PIPE_BUF);
  return std::max(from + 1, static_cast<size_t>(past - ends.begin()));
}

class FdSink final : public CsvSink {
 public:
  FdSink(int fd, FdKind kind) : fd_(fd), kind_(kind) {}
  ~FdSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  runtime::Status Write(std::string_view rows, std::span<const size_t> rowEnds) override {
    runtime::Written w = kind_ == FdKind::kFile ? runtime::AppendRecords(fd_, rows, rowEnds)
                                                : runtime::WriteAllCounted(fd_, rows, runtime::WhenFull::kWait);
    kept_ = w.count;
    return w.status;
  }
  size_t Kept() const override { return kept_; }
  runtime::Status Close() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return runtime::Error(std::strerror(errno));
    return {};
  }

 private:
  int fd_;
  FdKind kind_;
  size_t kept_ = 0;
};

// Batch is a buffer of whole rows handed to a writer task.
struct Batch {
  std::string rows;
  std::vector<size_t> ends;
  uint64_t losses = 0;  // how many losses had been told of when it was handed over
};

// Rows is "1 row" or "<n> rows".
std::string Rows(uint64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

}  // namespace

bool FieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return BeginsWithSpace(field);
}

// Out is the part of a writer that its writer task shares, and that stays
// as long as the task does: the sink, the queue to the task and the reports
// of rows lost.
struct CsvWriter::Out {
  Out(std::unique_ptr<CsvSink> s, std::string n, runtime::Clock& c)
      : sink(std::move(s)), name(std::move(n)), clock(c) {}

  // Deliver writes rows to the sink and reports how that went, unless the
  // writer has given the task up; when it fails, the `after` rows that were
  // to follow are lost with those it did not write.
  runtime::Status Deliver(std::string_view rows, std::span<const size_t> ends, uint64_t handedAt, uint64_t after) {
    runtime::Status st = sink->Write(rows, ends);
    std::lock_guard<std::mutex> g(mu);
    if (batches) queuedRows -= std::min<uint64_t>(queuedRows, ends.size() + (st.ok() ? 0 : after));
    if (abandoned) return st;
    if (st.ok()) {
      // Rows handed over before the last loss say nothing of those lost since.
      if (handedAt == losses) workedLocked();
    } else {
      const size_t kept = sink->Kept();
      const auto cut = std::count_if(ends.begin(), ends.end(), [kept](size_t end) { return end > kept; });
      failedLocked(st.error(), static_cast<uint64_t>(cut) + after);
    }
    return st;
  }

  // Hand writes a batch a run at a time (RunEnd): a pipe takes each run
  // whole between others' writes, and the rows not yet written are known
  // whenever the sink holds the writer up. It stops at the first failure.
  runtime::Status Hand(std::string_view rows, std::span<const size_t> rowEnds, uint64_t handedAt) {
    std::vector<size_t> ends;
    size_t start = 0;
    for (size_t i = 0; i < rowEnds.size();) {
      const size_t past = RunEnd(rowEnds, i, start);
      ends.clear();
      for (size_t k = i; k < past; ++k) ends.push_back(rowEnds[k] - start);
      const size_t stop = rowEnds[past - 1];
      const std::string_view run = rows.substr(start, stop - start);
      if (runtime::Status st = Deliver(run, ends, handedAt, rowEnds.size() - past); !st.ok()) return st;
      i = past;
      start = stop;
    }
    return {};
  }

  // The first failure is told at once; while rows keep being lost, they are
  // counted and told at most once a minute, and the last of them when
  // writing works again or at the close.
  void failedLocked(const runtime::Error& err, uint64_t rowsLost) {
    lost += rowsLost;
    ++losses;
    lastError = err.message();
    const runtime::MonoTime now = clock.Mono();
    if (!warned || now - lastWarn >= kWarnEvery) tellLostLocked();
    failing = true;
  }

  void tellLostLocked() {
    log::Warnf("%s: write failed: %s; %s lost%s", name, lastError, Rows(lost),
               failing ? " since the last warning" : "");
    lost = 0;
    warned = true;
    lastWarn = clock.Mono();
  }

  void workedLocked() {
    if (!failing) return;
    failing = false;
    if (lost == 0) {
      log::Printf("%s: writing again", name);
    } else {
      log::Printf("%s: writing again; %s lost since the last warning", name, Rows(lost));
    }
    lost = 0;
  }

  // The writer task: every batch in turn, then the sink's close.
  void Run() {
    while (std::optional<Batch> b = batches->Recv()) (void)Hand(b->rows, b->ends, b->losses);
    closeStatus = sink->Close();
    done.Close();
  }

  std::unique_ptr<CsvSink> sink;
  const std::string name;
  runtime::Clock& clock;
  std::unique_ptr<runtime::Chan<Batch>> batches;  // to the writer task, when there is one
  runtime::Signal done;                           // the writer task has closed the sink
  runtime::Status closeStatus;                    // the sink's close, once done

  std::mutex mu;          // guards what follows, shared by the writer and its task
  bool failing = false;   // the last write failed
  uint64_t lost = 0;      // rows lost and not yet reported
  uint64_t losses = 0;    // the failures so far
  std::string lastError;  // of the last failure
  bool warned = false;    // lastWarn holds the time of a warning
  runtime::MonoTime lastWarn{};
  uint64_t queuedRows = 0;  // rows handed to the task and not yet written or lost
  bool abandoned = false;   // Close gave up waiting for the task
};

// Only the least size is set aside at once: a larger one is a bound that the
// buffer grows to between flushes, not memory the writer takes up front.
CsvWriter::CsvWriter(std::unique_ptr<CsvSink> sink, int64_t bufferSize, std::string name, runtime::Clock& clock,
                     Delivery delivery)
    : bufferSize_(bufferSize > static_cast<int64_t>(kBufferSize) ? static_cast<size_t>(bufferSize) : kBufferSize),
      out_(std::make_shared<Out>(std::move(sink), std::move(name), clock)) {
  buf_.reserve(kBufferSize);
  if (delivery == Delivery::kOwnTask) {
    out_->batches = std::make_unique<runtime::Chan<Batch>>(std::max(kLeastQueued, kQueuedBytes / bufferSize_));
    runtime::Go("queryLogWriter", [out = out_] { out->Run(); });
  }
}

CsvWriter::~CsvWriter() {
  if (out_->batches) out_->batches->Close();
}

runtime::Status CsvWriter::Write(const std::vector<std::string>& fields) {
  if (closed_) return runtime::Error("write to a closed CSV writer");
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) buf_ += ',';
    const std::string& f = fields[i];
    if (!FieldNeedsQuotes(f)) {
      buf_ += f;
      continue;
    }
    buf_ += '"';
    for (char c : f) {
      if (c == '"') buf_ += '"';
      buf_ += c;
    }
    buf_ += '"';
  }
  buf_ += '\n';
  rowEnds_.push_back(buf_.size());
  if (buf_.size() >= bufferSize_) return writeOut();
  return {};
}

runtime::Status CsvWriter::writeOut() {
  if (buf_.empty()) return {};
  // The caller writes the buffer itself, or hands it to the writer task.
  if (!out_->batches) {
    runtime::Status st = out_->Hand(buf_, rowEnds_, out_->losses);
    buf_.clear();
    rowEnds_.clear();
    return st;
  }
  std::lock_guard<std::mutex> g(out_->mu);
  Batch b{std::exchange(buf_, {}), std::exchange(rowEnds_, {}), out_->losses};
  buf_.reserve(kBufferSize);
  const uint64_t rows = b.ends.size();
  if (out_->batches->TrySend(std::move(b))) {
    out_->queuedRows += rows;
    return {};
  }
  runtime::Status st = runtime::Error("still writing earlier rows");
  out_->failedLocked(st.error(), rows);
  return st;
}

runtime::Status CsvWriter::Flush() {
  if (closed_) return {};
  return writeOut();
}

runtime::Status CsvWriter::Close(runtime::Duration wait) {
  if (closed_) return {};
  runtime::Status st = writeOut();
  closed_ = true;
  runtime::Status cl;
  if (!out_->batches) {
    cl = out_->sink->Close();
  } else {
    out_->batches->Close();
    if (out_->done.WaitUntil(out_->clock.Mono() + wait, out_->clock)) {
      cl = out_->closeStatus;
    } else {
      std::lock_guard<std::mutex> g(out_->mu);
      out_->abandoned = true;
      cl = runtime::Error::TimedOut("still writing at the close");
      if (out_->queuedRows > 0) {
        out_->lost += std::exchange(out_->queuedRows, 0);
        out_->lastError = cl.error().message();
      }
    }
  }
  std::lock_guard<std::mutex> g(out_->mu);
  if (out_->lost > 0) out_->tellLostLocked();
  return st.ok() ? cl : st;
}

std::unique_ptr<CsvSink> FileSink(int fd, FdKind kind) { return std::make_unique<FdSink>(fd, kind); }

runtime::Result<std::unique_ptr<CsvWriter>> OpenCsvFile(const std::string& path, int64_t bufferSize,
                                                        runtime::Clock& clock, Delivery delivery) {
  runtime::Result<runtime::Opened> opened =
      runtime::OpenFileOrDescriptor(path, {.kinds = runtime::FileKinds::kRegularOrStream, .mode = 0640});
  if (!opened.ok()) return opened.error();
  const int fd = opened->fd;
  // A descriptor the process was started with is written by others too.
  FdKind kind = FdKind::kStream;
  struct stat st {};
  if (!opened->duplicate && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) kind = FdKind::kFile;
  return std::make_unique<CsvWriter>(FileSink(fd, kind), bufferSize, "query log " + path, clock, delivery);
}

}  // namespace qb::dbagent
