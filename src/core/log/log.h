#pragma once
// The plain logger interface, the caller-location holders every logging call
// takes, and the byte sink that log lines are written to.

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/exit.h"
#include "runtime/fault.h"
#include "runtime/format.h"
#include "runtime/result.h"

namespace qb::core::log {

using qb::runtime::Arg;

// Location is the source file and line of a logging call. Its defaults are
// evaluated where the call is written, so `Location::Here()` names the caller.
struct Location {
  const char* file = "";
  int line = 0;

  static constexpr Location Here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return Location{file, line};
  }
};

// FormatAt is the format operand of the formatted logging calls ("...f"). It
// converts implicitly from the format text and records where that conversion is
// written, which is the logging call itself: variadic functions cannot take
// default arguments after their operand pack, so the location rides on the
// format. It refers to the text, like Arg, for the length of one call.
class FormatAt {
 public:
  // NOLINTBEGIN(google-explicit-constructor): a format text converts, taking the caller's place
  FormatAt(const char* fmt, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(fmt ? fmt : ""), at{file, line} {}
  FormatAt(std::string_view fmt, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(fmt), at{file, line} {}
  FormatAt(const std::string& fmt, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(fmt), at{file, line} {}
  // NOLINTEND(google-explicit-constructor)
  // For wrappers that pass on their own caller's location.
  FormatAt(std::string_view fmt, Location loc) : text(fmt), at(loc) {}

  std::string_view text;
  Location at;
};

// ArgAt is the first operand of the plain and line logging calls (Print,
// Println, ...): any value that Arg takes, plus the location of the call, for
// the same reason as FormatAt. Calls without operands take a Location
// defaulted to Location::Here() instead.
class ArgAt {
 public:
  // NOLINTBEGIN(google-explicit-constructor): any operand converts, taking the caller's place
  template <typename T>
  requires std::constructible_from<Arg, const T&> ArgAt(const T& v, const char* file = __builtin_FILE(),
                                                        int line = __builtin_LINE())
      : arg(v), at{file, line} {}
  // NOLINTEND(google-explicit-constructor)
  template <typename T>
  requires std::constructible_from<Arg, const T&> ArgAt(const T& v, Location loc) : arg(v), at(loc) {}

  Arg arg;
  Location at;
};

// Sink is a byte destination that takes one whole log line per Write; it
// answers the count written or why nothing was.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual qb::runtime::Result<size_t> Write(std::string_view bytes) = 0;
  // TakeWarnings gives, once, the warnings about the sink itself that its
  // writes raised (a log file it refused to reopen): a sink cannot log them
  // itself while its writer holds the lock, so the writer logs them after.
  virtual std::vector<std::string> TakeWarnings() { return {}; }
};

// Logger is the plain logger interface: nine operations, in this slot order,
// with the plain ("Fatal"), formatted ("Fatalf") and line ("Fatalln") text
// forms. The Fatal family ends the process with status 1 and the Panic family
// raises a qb::runtime::Fault whose message is the text; the interface itself
// does both, so an implementation only decides what is written.
class Logger {
 public:
  virtual ~Logger() = default;

  template <typename... A>
  [[noreturn]] void Fatal(ArgAt first, const A&... rest) {
    FatalArgs(first.at, {first.arg, Arg(rest)...});
    qb::runtime::ProcessExit(1);
  }
  [[noreturn]] void Fatal(Location at = Location::Here()) {
    FatalArgs(at, {});
    qb::runtime::ProcessExit(1);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(FormatAt fmt, const A&... args) {
    FatalfArgs(fmt.at, fmt.text, {Arg(args)...});
    qb::runtime::ProcessExit(1);
  }
  template <typename... A>
  [[noreturn]] void Fatalln(ArgAt first, const A&... rest) {
    FatallnArgs(first.at, {first.arg, Arg(rest)...});
    qb::runtime::ProcessExit(1);
  }
  [[noreturn]] void Fatalln(Location at = Location::Here()) {
    FatallnArgs(at, {});
    qb::runtime::ProcessExit(1);
  }

  template <typename... A>
  [[noreturn]] void Panic(ArgAt first, const A&... rest) {
    throw qb::runtime::Fault(PanicArgs(first.at, {first.arg, Arg(rest)...}));
  }
  [[noreturn]] void Panic(Location at = Location::Here()) { throw qb::runtime::Fault(PanicArgs(at, {})); }
  template <typename... A>
  [[noreturn]] void Panicf(FormatAt fmt, const A&... args) {
    throw qb::runtime::Fault(PanicfArgs(fmt.at, fmt.text, {Arg(args)...}));
  }
  template <typename... A>
  [[noreturn]] void Panicln(ArgAt first, const A&... rest) {
    throw qb::runtime::Fault(PaniclnArgs(first.at, {first.arg, Arg(rest)...}));
  }
  [[noreturn]] void Panicln(Location at = Location::Here()) { throw qb::runtime::Fault(PaniclnArgs(at, {})); }

  template <typename... A>
  void Print(ArgAt first, const A&... rest) {
    PrintArgs(first.at, {first.arg, Arg(rest)...});
  }
  void Print(Location at = Location::Here()) { PrintArgs(at, {}); }
  template <typename... A>
  void Printf(FormatAt fmt, const A&... args) {
    PrintfArgs(fmt.at, fmt.text, {Arg(args)...});
  }
  template <typename... A>
  void Println(ArgAt first, const A&... rest) {
    PrintlnArgs(first.at, {first.arg, Arg(rest)...});
  }
  void Println(Location at = Location::Here()) { PrintlnArgs(at, {}); }

 protected:
  // The slots, in order; `at` is the logging call's location. The Fatal slots
  // write the fatal line (or not); the Panic slots write the line (or not) and
  // return the fault's text.
  virtual void FatalArgs(Location at, std::initializer_list<Arg> args) = 0;
  virtual void FatalfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) = 0;
  virtual void FatallnArgs(Location at, std::initializer_list<Arg> args) = 0;
  virtual std::string PanicArgs(Location at, std::initializer_list<Arg> args) = 0;
  virtual std::string PanicfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) = 0;
  virtual std::string PaniclnArgs(Location at, std::initializer_list<Arg> args) = 0;
  virtual void PrintArgs(Location at, std::initializer_list<Arg> args) = 0;
  virtual void PrintfArgs(Location at, std::string_view fmt, std::initializer_list<Arg> args) = 0;
  virtual void PrintlnArgs(Location at, std::initializer_list<Arg> args) = 0;
};

}  // namespace qb::core::log
