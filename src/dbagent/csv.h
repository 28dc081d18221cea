#pragma once
// The CSV row writer of the query log: rows are buffered (4096 bytes, or
// more when asked) and reach the sink when the buffer fills, on Flush, or on
// Close. The writer's lock is shared by the samples loop (rows) and the flush
// task. Rows lost to failed writes are reported: a WARN at the first failure,
// at most one a minute while writes keep failing, and an INFO when writing
// works again, each with the count of rows lost.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace qb::dbagent {

// CsvSink is where a writer's bytes go, whole rows at a time.
class CsvSink {
 public:
  virtual ~CsvSink() = default;
  // Write gets whole rows, the i-th ending at offset rowEnds[i] of `rows`.
  virtual runtime::Status Write(std::string_view rows, std::span<const size_t> rowEnds) = 0;
  virtual runtime::Status Close() = 0;
  // Kept is how many leading bytes of the last failed Write stayed written,
  // whole rows only.
  virtual size_t Kept() const { return 0; }
};

class CsvWriter {
 public:
  // kBufferSize is the least a writer buffers, whatever size it is given.
  static constexpr size_t kBufferSize = 4096;
  // kWarnEvery is the least time between two warnings of failed writes.
  static constexpr runtime::Duration kWarnEvery = std::chrono::minutes(1);

  // The rows are written out once `bufferSize` bytes of them are buffered;
  // a size below kBufferSize (0 and below included) buffers kBufferSize.
  // `name` is the file as the log lines call it; the clock spaces warnings.
  explicit CsvWriter(std::unique_ptr<CsvSink> sink, int64_t bufferSize = kBufferSize, std::string name = "query log",
                     runtime::Clock& clock = runtime::SystemClock());
  ~CsvWriter();
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  // Write buffers one row: fields joined by ",", ended by LF. A field is
  // quoted when it holds a comma, a quote, CR or LF, begins with white
  // space, or is exactly "\."; quotes inside are doubled. The error is the
  // sink's when the buffer had to be written out.
  runtime::Status Write(const std::vector<std::string>& fields);
  runtime::Status Flush();
  // Close flushes, then closes the sink; later writes fail.
  runtime::Status Close();

  // Mutex is the lock every caller holds around Write, Flush and Close.
  std::mutex& Mutex() { return mu_; }
  // BufferSize is the number of bytes buffered before the rows go out.
  size_t BufferSize() const { return bufferSize_; }

 private:
  runtime::Status writeOut();
  void writeFailed(const runtime::Error& err, uint64_t rowsLost);
  void writeWorked();

  std::mutex mu_;
  std::unique_ptr<CsvSink> sink_;
  size_t bufferSize_;
  std::string buf_;
  std::vector<size_t> rowEnds_;  // where each buffered row ends in buf_
  bool closed_ = false;

  std::string name_;
  runtime::Clock& clock_;
  bool failing_ = false;  // the last write failed
  uint64_t lost_ = 0;     // rows lost and not yet reported
  bool warned_ = false;   // lastWarn_ holds the time of a warning
  runtime::MonoTime lastWarn_{};
};

// FileSink is a sink over the open file `fd`, which it owns and closes. A
// row cut by a full disk is taken back whole, quoted line feeds and all, so
// that it does not run into the first row written once there is room again.
std::unique_ptr<CsvSink> FileSink(int fd);

// OpenCsvFile opens `path` for appending (made with mode 0640) and gives a
// writer over it, named "query log <path>", that buffers `bufferSize` bytes,
// as the writer does. The name may be a regular file, a FIFO or a character
// device (/dev/stdout, /dev/null), and it is opened by runtime::OpenFile's
// rule: where others can write the directory that holds a name on the way,
// never through a symbolic link there, and an existing file only when root
// or the agent's user owns it and it has no other name; a name that ends in
// a slash is no file. A refusal has the code kRefusedFile.
runtime::Result<std::unique_ptr<CsvWriter>> OpenCsvFile(const std::string& path,
                                                        int64_t bufferSize = CsvWriter::kBufferSize,
                                                        runtime::Clock& clock = runtime::SystemClock());

// FieldNeedsQuotes tells whether a CSV field is written in quotes.
bool FieldNeedsQuotes(std::string_view field);

}  // namespace qb::dbagent
