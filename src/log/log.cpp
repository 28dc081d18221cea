#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/exit.h"
#include "runtime/fault.h"
#include "runtime/text.h"

namespace qb::log {
namespace {

using qb::runtime::Error;
using qb::runtime::Fault;
using qb::runtime::FormatArgs;
using qb::runtime::Result;
using qb::runtime::SprintArgs;
using qb::runtime::SprintlnArgs;

constexpr const char* kLevelNames[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};

// FdSink writes to a file descriptor the writer does not own (standard error).
class FdSink final : public qb::core::log::Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  Result<size_t> Write(std::string_view bytes) override { return qb::runtime::WriteAll(fd_, bytes); }

 private:
  int fd_;
};

std::mutex level_mu;

// Writers are never freed once installed: a task may still be inside one
// when UseLogfile replaces it. All of them stay reachable from here.
std::atomic<LineWriter*> installed_writer{nullptr};
std::mutex install_mu;
std::vector<std::unique_ptr<LineWriter>>& Installed() {
  static auto* const writers = new std::vector<std::unique_ptr<LineWriter>>;
  return *writers;
}

LineWriter& InitialWriter() {
  static LineWriter* const writer = new LineWriter(std::make_unique<FdSink>(STDERR_FILENO));
  return *writer;
}

// Body gives the tagged line body; the current level, not the line's,
// decides whether the process id is shown.
std::string Body(LogLevel tag, std::string_view message) {
  std::string name = tag.String();
  std::string body;
  body.reserve(name.size() + message.size() + 24);
  body += '[';
  body += name;
  body += "] ";
  if (CurrentLevel() >= kInfo) {
    body += "pid[";
    body += std::to_string(::getpid());
    body += "] ";
  }
  body += message;
  return body;
}

void Emit(LogLevel tag, Location at, std::string_view message) { StandardWriter().Output(at, Body(tag, message)); }

// AlsoOnStartingStderr writes `body` on the standard error the process
// started with unless `w` is the writer there already: the log file is not
// where whoever started the process looks for why it ended, nor can it say
// that it takes no lines. Nothing redirects that standard error, so it is
// still the one it was.
void AlsoOnStartingStderr(const LineWriter& w, Location at, std::string_view body) {
  if (&w != &InitialWriter()) InitialWriter().Output(at, body);
}

// OutputFatalVia writes a line that ends the process through `w` and on the
// starting standard error.
void OutputFatalVia(LineWriter& w, Location at, std::string_view body) {
  w.Output(at, body);
  AlsoOnStartingStderr(w, at, body);
}

// Lines is "1 log line" or "<n> log lines".
std::string Lines(uint64_t n) { return std::to_string(n) + (n == 1 ? " log line" : " log lines"); }

std::string_view BaseName(const char* file) {
  std::string_view f(file ? file : "");
  size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

}  // namespace

namespace detail {
std::atomic<int> current_level{kInfo};

void WriteArgs(LogLevel level, Location at, std::initializer_list<Arg> args) { Emit(level, at, SprintArgs(args)); }

void WritefArgs(LogLevel level, Location at, std::string_view fmt, std::initializer_list<Arg> args) {
  Emit(level, at, FormatArgs(fmt, args));
}

void WritelnArgs(LogLevel level, Location at, std::initializer_list<Arg> args) { Emit(level, at, SprintlnArgs(args)); }
}  // namespace detail

namespace {
// The level-tested halves of the Fatal and Panic families, shared by the
// package functions and the Logger record.
void FatalLine(Location at, std::initializer_list<Arg> args) {
  if (CurrentLevel() >= kFatal) OutputFatal(at, Body(kFatal, SprintArgs(args)));
}
void FatalfLine(Location at, std::string_view fmt, std::initializer_list<Arg> args) {
  if (CurrentLevel() >= kFatal) OutputFatal(at, Body(kFatal, FormatArgs(fmt, args)));
}
void FatallnLine(Location at, std::initializer_list<Arg> args) {
  if (CurrentLevel() >= kFatal) OutputFatal(at, Body(kFatal, SprintlnArgs(args)));
}
void PanicLine(Location at, std::string_view message) {
  if (CurrentLevel() >= kError) Emit(kFatal, at, message);
}
}  // namespace

namespace detail {
void FatalArgs(Location at, std::initializer_list<Arg> args) {
  FatalLine(at, args);
  qb::runtime::ProcessExit(1);
}

void FatalfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) {
  FatalfLine(at, fmt, args);
  qb::runtime::ProcessExit(1);
}

void FatallnArgs(Location at, std::initializer_list<Arg> args) {
  FatallnLine(at, args);
  qb::runtime::ProcessExit(1);
}

void PanicText(Location at, std::string message) {
  PanicLine(at, message);
  throw Fault(std::move(message));
}
}  // namespace detail

std::string LogLevel::String() const {
  if (v_ < 0 || v_ > kSource) throw Fault(qb::runtime::Format("log level %d has no name", v_));
  return kLevelNames[v_];
}

void SetLevel(LogLevel level) {
  int v = std::clamp(static_cast<int>(level), static_cast<int>(kDisabled), static_cast<int>(kSource));
  std::lock_guard<std::mutex> lock(level_mu);
  // SOURCE is DEBUG with the caller's file and line; it is never stored.
  detail::current_level.store(v == kSource ? static_cast<int>(kDebug) : v, std::memory_order_relaxed);
  StandardWriter().SetCallerFile(v == kSource);
}

// ---- LineWriter

struct LineWriter::State {
  std::mutex mu;
  std::unique_ptr<qb::core::log::Sink> sink;
  LineSwitches switches;
  qb::runtime::Clock& clock;
  uint64_t lost = 0;       // lines the sink refused since the last it took
  std::string lost_error;  // why it refused the first of them
};

LineWriter::LineWriter(std::unique_ptr<qb::core::log::Sink> sink, LineSwitches switches, qb::runtime::Clock& clock)
    : s_(new State{{}, std::move(sink), switches, clock, 0, {}}) {}

LineWriter::~LineWriter() = default;

void LineWriter::Output(Location at, std::string_view body) {
  // The time is read before the lock, so a line's stamp is when it was made.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(s_->clock.Now()));
  std::tm local{};
  localtime_r(&secs, &local);

  std::optional<std::string> losing;  // the error that began a run of lost lines
  std::optional<std::string> lost;    // the run's count, told once a line goes out again
  std::vector<std::string> warnings;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    std::string line;
    line.reserve(body.size() + 64);
    char stamp[32];
    if (s_->switches.date) {
      int n =
          std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
      line.append(stamp, static_cast<size_t>(n));
    }
    if (s_->switches.time) {
      int n = std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec);
      line.append(stamp, static_cast<size_t>(n));
    }
    if (s_->switches.caller_file) {
      line += BaseName(at.file);
      line += ':';
      line += std::to_string(at.line);
      line += ": ";
    }
    line += body;
    if (body.empty() || body.back() != '\n') line += '\n';
    // A refused line is lost whole: a log file takes back the part that went out.
    if (Result<size_t> n = s_->sink->Write(line); !n.ok()) {
      if (s_->lost++ == 0) losing = s_->lost_error = n.error().message();
    } else if (s_->lost > 0) {
      lost = Lines(std::exchange(s_->lost, 0)) + " lost: " + s_->lost_error;
    }
    warnings = s_->sink->TakeWarnings();
  }
  if (CurrentLevel() < kWarn) return;
  if (losing) AlsoOnStartingStderr(*this, at, Body(kWarn, *losing + "; log lines are being lost"));
  if (lost) Output(at, Body(kWarn, *lost));
  // What a sink says about itself is news of the log's own trouble: the
  // file it goes into may be deleted, or full.
  for (const std::string& w : warnings) {
    const std::string line = Body(kWarn, w);
    Output(at, line);
    AlsoOnStartingStderr(*this, at, line);
  }
}

void LineWriter::TellLost() {
  std::string lost;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->lost == 0) return;
    lost = Lines(std::exchange(s_->lost, 0)) + " lost: " + s_->lost_error;
  }
  if (CurrentLevel() >= kWarn) AlsoOnStartingStderr(*this, Location::Here(), Body(kWarn, lost));
}

LineSwitches LineWriter::switches() {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->switches;
}

void LineWriter::SetCallerFile(bool on) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->switches.caller_file = on;
}

void LineWriter::FatalArgs(Location at, std::initializer_list<Arg> args) {
  OutputFatalVia(*this, at, SprintArgs(args));
}
void LineWriter::FatalfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) {
  OutputFatalVia(*this, at, FormatArgs(fmt, args));
}
void LineWriter::FatallnArgs(Location at, std::initializer_list<Arg> args) {
  OutputFatalVia(*this, at, SprintlnArgs(args));
}
std::string LineWriter::PanicArgs(Location at, std::initializer_list<Arg> args) {
  std::string text = SprintArgs(args);
  Output(at, text);
  return text;
}
std::string LineWriter::PanicfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) {
  std::string text = FormatArgs(fmt, args);
  Output(at, text);
  return text;
}
std::string LineWriter::PaniclnArgs(Location at, std::initializer_list<Arg> args) {
  std::string text = SprintlnArgs(args);
  Output(at, text);
  return text;
}
void LineWriter::PrintArgs(Location at, std::initializer_list<Arg> args) { Output(at, SprintArgs(args)); }
void LineWriter::PrintfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) {
  Output(at, FormatArgs(fmt, args));
}
void LineWriter::PrintlnArgs(Location at, std::initializer_list<Arg> args) { Output(at, SprintlnArgs(args)); }

LineWriter& StandardWriter() {
  LineWriter* w = installed_writer.load(std::memory_order_acquire);
  return w ? *w : InitialWriter();
}

void OutputFatal(Location at, std::string_view body) { OutputFatalVia(StandardWriter(), at, body); }

qb::runtime::Status UseSyslog(std::string_view) { return Error("syslog unsupported"); }

qb::runtime::Status UseLogfile(const std::string& path, std::optional<logfile::Options> opts) {
  auto file = logfile::logFileWriter::New(path, opts.value_or(logfile::Options{}));
  if (!file.ok()) return file.error();
  // Only the switches carry over; the old output stays open and unused.
  LineSwitches switches = StandardWriter().switches();
  std::lock_guard<std::mutex> lock(install_mu);
  Installed().push_back(std::make_unique<LineWriter>(std::move(file).value(), switches));
  installed_writer.store(Installed().back().get(), std::memory_order_release);
  // A run in the foreground would otherwise go silent here.
  if (CurrentLevel() >= kInfo) InitialWriter().Output(Location::Here(), Body(kInfo, "logging to " + path));
  return {};
}

// ---- Logger record

void Logger::FatalArgs(Location at, std::initializer_list<Arg> args) { FatalLine(at, args); }
void Logger::FatalfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) {
  FatalfLine(at, fmt, args);
}
void Logger::FatallnArgs(Location at, std::initializer_list<Arg> args) { FatallnLine(at, args); }
std::string Logger::PanicArgs(Location at, std::initializer_list<Arg> args) {
  std::string text = SprintArgs(args);
  PanicLine(at, text);
  return text;
}
std::string Logger::PanicfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) {
  std::string text = FormatArgs(fmt, args);
  PanicLine(at, text);
  return text;
}
std::string Logger::PaniclnArgs(Location at, std::initializer_list<Arg> args) {
  std::string text = SprintlnArgs(args);
  PanicLine(at, text);
  return text;
}
void Logger::PrintArgs(Location at, std::initializer_list<Arg> args) {
  if (CurrentLevel() >= kInfo) detail::WriteArgs(kInfo, at, args);
}
void Logger::PrintfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) {
  if (CurrentLevel() >= kInfo) detail::WritefArgs(kInfo, at, fmt, args);
}
void Logger::PrintlnArgs(Location at, std::initializer_list<Arg> args) {
  if (CurrentLevel() >= kInfo) detail::WritelnArgs(kInfo, at, args);
}

}  // namespace qb::log
