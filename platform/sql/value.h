#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cr::sql {

// The SQL NULL.
struct Null {
  friend bool operator==(Null, Null) = default;
};

// Raw bytes as a driver delivers them (a column sent as text by the server, a binary column). Kept
// apart from text so that callers can tell what the driver said; both hold any bytes.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// An instant with the zone offset it was written in: `time` is the instant (UTC); `offset` is how
// far the zone of the value is ahead of UTC.
struct DateTime {
  std::chrono::sys_time<std::chrono::nanoseconds> time;
  std::chrono::minutes offset{0};
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// One column value or one statement argument, of the kind the driver delivers or the caller gives.
// Integers convert by signedness (signed to int64, unsigned to uint64), `char*` and strings to
// text, std::optional to NULL when empty. Copyable value; not synchronised.
class Value {
 public:
  enum class Kind { kNull, kBytes, kText, kInt64, kUint64, kDouble, kFloat, kBool, kDateTime };
  // Alternatives in the order of Kind.
  using Storage = std::variant<Null, Bytes, std::string, std::int64_t, std::uint64_t, double, float,
                               bool, DateTime>;

  Value() = default;
  Value(Null) {}
  Value(std::nullptr_t) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  template <std::signed_integral T>
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(v) {}
  Value(DateTime v) : v_(v) {}
  template <typename T>
    requires std::constructible_from<Value, T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::kNull; }
  // The alternative of type T, or nullptr when the value holds another kind.
  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  const Storage& storage() const noexcept { return v_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

// Statement arguments, bound to the statement's `?` placeholders in order.
using Args = std::vector<Value>;

// The value as text, by kind: bytes and text unchanged; NULL empty; integers in decimal; floats
// in their shortest round-trip digits (32-bit floats with 32-bit digits), plain when the decimal
// exponent is within [-4, 5], otherwise d.ddde±XX, and NaN, +Inf, -Inf; booleans true/false;
// date-times in RFC 3339 with the fraction to nanoseconds, trailing zeros dropped, and Z or ±hh:mm.
std::string ToText(const Value& v);

}  // namespace cr::sql
