#pragma once
// The CSV row writer of the query log: rows are buffered (4096 bytes, or
// more when asked) and reach the sink when the buffer fills, on Flush, or on
// Close. The writer's lock is shared by the samples loop (rows) and the flush
// task.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace qb::dbagent {

// CsvSink is where a writer's bytes go.
class CsvSink {
 public:
  virtual ~CsvSink() = default;
  virtual runtime::Status Write(std::string_view bytes) = 0;
  virtual runtime::Status Close() = 0;
};

class CsvWriter {
 public:
  // kBufferSize is the least a writer buffers, whatever size it is given.
  static constexpr size_t kBufferSize = 4096;

  // The rows are written out once `bufferSize` bytes of them are buffered;
  // a size below kBufferSize (0 and below included) buffers kBufferSize.
  explicit CsvWriter(std::unique_ptr<CsvSink> sink, int64_t bufferSize = kBufferSize);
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

  std::mutex mu_;
  std::unique_ptr<CsvSink> sink_;
  size_t bufferSize_;
  std::string buf_;
  bool closed_ = false;
};

// OpenCsvFile opens `path` for appending (made with mode 0640) and gives a
// writer over it that buffers `bufferSize` bytes, as the writer does.
runtime::Result<std::unique_ptr<CsvWriter>> OpenCsvFile(const std::string& path,
                                                        int64_t bufferSize = CsvWriter::kBufferSize);

// FieldNeedsQuotes tells whether a CSV field is written in quotes.
bool FieldNeedsQuotes(std::string_view field);

}  // namespace qb::dbagent
