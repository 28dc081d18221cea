#include "queryagent/filter/pattern/pattern.h"

namespace qb::queryagent::filter::pattern {

std::unique_ptr<RE2> Compile(const std::string& expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_unique<RE2>(expr, opts);
}

bool PatternFilter::CanSample(const std::string& text) const {
  if (blacklist_ && RE2::PartialMatch(text, *blacklist_)) return false;
  return !whitelist_ || RE2::PartialMatch(text, *whitelist_);
}

runtime::Result<FilterPtr> New(const std::string& whitelist, const std::string& blacklist) {
  std::unique_ptr<RE2> white, black;
  if (!whitelist.empty()) {
    white = Compile(whitelist);
    if (!white->ok()) return runtime::Error("Invalid whitelist pattern: " + white->error());
  }
  if (!blacklist.empty()) {
    black = Compile(blacklist);
    if (!black->ok()) return runtime::Error("Invalid blacklist pattern: " + black->error());
  }
  return FilterPtr(std::make_shared<PatternFilter>(std::move(white), std::move(black)));
}

}  // namespace qb::queryagent::filter::pattern
