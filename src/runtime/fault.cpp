#include "runtime/fault.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace qb::runtime {
namespace {

// Turns "path(mangled+0x1f) [0x...]" into "path(demangled+0x1f) [0x...]".
std::string Demangle(const char* symbol) {
  std::string s(symbol);
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

// Walks a chain of nested exceptions, outermost first.
void Collect(const std::exception_ptr& e, std::vector<std::exception_ptr>& chain) {
  chain.push_back(e);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    try {
      std::rethrow_if_nested(ex);
    } catch (...) {
      Collect(std::current_exception(), chain);
    }
  } catch (...) {
  }
}

std::string OneText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "(null)";
  } catch (int v) {
    return std::to_string(v);
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

Fault::Fault(std::string message) : message_(std::move(message)), stack_(CurrentStack(2)) {}

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = skip; i < n; ++i) {
    out += "\t";
    out += symbols ? Demangle(symbols.get()[i]) : std::string("?");
    out += "\n";
  }
  return out;
}

std::vector<std::string> FaultTexts(const std::exception_ptr& e) {
  std::vector<std::exception_ptr> chain;
  Collect(e, chain);
  std::vector<std::string> out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) out.push_back(OneText(*it));
  return out;
}

std::string FaultText(const std::exception_ptr& e) {
  std::string out;
  for (const std::string& t : FaultTexts(e)) {
    if (!out.empty()) out += "\n";
    out += t;
  }
  return out;
}

std::string FaultStack(const std::exception_ptr& e) {
  std::vector<std::exception_ptr> chain;
  Collect(e, chain);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    try {
      std::rethrow_exception(*it);
    } catch (const Fault& f) {
      return f.stack();
    } catch (...) {
    }
  }
  return CurrentStack(2);
}

}  // namespace qb::runtime
