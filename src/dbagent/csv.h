#pragma once
// The CSV row writer of the query log: rows are buffered (4096 bytes) and
// reach the sink when the buffer fills, on Flush, or on Close. The writer's
// lock is shared by the samples loop (rows) and the flush task.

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
  static constexpr size_t kBufferSize = 4096;

  explicit CsvWriter(std::unique_ptr<CsvSink> sink);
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

 private:
  runtime::Status writeOut();

  std::mutex mu_;
  std::unique_ptr<CsvSink> sink_;
  std::string buf_;
  bool closed_ = false;
};

// OpenCsvFile opens `path` for appending (made with mode 0640) and gives a
// writer over it.
runtime::Result<std::unique_ptr<CsvWriter>> OpenCsvFile(const std::string& path);

// FieldNeedsQuotes tells whether a CSV field is written in quotes.
bool FieldNeedsQuotes(std::string_view field);

}  // namespace qb::dbagent
