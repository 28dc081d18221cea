#pragma once
// Result<T>: the value of an operation that can fail, or the Error that says why.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qb::runtime {

// ErrorCode names the failures that callers act on, so that they tell them
// apart by code and never by message text.
enum class ErrorCode : uint8_t {
  kNone = 0,        // nothing a caller acts on apart from failing
  kNoSuchFlag,      // a flag set was given a name it does not define
  kUnknownIpProto,  // the capture library's filter compiler knows no such IP protocol name
};

// Error is the failure of an operation: a message text and, where callers act
// on it, a code. The end of a stream is its own value (Error::Eof()), whose
// message is "EOF".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : message_(std::move(message)), code_(code) {}

  static Error Eof() {
    Error e("EOF");
    e.eof_ = true;
    return e;
  }

  // TimedOut makes an error that says an operation ran out of time, which
  // callers may tell apart through IsTimeout.
  static Error TimedOut(std::string message) {
    Error e(std::move(message));
    e.timeout_ = true;
    return e;
  }

  // Sentinel makes an error value that callers recognise by identity (Is),
  // never by its text. Made once and kept; copies share the identity.
  static Error Sentinel(std::string message) {
    Error e(std::move(message));
    e.identity_ = new char;  // one byte per sentinel for the life of the process
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  bool IsEof() const { return eof_; }
  bool IsTimeout() const { return timeout_; }
  // Is tells whether this error is (a copy of) the sentinel `s`.
  bool Is(const Error& s) const { return s.identity_ != nullptr && identity_ == s.identity_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.eof_ == b.eof_ && a.timeout_ == b.timeout_ && a.identity_ == b.identity_ && a.code_ == b.code_ &&
           a.message_ == b.message_;
  }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kNone;
  bool eof_ = false;
  bool timeout_ = false;
  const char* identity_ = nullptr;
};

// Result<T> holds either a T or an Error, in the manner of std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }
  const Error& error() const { return std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success, or the Error that says why not.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// ErrorText is the message of a failed result and "<nil>" for a success, the
// way the debug lines print the error of a step that may have failed.
template <typename T>
std::string ErrorText(const Result<T>& r) {
  return r ? std::string("<nil>") : r.error().message();
}

}  // namespace qb::runtime
