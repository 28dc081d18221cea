#pragma once
// Option value types shared by the option setups: the version text, a
// comma-separated list and a choice among fixed names.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace qb::config {

// Version is the program's version text.
class Version {
 public:
  Version() = default;
  Version(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor): a version is its text
  Version(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor): a version is its text
  const std::string& String() const { return text_; }

 private:
  std::string text_;
};

// StringSlice is a list option: set from a comma-separated text, shown joined
// with ",".
class StringSlice {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}

  // Set replaces the list by the non-empty pieces of `text` (untrimmed); when
  // none remains the list is left empty and Set fails with "empty list".
  qb::runtime::Status Set(std::string_view text);
  std::string String() const;
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// StringChoose is a choice among fixed names, each mapped to a number.
class StringChoose {
 public:
  StringChoose() = default;

  // Set fails with "value not allowed" and keeps the choice when `name` is
  // not one of the choices.
  qb::runtime::Status Set(std::string_view name);
  const std::string& String() const { return choice; }
  int64_t Int() const;
  bool Is(std::string_view name) const { return choice == name; }

  std::map<std::string, int64_t, std::less<>> options;
  std::string choice;
};

// NewStringChoose makes a choice among `def` and `others`, all mapped to 0,
// set to `def`.
StringChoose NewStringChoose(std::string_view def, std::initializer_list<std::string_view> others = {});

// NewStringChooseMap makes a choice over `choices` set to `def`; a default
// that is not among the choices is a programming error (Fault).
StringChoose NewStringChooseMap(std::map<std::string, int64_t, std::less<>> choices, std::string_view def);

}  // namespace qb::config
