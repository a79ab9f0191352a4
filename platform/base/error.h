#pragma once

#include <string>
#include <utility>

namespace cr {

// The one failure type of the project. A default-constructed Error means success. A failure
// carries a message, an optional numeric code (a server's or client's error number, 0 when there
// is none) and whether trying again later may succeed (a lost connection) or not (a rejected
// statement). Copyable value; not synchronised.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0, bool transient = false)
      : failed_(true), transient_(transient), code_(code), message_(std::move(message)) {}

  static Error Transient(std::string message, int code = 0) {
    return Error(std::move(message), code, true);
  }

  // True for success.
  bool ok() const noexcept { return !failed_; }
  // The failure's text; empty for success.
  const std::string& message() const noexcept { return message_; }
  int code() const noexcept { return code_; }
  bool transient() const noexcept { return transient_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  bool failed_ = false;
  bool transient_ = false;
  int code_ = 0;
  std::string message_;
};

// A value beside a failure, for `auto [value, err] = Call();`. On failure `value` holds the
// sentinel the function documents (-1, 0, an empty object).
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace cr
