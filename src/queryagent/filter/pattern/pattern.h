#pragma once
// Keeps only the texts the whitelist matches (when there is one) and drops
// the texts the blacklist matches; the blacklist wins.

#include <memory>
#include <string>

#include <re2/re2.h>

#include "queryagent/filter/filter.h"
#include "runtime/result.h"

namespace qb::queryagent::filter::pattern {

class PatternFilter final : public Filter {
 public:
  PatternFilter(std::unique_ptr<RE2> whitelist, std::unique_ptr<RE2> blacklist)
      : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}
  Result Check(runtime::WallTime, const Event& ev, Result in) override {
    return CanSample(ev.Text()) ? in : in | kDrop;
  }
  bool CanSample(const std::string& text) const;

 private:
  std::unique_ptr<RE2> whitelist_;  // absent: every text
  std::unique_ptr<RE2> blacklist_;  // absent: no text
};

// New compiles each non-empty list, the whitelist first; errors are
// "Invalid whitelist pattern: " or "Invalid blacklist pattern: " and the
// compiler's message.
runtime::Result<FilterPtr> New(const std::string& whitelist, const std::string& blacklist);

// Compile is the filters' one way to compile an expression: quiet on error
// (the caller reports it), matching anywhere with PartialMatch.
std::unique_ptr<RE2> Compile(const std::string& expr);

}  // namespace qb::queryagent::filter::pattern
