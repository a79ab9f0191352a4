#include "platform/json/prepare.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace cr::json {
namespace {

// The four hex digits at s[pos], if there are four.
std::optional<char32_t> Hex4(std::string_view s, std::size_t pos) {
  if (pos + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v << 4 | static_cast<char32_t>(d);
  }
  return v;
}

bool IsHighSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool IsLowSurrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNumberChar(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The length of the JSON number at s[pos], or 0 when none starts there or what starts there does
// not end as a number must (it runs on into a digit, '.', an exponent or a sign).
std::size_t NumberLength(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && IsNumberChar(s[i])) return 0;
  return i - pos;
}

// Mends the string whose content starts at doc[i]; returns the position of its closing quote, or
// doc.size() when it has none.
std::size_t PrepareString(std::span<char> buffer, std::size_t i) noexcept {
  const std::string_view doc(buffer.data(), buffer.size());
  for (; i < doc.size(); ++i) {
    const char c = doc[i];
    if (c == '"') return i;
    if (c != '\\' || i + 1 == doc.size()) continue;
    const std::optional<char32_t> cp = doc[i + 1] == 'u' ? Hex4(doc, i + 2) : std::nullopt;
    if (!cp) {
      ++i;  // a one-character escape, or a malformed one the reader reports
      continue;
    }
    std::size_t length = 6;
    bool unpaired = IsLowSurrogate(*cp);
    if (IsHighSurrogate(*cp)) {
      const bool escape_follows = i + 7 < doc.size() && doc[i + 6] == '\\' && doc[i + 7] == 'u';
      const std::optional<char32_t> low = escape_follows ? Hex4(doc, i + 8) : std::nullopt;
      if (low && IsLowSurrogate(*low)) {
        length = 12;
      } else {
        unpaired = true;
      }
    }
    if (unpaired) std::memcpy(buffer.data() + i + 2, "FFFD", 4);
    i += length - 1;
  }
  return i;
}

}  // namespace

void PrepareForReader(std::span<char> buffer) noexcept {
  // Every rewrite lies at or behind the scan's position, and the scan goes on past it.
  const std::string_view doc(buffer.data(), buffer.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (c == '"') {
      i = PrepareString(buffer, i + 1);
    } else if (c == '-' || IsDigit(c)) {
      std::size_t length = NumberLength(doc, i);
      if (length > 1) {
        buffer[i] = '0';
        std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(i + 1), length - 1, ' ');
      }
      // A malformed number is skipped whole, so that no rewrite starts inside it ("--1").
      while (length == 0 && i + 1 < doc.size() && IsNumberChar(doc[i + 1])) ++i;
      if (length > 0) i += length - 1;
    }
  }
}

}  // namespace cr::json
