#pragma once
// The CSV row writer of the query log: rows are buffered (4096 bytes, or
// more when asked) and go out when the buffer fills, on Flush, or on Close.
// The writer's lock is shared by the samples loop (rows) and the flush task.
// A writer either writes to its sink on the caller's task, or hands whole
// buffers to a writer task of its own without ever waiting, so that a reader
// that stops or a disk that hangs costs rows, never the caller's time. Either
// way a buffer goes to the sink in runs of whole rows of at most PIPE_BUF
// bytes (a longer row alone), so that the rows a sink leaves unwritten are
// known, and a pipe takes each run whole between others' writes. Rows
// lost are reported: a WARN at the first failure, at most one a minute while
// rows keep being lost, an INFO when writing works again, and a last WARN at
// Close for rows lost and not yet told, each with the count of rows lost.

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

// Delivery says which task writes a writer's buffers to its sink.
enum class Delivery : uint8_t {
  kCaller,   // the one that fills or flushes the buffer, waiting for the sink
  kOwnTask,  // a writer task of the writer's own, behind a bounded queue
};

class CsvWriter {
 public:
  // kBufferSize is the least a writer buffers, whatever size it is given.
  static constexpr size_t kBufferSize = 4096;
  // kWarnEvery is the least time between two warnings of failed writes.
  static constexpr runtime::Duration kWarnEvery = std::chrono::minutes(1);
  // kQueuedBytes is about how much a writer task may have waiting (never
  // fewer than kLeastQueued buffers); a buffer that finds no room is lost.
  static constexpr size_t kQueuedBytes = size_t{1} << 20;
  static constexpr size_t kLeastQueued = 4;
  // kCloseWait is how long Close waits for a writer task by default.
  static constexpr runtime::Duration kCloseWait = std::chrono::seconds(1);

  // The rows go out once `bufferSize` bytes of them are buffered; a size
  // below kBufferSize (0 and below included) buffers kBufferSize. `name` is
  // the file as the log lines call it; the clock spaces warnings and times
  // Close.
  explicit CsvWriter(std::unique_ptr<CsvSink> sink, int64_t bufferSize = kBufferSize, std::string name = "query log",
                     runtime::Clock& clock = runtime::SystemClock(), Delivery delivery = Delivery::kCaller);
  // A writer task still writing is left to finish on its own.
  ~CsvWriter();
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  // Write buffers one row: fields joined by ",", ended by LF. A field is
  // quoted when it holds a comma, a quote, CR or LF, begins with white
  // space, or is exactly "\."; quotes inside are doubled. The error is the
  // sink's when the buffer had to be written out, or, with a writer task,
  // that its queue was full (the buffer's rows are then lost).
  runtime::Status Write(const std::vector<std::string>& fields);
  // Flush writes the buffer out, or hands it to the writer task.
  runtime::Status Flush();
  // Close flushes, then closes the sink; later writes fail. With a writer
  // task it waits at most `wait` for the task to write what it was handed:
  // rows still unwritten then are told as lost and the task, which may be
  // stuck in the sink, is left to finish (or not) on its own.
  runtime::Status Close(runtime::Duration wait = kCloseWait);

  // Mutex is the lock every caller holds around Write, Flush and Close.
  std::mutex& Mutex() { return mu_; }
  // BufferSize is the number of bytes buffered before the rows go out.
  size_t BufferSize() const { return bufferSize_; }

 private:
  struct Out;

  runtime::Status writeOut();

  std::mutex mu_;
  size_t bufferSize_;
  std::string buf_;
  std::vector<size_t> rowEnds_;  // where each buffered row ends in buf_
  bool closed_ = false;
  std::shared_ptr<Out> out_;  // the sink and the reports, shared with the writer task
};

// FdKind says how a sink writes to its descriptor.
enum class FdKind : uint8_t {
  // A regular file that the writer alone appends to: a row cut by a full
  // disk is taken back whole, quoted line feeds and all, so that it does not
  // run into the first row written once there is room again.
  kFile,
  // Anything else (a FIFO, a pipe, a terminal, a socket), or a file that
  // others write to as well: nothing is ever cut back, each write goes out
  // whole (the writer's runs), and a descriptor without room is waited for.
  kStream,
};

// FileSink is a sink over the open descriptor `fd`, which it owns and closes.
std::unique_ptr<CsvSink> FileSink(int fd, FdKind kind = FdKind::kFile);

// OpenCsvFile gives a writer named "query log <path>" that buffers
// `bufferSize` bytes, as the writer does, over the file at `path`, opened
// for appending (made with mode 0640). The name may be a regular file, a
// FIFO or a character device (/dev/null), and it is opened by
// runtime::OpenFile's rule: where others can write the directory that holds
// a name on the way, through a symbolic link there only when root or the
// agent's user owns it, and an existing file only when root or the agent's
// user owns it and it has no other name; a name that ends in a slash is no
// file. A refusal has the code kRefusedFile. A name that leads to one of the
// descriptors the process was started with (/dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N, however spelt or linked to) is that
// descriptor: the writer writes to a duplicate of it, whatever it is, as a
// stream, since others write to it too. Any other descriptor of the
// process's is refused (runtime::OpenFileOrDescriptor).
runtime::Result<std::unique_ptr<CsvWriter>> OpenCsvFile(const std::string& path,
                                                        int64_t bufferSize = CsvWriter::kBufferSize,
                                                        runtime::Clock& clock = runtime::SystemClock(),
                                                        Delivery delivery = Delivery::kCaller);

// FieldNeedsQuotes tells whether a CSV field is written in quotes.
bool FieldNeedsQuotes(std::string_view field);

}  // namespace qb::dbagent
