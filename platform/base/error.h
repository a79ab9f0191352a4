#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace cr {

// What trying again can do about a failure. The layer that sees the cause (a driver reading a
// server's error number, a client library's result) decides; callers read the kind, never a
// number.
enum class ErrorKind : std::uint8_t {
  kPermanent,  // trying again fails the same way (rejected statement, bad setting)
  kTransient,  // trying again later may succeed (lost connection, server down, deadlock,
               // lock-wait time-out)
  kRefused,    // the server refused the row for its own content (too long, out of range,
               // wrong charset, CHECK, duplicate key): the same row can never be written
};

// The one failure type of the project. A default-constructed Error means success. A failure
// carries a message, an optional numeric code (a server's or client's error number, 0 when there
// is none), its kind, and whether the server denied the account a privilege (which the driver
// that read the server's answer marks, beside the kind). Copyable value; not synchronised.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0, ErrorKind kind = ErrorKind::kPermanent)
      : failed_(true), kind_(kind), code_(code), message_(std::move(message)) {}

  static Error Transient(std::string message, int code = 0) {
    return Error(std::move(message), code, ErrorKind::kTransient);
  }
  static Error Refused(std::string message, int code = 0) {
    return Error(std::move(message), code, ErrorKind::kRefused);
  }
  // A permanent failure for a privilege the server denied the account (to log in, to use a
  // database, to run a statement on a table or column).
  static Error Privilege(std::string message, int code = 0) {
    Error err(std::move(message), code, ErrorKind::kPermanent);
    err.privilege_ = true;
    return err;
  }

  // The same failure (code, kind, privilege mark) with another text, for a layer that adds to
  // or scrubs the message; success stays success.
  Error WithMessage(std::string message) const {
    Error err = *this;
    if (failed_) err.message_ = std::move(message);
    return err;
  }
  // The same failure (message, code, privilege mark) of another kind, for a layer that decides
  // otherwise what trying again can do (holding a write the account may not make until an
  // operator grants it); success stays success.
  Error WithKind(ErrorKind kind) const {
    Error err = *this;
    if (failed_) err.kind_ = kind;
    return err;
  }

  // True for success.
  bool ok() const noexcept { return !failed_; }
  // The failure's text; empty for success.
  const std::string& message() const noexcept { return message_; }
  int code() const noexcept { return code_; }
  // kPermanent for success.
  ErrorKind kind() const noexcept { return kind_; }
  bool transient() const noexcept { return kind_ == ErrorKind::kTransient; }
  bool refused() const noexcept { return kind_ == ErrorKind::kRefused; }
  // True when the server denied the account a privilege; the driver makes such a failure
  // permanent (kind kPermanent): it stays until an operator grants it. False for success.
  bool privilege() const noexcept { return privilege_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  bool failed_ = false;
  bool privilege_ = false;
  ErrorKind kind_ = ErrorKind::kPermanent;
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
