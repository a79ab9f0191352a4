// The lenient integer parse against a plain digit loop: both must accept the same texts and give
// the same values, and Atoi must fall back to its first default exactly where the parse fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "utils/convert.h"

namespace {

// An optional single sign, one or more ASCII digits, nothing else, accumulated as a magnitude
// that may not pass 2^63 (negative) or 2^63 - 1 (positive).
std::optional<std::int64_t> Reference(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int64_t> got = cr::utils::ParseDecimal(s);
  if (got != Reference(s)) std::abort();
  constexpr std::int64_t kDefault = -424242;
  if (cr::utils::Atoi(s, kDefault, 1, 2) != got.value_or(kDefault)) std::abort();
  if (cr::utils::Atoi(s) != got.value_or(0)) std::abort();
  return 0;
}
