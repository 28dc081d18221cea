#include "common/fatal.h"

#include <unistd.h>

#include <exception>
#include <string>

#include "log/log.h"
#include "runtime/exit.h"
#include "runtime/fault.h"
#include "runtime/go.h"

namespace qb::common {
namespace {

// Backstop ends the process with `code` once `clock` has moved on 5 s, so
// that a log output that never returns cannot keep a dying process alive.
void Backstop(int code, runtime::Clock& clock) {
  runtime::Go("fatal-backstop", [code, &clock] {
    clock.Sleep(kFatalBackstop);
    runtime::ProcessExit(code);
  });
}

// WriteThenExit writes with `write` and ends the process with `code` on every
// way out of it.
[[noreturn]] void WriteThenExit(int code, const std::function<void()>& write) {
  try {
    write();
  } catch (...) {
  }
  runtime::ProcessExit(code);
}

}  // namespace

void logFatal(core::log::Location at, std::string_view text) {
  if (log::CurrentLevel() < log::kFatal) return;
  log::OutputFatal(at, runtime::Format("[%s] pid[%d] %s", log::LogLevel(log::kFatal).String(),
                                       static_cast<int64_t>(::getpid()), text));
}

namespace detail {

void FatallnArgs(int code, core::log::Location at, std::initializer_list<runtime::Arg> args, runtime::Clock& clock) {
  Backstop(code, clock);
  // The operands are joined before anything can block, so a slow log output
  // holds no reference to the caller's arguments.
  std::string text;
  try {
    text = runtime::SprintlnArgs(args);
  } catch (...) {
  }
  WriteThenExit(code, [&] { logFatal(at, text); });
}

}  // namespace detail

void CatchPanic(const std::function<void()>& body, runtime::Clock& clock) {
  try {
    body();
    return;
  } catch (...) {
    std::exception_ptr fault = std::current_exception();
    Backstop(kPanicExitCode, clock);
    WriteThenExit(kPanicExitCode, [&] {
      logFatal(core::log::Location::Here(),
               runtime::Sprintln("PANIC:", runtime::FaultText(fault), runtime::FaultStack(fault)));
    });
  }
}

}  // namespace qb::common
