#pragma once
// Text formatting: printf-style verbs and the plain and line operand forms.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace qb::runtime {

// Arg is one type-erased operand of Format/Sprint/Sprintln. It refers to, and
// does not own, what it was made from: it lives for one call.
class Arg {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kError, kDuration, kTime, kList, kCustom };

  // NOLINTBEGIN(google-explicit-constructor): operands convert implicitly
  Arg(const char* s) : kind_(Kind::kText), text_(s ? s : "") {}
  Arg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  Arg(char c) : kind_(Kind::kText), text_(&kChars[static_cast<unsigned char>(c)], 1) {}
  Arg(bool b) : kind_(Kind::kBool), i_(b) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, char>) Arg(I v) : kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool> && !std::same_as<U, char>) Arg(U v) : kind_(Kind::kUint), u_(v) {}
  Arg(double v) : kind_(Kind::kFloat), f_(v) {}
  Arg(float v) : kind_(Kind::kFloat), f_(v) {}
  Arg(const Error& e) : kind_(Kind::kError), text_(e.message()) {}
  template <typename Rep, typename Period>
  Arg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<Duration>(d).count()) {}
  Arg(WallTime t) : kind_(Kind::kTime), i_(t.time_since_epoch().count()) {}
  template <typename T>
  Arg(const std::vector<T>& v) : kind_(Kind::kList), ptr_(&v), size_(v.size()), elem_(&ElemOf<std::vector<T>>) {}
  // Any type with a String() method prints that text; %T names it "object"
  // unless it names its own type with a TypeName() method.
  template <typename T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  Arg(const T& v) : kind_(Kind::kCustom), ptr_(&v), str_(&StringOf<T>), type_(TypeOf<T>()) {}
  // NOLINTEND(google-explicit-constructor)

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  size_t size() const { return size_; }
  Arg elem(size_t i) const { return elem_(ptr_, i); }
  std::string custom() const { return str_(ptr_); }
  // customType is the type name of a custom operand, empty when it has none.
  std::string customType() const { return type_ ? type_(ptr_) : std::string(); }

 private:
  template <typename V>
  static Arg ElemOf(const void* p, size_t i) {
    return Arg((*static_cast<const V*>(p))[i]);
  }
  template <typename T>
  static std::string StringOf(const void* p) {
    return static_cast<const T*>(p)->String();
  }
  template <typename T>
  static std::string TypeNameOf(const void* p) {
    return static_cast<const T*>(p)->TypeName();
  }
  template <typename T>
  static constexpr auto TypeOf() -> std::string (*)(const void*) {
    if constexpr (requires(const T& t) {
                    { t.TypeName() } -> std::convertible_to<std::string>;
                  }) {
      return &TypeNameOf<T>;
    } else {
      return nullptr;
    }
  }

  static constexpr auto kChars = [] {
    std::array<char, 256> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i);
    return a;
  }();

  Kind kind_;
  std::string_view text_;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double f_;
  };
  const void* ptr_ = nullptr;
  size_t size_ = 0;
  Arg (*elem_)(const void*, size_t) = nullptr;
  std::string (*str_)(const void*) = nullptr;
  std::string (*type_)(const void*) = nullptr;
};

// Format renders `fmt` with its verbs: %v %s %d %q %x %X %t %T %f %e %g %c %o %b
// and %%, with the flags "-+# 0", a width and a precision.
std::string FormatArgs(std::string_view fmt, std::initializer_list<Arg> args);
template <typename... A>
std::string Format(std::string_view fmt, const A&... args) {
  return FormatArgs(fmt, {Arg(args)...});
}

// SprintArgs is the plain form: a space only between two neighbouring operands
// of which neither is text.
std::string SprintArgs(std::initializer_list<Arg> args);
template <typename... A>
std::string Sprint(const A&... args) {
  return SprintArgs({Arg(args)...});
}

// SprintlnArgs is the line form: operands joined by single spaces, then "\n".
std::string SprintlnArgs(std::initializer_list<Arg> args);
template <typename... A>
std::string Sprintln(const A&... args) {
  return SprintlnArgs({Arg(args)...});
}

// DurationText: "0s", "1ns", "1.5µs", "250ms", "1.5s", "1m0s", "1h0m0s".
std::string DurationText(Duration d);

// FloatText: the shortest text that reads back as v, in exponent form when the
// decimal exponent is below -4 or at least 6 ("1e+06", "1.5e-05", "100000").
std::string FloatText(double v);
// The same at single precision: the shortest text that reads back as the float.
std::string FloatText(float v);
// PositionalFloatText: the same shortest digits, always written without an
// exponent ("1000000", "0.0000001", 2^64 as "18446744073709552000").
std::string PositionalFloatText(double v);

// Quote: a double-quoted literal with backslash escapes for '"', '\\' and
// every non-printing character ("\n", "\x1b", "\u2028").
std::string Quote(std::string_view s);

// TimeText: "2006-01-02 15:04:05.999999999 -0700 MST" in local time.
std::string TimeText(WallTime t);

}  // namespace qb::runtime
