#pragma once
// Faults: the exceptions that end a task unless something catches them.

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb::runtime {

// Fault is the exception type of faults. It records the stack text where it is
// constructed, because C++ unwinds before the catch site sees it.
class Fault : public std::exception {
 public:
  explicit Fault(std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::string& stack() const { return stack_; }

 private:
  std::string message_;
  std::string stack_;
};

// QueueClosed is raised by a send on a closed queue; handlers that swallow other
// faults let this one through.
class QueueClosed : public Fault {
 public:
  QueueClosed() : Fault("send on closed queue") {}
};

// CurrentStack returns the calling thread's stack as text, one frame per line,
// leaving out the innermost `skip` frames.
std::string CurrentStack(int skip = 1);

// FaultText returns the text of a caught exception of any type. For a fault
// raised with a nested cause (std::throw_with_nested) the innermost text
// comes first, one per line.
std::string FaultText(const std::exception_ptr& e);

// FaultTexts returns the texts of `e` and its nested causes, innermost first.
std::vector<std::string> FaultTexts(const std::exception_ptr& e);

// FaultStack returns the stack recorded by the innermost Fault of `e`, or the
// caller's stack when `e` is not a Fault.
std::string FaultStack(const std::exception_ptr& e);

}  // namespace qb::runtime
