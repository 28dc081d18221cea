#pragma once
// Go: every task of the process starts here.

#include <exception>
#include <functional>
#include <string>

namespace qb::runtime {

// Go runs fn on a task (a detached thread) named `name`. A fault that escapes fn
// writes its report (task name, fault text, stack) to standard error and ends
// the process with status 2.
void Go(std::string name, std::function<void()> fn);

// ReportFault writes the report that Go writes for an uncaught fault.
void ReportFault(const std::string& task, const std::exception_ptr& e);

}  // namespace qb::runtime
