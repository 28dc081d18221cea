#include "config/values.h"

#include "runtime/fault.h"

namespace qb::config {

using qb::runtime::Error;
using qb::runtime::Status;

Status StringSlice::Set(std::string_view text) {
  items_.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items_.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (items_.empty()) return Error("empty list");
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out += ',';
    out += items_[i];
  }
  return out;
}

Status StringChoose::Set(std::string_view name) {
  if (options.find(name) == options.end()) return Error("value not allowed");
  choice = std::string(name);
  return {};
}

int64_t StringChoose::Int() const {
  auto it = options.find(choice);
  return it == options.end() ? 0 : it->second;
}

StringChoose NewStringChoose(std::string_view def, std::initializer_list<std::string_view> others) {
  StringChoose c;
  c.options.emplace(std::string(def), 0);
  for (std::string_view o : others) c.options.emplace(std::string(o), 0);
  c.choice = std::string(def);
  return c;
}

StringChoose NewStringChooseMap(std::map<std::string, int64_t, std::less<>> choices, std::string_view def) {
  if (choices.find(def) == choices.end()) {
    throw qb::runtime::Fault("Invalid StringChoose map default option [" + std::string(def) + "]");
  }
  StringChoose c;
  c.options = std::move(choices);
  c.choice = std::string(def);
  return c;
}

}  // namespace qb::config
