#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cr::json {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The code point that starts at s[*pos], advancing *pos past it. An ill-formed sequence gives
// U+FFFD for its maximal subpart (the longest prefix of a well-formed sequence, at least one
// byte), so "\xE2\x82" is one U+FFFD and "\xC0\xAF" is two. Requires *pos < s.size().
char32_t NextCodePoint(std::string_view s, std::size_t* pos) noexcept;

// Appends the UTF-8 form of `cp` (a scalar value) to `out`.
void AppendUtf8(char32_t cp, std::string* out);

// `s` with every ill-formed sequence replaced by U+FFFD as NextCodePoint reads it; well-formed
// text comes back unchanged.
std::string ToValidUtf8(std::string_view s);

}  // namespace cr::json
