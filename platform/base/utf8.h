#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as the system reads and writes it. Ill-formed text is made valid by replacing each byte
// that is not part of a well-formed sequence with U+FFFD, one replacement per byte: a sequence cut
// short ("\xE2\x82"), an overlong form ("\xC0\xAF"), an encoded surrogate ("\xED\xA0\x80") and a
// stray byte alike. Pure functions; safe from any thread.
namespace cr {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The code point of the well-formed sequence that starts at s[*pos], advancing *pos past it; when
// none starts there, U+FFFD, advancing *pos by one byte. Requires *pos < s.size().
char32_t NextCodePoint(std::string_view s, std::size_t* pos) noexcept;

// Appends the UTF-8 form of `cp` (a scalar value: at most U+10FFFF, not a surrogate) to `out`.
void AppendUtf8(char32_t cp, std::string* out);

// `s` with every byte outside a well-formed sequence replaced by U+FFFD; well-formed text comes
// back unchanged.
std::string ToValidUtf8(std::string_view s);

// True for the code points of Unicode's White_Space property: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t cp) noexcept;

// `s` without the Unicode white space at either end. Bytes of ill-formed sequences are not space.
std::string_view TrimUnicodeSpace(std::string_view s) noexcept;

}  // namespace cr
