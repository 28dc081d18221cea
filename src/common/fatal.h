#pragma once
// The driver's ways out of the process other than the ordered shutdown: the
// fatal-exit routine for start-up failures that carry their own exit code, and
// the fault catcher of the main task.
#include <functional>
#include <initializer_list>
#include <string_view>

#include "core/log/log.h"
#include "runtime/clock.h"
#include "runtime/format.h"

namespace qb::common {

// How long a fatal exit waits for its line before it ends the process anyway.
inline constexpr runtime::Duration kFatalBackstop = std::chrono::seconds(5);

// The exit code of a fault on the main task.
inline constexpr int kPanicExitCode = 125;

// logFatal writes "[FATAL] pid[N] <text>" as a line that ends the process
// (log::OutputFatal) whenever the level is 1 or more; at level 0 it writes
// nothing.
void logFatal(core::log::Location at, std::string_view text);

namespace detail {
[[noreturn]] void FatallnArgs(int code, core::log::Location at, std::initializer_list<runtime::Arg> args,
                              runtime::Clock& clock);
}  // namespace detail

// Fatalln writes its operands, joined as a line print, as one FATAL line and
// ends the process with `code`. A backstop task ends it after 5 s even when
// the log output blocks, and a fault while writing still ends it with `code`.
template <typename... A>
[[noreturn]] void Fatalln(int code, core::log::ArgAt first, const A&... rest) {
  detail::FatallnArgs(code, first.at, {first.arg, runtime::Arg(rest)...}, runtime::SystemClock());
}

// CatchPanic runs the main task's body. A fault that escapes it is written as
// the FATAL line "PANIC: <fault> <stack>" and ends the process with 125.
void CatchPanic(const std::function<void()>& body, runtime::Clock& clock = runtime::SystemClock());

}  // namespace qb::common
