#include "utils/convert.h"

#include <charconv>

namespace cr::utils {

std::optional<std::int64_t> ParseDecimal(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  // from_chars accepts '-' but not '+'; a '+' is allowed once, and never before another sign.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  const char* digits = s.data() + (s.front() == '-' ? 1 : 0);
  if (digits == s.data() + s.size() || *digits < '0' || *digits > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace cr::utils
