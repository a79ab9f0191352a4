#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cr::utils {

// The one strict decimal parse behind every lenient Atoi: an optional single '+' or '-', then one
// or more ASCII digits, nothing else, within the signed 64-bit range. No value otherwise (never a
// clamped one).
std::optional<std::int64_t> ParseDecimal(std::string_view s) noexcept;

// The integer written in `s`, else the first default given, else 0. Further defaults are ignored.
inline std::int64_t Atoi(std::string_view s) noexcept { return ParseDecimal(s).value_or(0); }
template <std::integral... Ignored>
std::int64_t Atoi(std::string_view s, std::int64_t d, Ignored...) noexcept {
  return ParseDecimal(s).value_or(d);
}

}  // namespace cr::utils
