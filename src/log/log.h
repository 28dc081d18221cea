#pragma once
// The process-wide levelled logger. Every component writes its diagnostic
// lines through the level functions below; each tests the current level, tags
// the message and hands one line to the process-wide line writer, which puts
// the local date and time in front and writes it to standard error or, after
// UseLogfile, to the rotating log file. Nothing is buffered. Once the log is
// in the file, a line that ends the process goes to both the file and the
// standard error the process started with (OutputFatal), and that standard
// error is also where the log says that its file takes no lines and what went
// wrong with the file.
//
// Caller location: the formatted functions ("...f") take their format as a
// FormatAt and the plain and line functions take their first operand as an
// ArgAt; both convert implicitly and record the file and line of the call, so
// `Printf("x %d", 1)` and `Println("a", 1)` carry their caller's location.
// Calls without operands (`Println()`) take a defaulted Location instead.
// Wrappers that forward their own caller's location construct FormatAt/ArgAt
// with an explicit Location, or call Output.
//
// Cost: a suppressed line is one atomic load and a compare; operands are
// neither converted nor formatted. The Panic family alone formats first,
// since its fault carries the text.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/log.h"
#include "log/logfile/logfile.h"
#include "runtime/clock.h"
#include "runtime/fault.h"
#include "runtime/format.h"
#include "runtime/result.h"

namespace qb::log {

using qb::core::log::ArgAt;
using qb::core::log::FormatAt;
using qb::core::log::Location;
using qb::runtime::Arg;

// LogLevel names a level. It converts to and from int; String of a value
// outside 0..7 is a caller fault.
class LogLevel {
 public:
  constexpr LogLevel(int v = 0) : v_(v) {}       // NOLINT(google-explicit-constructor): levels are written as numbers
  constexpr operator int() const { return v_; }  // NOLINT(google-explicit-constructor): levels are written as numbers
  std::string String() const;

 private:
  int v_;
};

inline constexpr LogLevel kDisabled = 0;
inline constexpr LogLevel kFatal = 1;
inline constexpr LogLevel kError = 2;
inline constexpr LogLevel kWarn = 3;
inline constexpr LogLevel kInfo = 4;
inline constexpr LogLevel kVerbose = 5;
inline constexpr LogLevel kDebug = 6;
inline constexpr LogLevel kSource = 7;

namespace detail {
extern std::atomic<int> current_level;

// The out-of-line halves of the level functions: they tag, format and write.
void WriteArgs(LogLevel level, Location at, std::initializer_list<Arg> args);
void WritefArgs(LogLevel level, Location at, std::string_view fmt, std::initializer_list<Arg> args);
void WritelnArgs(LogLevel level, Location at, std::initializer_list<Arg> args);
[[noreturn]] void FatalArgs(Location at, std::initializer_list<Arg> args);
[[noreturn]] void FatalfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args);
[[noreturn]] void FatallnArgs(Location at, std::initializer_list<Arg> args);
// Writes the FATAL line when the level allows, then raises Fault(message).
[[noreturn]] void PanicText(Location at, std::string message);
}  // namespace detail

// CurrentLevel is the process-wide level: 4 at start, always 0..6 after
// SetLevel. Components read it to skip building debug-only text.
inline LogLevel CurrentLevel() { return detail::current_level.load(std::memory_order_relaxed); }

// SetLevel clamps to 0..7 and stores the level. 7 (SOURCE) stores 6 and turns
// the caller's file and line on in the standard line writer; any other level
// turns them off.
void SetLevel(LogLevel level);

// LineSwitches are a line writer's date, time and caller-file switches.
struct LineSwitches {
  bool date = true;
  bool time = true;
  bool caller_file = false;
};

// LineWriter writes whole lines, "YYYY/MM/DD HH:MM:SS " (local time), then
// "file.cpp:N: " when the caller-file switch is on, then the body and one
// newline unless the body ends with one, with a single write under its mutex
// so lines never interleave. A line the sink refuses is lost and counted; at
// WARN and above the first of a run of them is told on the standard error the
// process started with (unless the writer writes there itself) as
// "<error>; log lines are being lost", and the next line the sink takes is
// followed by the WARN line "<n> log lines lost: <error>", the error being
// the run's first. The warnings a sink raises about itself
// (Sink::TakeWarnings) follow the line as WARN lines, which are told on the
// starting standard error as well. As a
// qb::core::log::Logger it writes the message text with no level test and no
// tag; the Fatal family writes it on the starting standard error as well, as
// OutputFatal does, then exits with 1; the Panic family raises a Fault.
class LineWriter final : public qb::core::log::Logger {
 public:
  explicit LineWriter(std::unique_ptr<qb::core::log::Sink> sink, LineSwitches switches = {},
                      qb::runtime::Clock& clock = qb::runtime::SystemClock());
  ~LineWriter() override;

  // Output writes `body` as one line; `at` is shown when the switch is on.
  void Output(Location at, std::string_view body);

  LineSwitches switches();
  void SetCallerFile(bool on);

  // TellLost tells a run of lost lines that no line taken after it has
  // counted yet, at WARN and above, on the standard error the process
  // started with, as "<n> log lines lost: <error>": at the end of a run no
  // later line is coming to count them.
  void TellLost();

 protected:
  void FatalArgs(Location at, std::initializer_list<Arg> args) override;
  void FatalfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) override;
  void FatallnArgs(Location at, std::initializer_list<Arg> args) override;
  std::string PanicArgs(Location at, std::initializer_list<Arg> args) override;
  std::string PanicfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) override;
  std::string PaniclnArgs(Location at, std::initializer_list<Arg> args) override;
  void PrintArgs(Location at, std::initializer_list<Arg> args) override;
  void PrintfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) override;
  void PrintlnArgs(Location at, std::initializer_list<Arg> args) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// StandardWriter is the process-wide line writer behind every level function:
// standard error at start, the log file after UseLogfile.
LineWriter& StandardWriter();

// Output writes `body` through the standard line writer as one line, with no
// level test and no tag, for callers that build their own body (the
// supervisor's fault reports).
inline void Output(Location at, std::string_view body) { StandardWriter().Output(at, body); }

// OutputFatal writes the body of a line that ends the process like Output
// and, once UseLogfile has moved the log, to the standard error the process
// started with as well. The Fatal family and the fatal-exit routine
// (common::Fatalln) write through it.
void OutputFatal(Location at, std::string_view body);

// TellLostLines is the standard line writer's TellLost, for the end of a
// run: the lines its log file refused until then are told, not only counted.
inline void TellLostLines() { StandardWriter().TellLost(); }

// UseSyslog: system logging is not offered; always "syslog unsupported".
qb::runtime::Status UseSyslog(std::string_view tag);

// UseLogfile opens the rotating log file at `path` (no options: no rotation,
// no pruning) and makes a line writer over it, with the old writer's
// switches, the standard one; at INFO and above it says on standard error
// "logging to <path>". On an open error nothing changes. A start-up step,
// made before the worker tasks log.
qb::runtime::Status UseLogfile(const std::string& path, std::optional<logfile::Options> opts = std::nullopt);

// ---- Level functions. Threshold: the lowest CurrentLevel() that writes.

// DEBUG, threshold 6.
template <typename... A>
void Debugf(FormatAt fmt, const A&... args) {
  if (CurrentLevel() >= kDebug) detail::WritefArgs(kDebug, fmt.at, fmt.text, {Arg(args)...});
}
template <typename... A>
void Debugln(ArgAt first, const A&... rest) {
  if (CurrentLevel() >= kDebug) detail::WritelnArgs(kDebug, first.at, {first.arg, Arg(rest)...});
}
inline void Debugln(Location at = Location::Here()) {
  if (CurrentLevel() >= kDebug) detail::WritelnArgs(kDebug, at, {});
}

// WARN, threshold 3.
template <typename... A>
void Warn(ArgAt first, const A&... rest) {
  if (CurrentLevel() >= kWarn) detail::WriteArgs(kWarn, first.at, {first.arg, Arg(rest)...});
}
inline void Warn(Location at = Location::Here()) {
  if (CurrentLevel() >= kWarn) detail::WriteArgs(kWarn, at, {});
}
template <typename... A>
void Warnf(FormatAt fmt, const A&... args) {
  if (CurrentLevel() >= kWarn) detail::WritefArgs(kWarn, fmt.at, fmt.text, {Arg(args)...});
}
template <typename... A>
void Warnln(ArgAt first, const A&... rest) {
  if (CurrentLevel() >= kWarn) detail::WritelnArgs(kWarn, first.at, {first.arg, Arg(rest)...});
}
inline void Warnln(Location at = Location::Here()) {
  if (CurrentLevel() >= kWarn) detail::WritelnArgs(kWarn, at, {});
}

// INFO, threshold 4.
template <typename... A>
void Print(ArgAt first, const A&... rest) {
  if (CurrentLevel() >= kInfo) detail::WriteArgs(kInfo, first.at, {first.arg, Arg(rest)...});
}
inline void Print(Location at = Location::Here()) {
  if (CurrentLevel() >= kInfo) detail::WriteArgs(kInfo, at, {});
}
template <typename... A>
void Printf(FormatAt fmt, const A&... args) {
  if (CurrentLevel() >= kInfo) detail::WritefArgs(kInfo, fmt.at, fmt.text, {Arg(args)...});
}
template <typename... A>
void Println(ArgAt first, const A&... rest) {
  if (CurrentLevel() >= kInfo) detail::WritelnArgs(kInfo, first.at, {first.arg, Arg(rest)...});
}
inline void Println(Location at = Location::Here()) {
  if (CurrentLevel() >= kInfo) detail::WritelnArgs(kInfo, at, {});
}

// FATAL, threshold 1, written as OutputFatal writes; then the process ends
// with status 1, written or not.
template <typename... A>
[[noreturn]] void Fatal(ArgAt first, const A&... rest) {
  detail::FatalArgs(first.at, {first.arg, Arg(rest)...});
}
[[noreturn]] inline void Fatal(Location at = Location::Here()) { detail::FatalArgs(at, {}); }
template <typename... A>
[[noreturn]] void Fatalf(FormatAt fmt, const A&... args) {
  detail::FatalfArgs(fmt.at, fmt.text, {Arg(args)...});
}
template <typename... A>
[[noreturn]] void Fatalln(ArgAt first, const A&... rest) {
  detail::FatallnArgs(first.at, {first.arg, Arg(rest)...});
}
[[noreturn]] inline void Fatalln(Location at = Location::Here()) { detail::FatallnArgs(at, {}); }

// Tagged FATAL, threshold 2; then a qb::runtime::Fault whose message is the
// text is raised, written or not.
template <typename... A>
[[noreturn]] void Panic(ArgAt first, const A&... rest) {
  detail::PanicText(first.at, qb::runtime::SprintArgs({first.arg, Arg(rest)...}));
}
[[noreturn]] inline void Panic(Location at = Location::Here()) { detail::PanicText(at, ""); }
template <typename... A>
[[noreturn]] void Panicf(FormatAt fmt, const A&... args) {
  detail::PanicText(fmt.at, qb::runtime::FormatArgs(fmt.text, {Arg(args)...}));
}
template <typename... A>
[[noreturn]] void Panicln(ArgAt first, const A&... rest) {
  detail::PanicText(first.at, qb::runtime::SprintlnArgs({first.arg, Arg(rest)...}));
}
[[noreturn]] inline void Panicln(Location at = Location::Here()) { detail::PanicText(at, "\n"); }

// At the given level, tagged with its name. A level outside 0..7 that would
// be written is a caller fault.
template <typename... A>
void Writef(LogLevel level, FormatAt fmt, const A&... args) {
  if (CurrentLevel() >= level) detail::WritefArgs(level, fmt.at, fmt.text, {Arg(args)...});
}
template <typename... A>
void Writeln(LogLevel level, ArgAt first, const A&... rest) {
  if (CurrentLevel() >= level) detail::WritelnArgs(level, first.at, {first.arg, Arg(rest)...});
}
inline void Writeln(LogLevel level, Location at = Location::Here()) {
  if (CurrentLevel() >= level) detail::WritelnArgs(level, at, {});
}

// Logger is an empty record whose operations forward to the level functions
// of the same names, for components that take a logger as a value. As a
// qb::core::log::Logger its Print family is levelled and tagged INFO.
class Logger final : public qb::core::log::Logger {
 public:
  template <typename... A>
  void Warnf(FormatAt fmt, const A&... args) {
    log::Warnf(fmt, args...);
  }

 protected:
  void FatalArgs(Location at, std::initializer_list<Arg> args) override;
  void FatalfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) override;
  void FatallnArgs(Location at, std::initializer_list<Arg> args) override;
  std::string PanicArgs(Location at, std::initializer_list<Arg> args) override;
  std::string PanicfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) override;
  std::string PaniclnArgs(Location at, std::initializer_list<Arg> args) override;
  void PrintArgs(Location at, std::initializer_list<Arg> args) override;
  void PrintfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) override;
  void PrintlnArgs(Location at, std::initializer_list<Arg> args) override;
};

}  // namespace qb::log
