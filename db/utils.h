#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>

#include "utils/convert.h"

namespace cr::db {

// The integer written in `s` (optional sign, decimal digits, signed 64-bit range), else the first
// default given, else 0; further defaults are ignored. The project's one lenient parse.
inline std::int64_t Atoi(std::string_view s) noexcept { return utils::Atoi(s); }
template <std::integral... Ignored>
std::int64_t Atoi(std::string_view s, std::int64_t d, Ignored...) noexcept {
  return utils::Atoi(s, d);
}
// Same as Atoi.
inline std::int64_t Atoi64(std::string_view s) noexcept { return utils::Atoi(s); }
template <std::integral... Ignored>
std::int64_t Atoi64(std::string_view s, std::int64_t d, Ignored...) noexcept {
  return utils::Atoi(s, d);
}

}  // namespace cr::db
