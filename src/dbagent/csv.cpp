#include "dbagent/csv.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "runtime/files.h"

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

class FdSink final : public CsvSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  runtime::Status Write(std::string_view rows, std::span<const size_t> rowEnds) override {
    runtime::Written w = runtime::AppendRecords(fd_, rows, rowEnds);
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
  size_t kept_ = 0;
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

// Only the least size is set aside at once: a larger one is a bound that the
// buffer grows to between flushes, not memory the writer takes up front.
CsvWriter::CsvWriter(std::unique_ptr<CsvSink> sink, int64_t bufferSize, std::string name, runtime::Clock& clock)
    : sink_(std::move(sink)),
      bufferSize_(bufferSize > static_cast<int64_t>(kBufferSize) ? static_cast<size_t>(bufferSize) : kBufferSize),
      name_(std::move(name)),
      clock_(clock) {
  buf_.reserve(kBufferSize);
}

CsvWriter::~CsvWriter() = default;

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
  runtime::Status st = sink_->Write(buf_, rowEnds_);
  if (st.ok()) {
    writeWorked();
  } else {
    const size_t kept = sink_->Kept();
    writeFailed(st.error(), static_cast<uint64_t>(std::count_if(rowEnds_.begin(), rowEnds_.end(),
                                                                [kept](size_t end) { return end > kept; })));
  }
  buf_.clear();
  rowEnds_.clear();
  return st;
}

// The first failure is told at once; while writes keep failing, the rows
// lost are counted and told at most once a minute, and the last of them when
// writing works again.
void CsvWriter::writeFailed(const runtime::Error& err, uint64_t rowsLost) {
  lost_ += rowsLost;
  const runtime::MonoTime now = clock_.Mono();
  if (!warned_ || now - lastWarn_ >= kWarnEvery) {
    log::Warnf("%s: write failed: %s; %s lost%s", name_, err.message(), Rows(lost_),
               failing_ ? " since the last warning" : "");
    lost_ = 0;
    warned_ = true;
    lastWarn_ = now;
  }
  failing_ = true;
}

void CsvWriter::writeWorked() {
  if (!failing_) return;
  failing_ = false;
  if (lost_ == 0) {
    log::Printf("%s: writing again", name_);
  } else {
    log::Printf("%s: writing again; %s lost since the last warning", name_, Rows(lost_));
  }
  lost_ = 0;
}

runtime::Status CsvWriter::Flush() {
  if (closed_) return {};
  return writeOut();
}

runtime::Status CsvWriter::Close() {
  if (closed_) return {};
  runtime::Status st = writeOut();
  closed_ = true;
  runtime::Status cl = sink_->Close();
  return st.ok() ? cl : st;
}

std::unique_ptr<CsvSink> FileSink(int fd) { return std::make_unique<FdSink>(fd); }

runtime::Result<std::unique_ptr<CsvWriter>> OpenCsvFile(const std::string& path, int64_t bufferSize,
                                                        runtime::Clock& clock) {
  runtime::Result<int> fd = runtime::OpenFile(path, {.kinds = runtime::FileKinds::kRegularOrStream, .mode = 0640});
  if (!fd.ok()) return fd.error();
  return std::make_unique<CsvWriter>(FileSink(*fd), bufferSize, "query log " + path, clock);
}

}  // namespace qb::dbagent
