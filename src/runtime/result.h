#pragma once
// Result<T>: the value of an operation that can fail, or the Error that says why.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qb::runtime {

// ErrorCode names the failures that callers act on, so that they tell them
// apart by code and never by message text.
enum class ErrorCode : uint8_t {
  kNone = 0,                // nothing a caller acts on apart from failing
  kNoSuchFlag,              // a flag set was given a name it does not define
  kUnknownIpProto,          // the capture library's filter compiler knows no such IP protocol name
  kEof,                     // the end of a stream: no more data to read
  kTimedOut,                // an operation's deadline passed
  kSocketTypeNotSupported,  // the system offers no local stream sockets
  kRefusedFile,             // a name that is not of a kind asked for, or planted by another user
  kLockHeld,                // another process holds the lock
};

// Error is the failure of an operation: a message text and, where callers act
// on it, a code. Errors that wrap another keep its code.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : message_(std::move(message)), code_(code) {}

  // Eof is the end of a stream, with the message "EOF".
  static Error Eof() { return Error(ErrorCode::kEof, "EOF"); }
  // TimedOut says that an operation ran out of time.
  static Error TimedOut(std::string message) { return Error(ErrorCode::kTimedOut, std::move(message)); }

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  bool IsEof() const { return code_ == ErrorCode::kEof; }
  bool IsTimeout() const { return code_ == ErrorCode::kTimedOut; }
  // Wrapped is this error with `context` in front of its text; the code stays.
  Error Wrapped(std::string_view context) const { return Error(code_, std::string(context) + message_); }

  friend bool operator==(const Error& a, const Error& b) { return a.code_ == b.code_ && a.message_ == b.message_; }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kNone;
};

// Result<T> holds either a T or an Error, in the manner of std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  // NOLINTBEGIN(google-explicit-constructor): a value or an error converts to its result
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // NOLINTEND(google-explicit-constructor)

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
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor): as above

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
