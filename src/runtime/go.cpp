#include "runtime/go.h"

#include <unistd.h>

#include <thread>

#include "runtime/exit.h"
#include "runtime/fault.h"
#include "runtime/text.h"

namespace qb::runtime {
void ReportFault(const std::string& task, const std::exception_ptr& e) {
  std::string report;
  bool first = true;
  // Nested causes come first.
  for (const std::string& text : FaultTexts(e)) {
    report += first ? "panic: " : "\tpanic: ";
    report += text;
    if (text.empty() || text.back() != '\n') report += "\n";
    first = false;
  }
  report += "\ntask " + task + " [running]:\n" + FaultStack(e);
  (void)WriteAll(2, report);
}

void Go(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      ReportFault(name, std::current_exception());
      ProcessExit(2);
    }
  }).detach();
}

}  // namespace qb::runtime
