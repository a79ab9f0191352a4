#include "platform/base/utf8.h"

namespace cr {

char32_t NextCodePoint(std::string_view s, std::size_t* pos) noexcept {
  const std::size_t start = *pos;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(start);
  *pos = start + 1;
  if (lead < 0x80) return lead;

  // Length and the allowed range of the second byte, after the table of well-formed sequences;
  // later bytes are always 80..BF.
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kReplacementCharacter;
  }
  // Cut short or broken: only the lead byte is consumed, and each byte after it is read afresh.
  if (s.size() - start < length) return kReplacementCharacter;
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(start + i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kReplacementCharacter;
    cp = (cp << 6) | (b & 0x3F);
  }
  *pos = start + length;
  return cp;
}

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ToValidUtf8(std::string_view s) {
  // Well-formed runs are copied whole: most text is ASCII or valid, and comes back in one copy.
  std::string out;
  std::size_t pos = 0;
  std::size_t run = 0;  // start of the well-formed bytes not yet copied
  bool replaced = false;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    // A well-formed U+FFFD also reads as the replacement character; writing it anew gives the
    // same three bytes.
    if (NextCodePoint(s, &pos) != kReplacementCharacter) continue;
    if (!replaced) out.reserve(s.size() + 2);
    replaced = true;
    out.append(s, run, start - run);
    AppendUtf8(kReplacementCharacter, &out);
    run = pos;
  }
  if (!replaced) return std::string(s);
  out.append(s, run, s.size() - run);
  return out;
}

bool IsUnicodeSpace(char32_t cp) noexcept {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!IsUnicodeSpace(NextCodePoint(s, &next))) break;
    begin = next;
  }
  // From the end: the last space found by reading forward from `begin` that only space follows.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    const char32_t cp = NextCodePoint(s, &pos);
    if (!IsUnicodeSpace(cp)) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace cr
