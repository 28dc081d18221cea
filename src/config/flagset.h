#pragma once
// The option set: typed options with name, usage text and default text, the
// command-line syntax, set by name and the visits in name order.

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace qb::config {

using qb::runtime::Duration;
using qb::runtime::Error;
using qb::runtime::Result;
using qb::runtime::Status;

// The parsers of the plain kinds. Each accepts exactly the texts its kind
// lists and gives the reason for a refusal as its error text.
Result<bool> ParseBool(std::string_view text);
Result<int64_t> ParseInt64(std::string_view text);
Result<uint64_t> ParseUint64(std::string_view text);
Result<double> ParseFloat64(std::string_view text);
Result<Duration> ParseDuration(std::string_view text);

// The text forms of the plain kinds.
std::string BoolText(bool v);
std::string Int64Text(int64_t v);
std::string Uint64Text(uint64_t v);
std::string Float64Text(double v);
std::string DurationValueText(Duration v);

// Value is an option's value as the option set handles it: it takes a text and
// gives its own text form.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean option alone on the command line means true.
  virtual bool IsBoolFlag() const { return false; }
};

// ValueObject: anything with a text setter and a text form, such as
// StringSlice and StringChoose.
template <typename V>
concept ValueObject = requires(V& v, const V& cv, std::string_view s) {
  { v.Set(s) } -> std::convertible_to<Status>;
  { cv.String() } -> std::convertible_to<std::string>;
};

namespace detail {

template <typename T>
struct Kind;
template <>
struct Kind<bool> {
  static Result<bool> Parse(std::string_view s) { return ParseBool(s); }
  static std::string Text(bool v) { return BoolText(v); }
};
template <>
struct Kind<int64_t> {
  static Result<int64_t> Parse(std::string_view s) { return ParseInt64(s); }
  static std::string Text(int64_t v) { return Int64Text(v); }
};
template <>
struct Kind<uint64_t> {
  static Result<uint64_t> Parse(std::string_view s) { return ParseUint64(s); }
  static std::string Text(uint64_t v) { return Uint64Text(v); }
};
template <>
struct Kind<double> {
  static Result<double> Parse(std::string_view s) { return ParseFloat64(s); }
  static std::string Text(double v) { return Float64Text(v); }
};
template <>
struct Kind<Duration> {
  static Result<Duration> Parse(std::string_view s) { return ParseDuration(s); }
  static std::string Text(Duration v) { return DurationValueText(v); }
};
template <>
struct Kind<std::string> {
  static Result<std::string> Parse(std::string_view s) { return std::string(s); }
  static std::string Text(const std::string& v) { return v; }
};

// BoundValue is an option of kind Repr bound to the owner's variable of type
// T, which is Repr itself or a distinct type with Repr's representation.
template <typename T, typename Repr = T>
class BoundValue final : public Value {
 public:
  explicit BoundValue(T* p) : p_(p) {}
  Status Set(std::string_view text) override {
    auto r = Kind<Repr>::Parse(text);
    if (!r.ok()) return r.error();
    *p_ = static_cast<T>(std::move(r.value()));
    return {};
  }
  std::string String() const override { return Kind<Repr>::Text(static_cast<Repr>(*p_)); }
  bool IsBoolFlag() const override { return std::is_same_v<Repr, bool>; }

 private:
  T* p_;
};

// ObjectValue is an option around the owner's value object.
template <ValueObject V>
class ObjectValue final : public Value {
 public:
  explicit ObjectValue(V* v) : v_(v) {}
  Status Set(std::string_view text) override { return v_->Set(text); }
  std::string String() const override { return v_->String(); }

 private:
  V* v_;
};

}  // namespace detail

// Flag is one defined option. `def_value` is the value's text when the option
// was defined.
struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string def_value;
  std::shared_ptr<void> storage;  // the variable of an option that owns it
};

// FlagSet holds the options of one program. It returns every error to its
// caller and prints nothing; options are kept and visited in byte order of
// their names.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Define adds an option around `value`; a second definition of a name is a
  // programming error and raises a Fault.
  void Define(std::string_view name, std::string_view usage, std::unique_ptr<Value> value,
              std::shared_ptr<void> storage = nullptr);

  // The XxxVar forms bind the option to the owner's variable and store the
  // default in it; the plain forms make the variable and return it.
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void Uint64Var(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  void DurationVar(Duration* p, std::string_view name, Duration def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t def, std::string_view usage);
  uint64_t* Uint64(std::string_view name, uint64_t def, std::string_view usage);
  double* Float64(std::string_view name, double def, std::string_view usage);
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  Duration* DurationOpt(std::string_view name, Duration def, std::string_view usage);
  template <ValueObject V>
  void Var(V* object, std::string_view name, std::string_view usage) {
    Define(name, usage, std::make_unique<detail::ObjectValue<V>>(object));
  }

  // Parse reads options from `args` until the options end: at an argument
  // that is empty, "-" or no option, which is left unread with the rest, or
  // at "--", which is consumed. Every option that sets is marked.
  Status Parse(std::span<const std::string> args);
  // Read is how many leading arguments the last Parse read as options and
  // their values: the "--" that ended them is not counted.
  size_t Read() const { return read_; }

  // Set sets one option by name and marks it. A name it does not define
  // fails with ErrorCode::kNoSuchFlag.
  Status Set(std::string_view name, std::string_view text);

  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const { return marks_.count(name) != 0; }

  // VisitAll visits every option, Visit only the marked ones.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  // The set marks, to be taken and put back as a whole.
  std::set<std::string, std::less<>> Marks() const { return marks_; }
  void SetMarks(std::set<std::string, std::less<>> marks) { marks_ = std::move(marks); }

 private:
  template <typename T>
  T* Owned(std::string_view name, T def, std::string_view usage);
  Status ParseOne(std::span<const std::string> args, size_t& i, bool& done);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string, std::less<>> marks_;
  size_t read_ = 0;
};

}  // namespace qb::config
