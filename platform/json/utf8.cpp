#include "platform/json/utf8.h"

namespace cr::json {

char32_t NextCodePoint(std::string_view s, std::size_t* pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(*pos);
  ++*pos;
  if (lead < 0x80) return lead;

  // Length and the allowed range of the second byte, after the table of well-formed sequences;
  // later bytes are always 80..BF.
  int length = 0;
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

  char32_t cp = lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    if (*pos >= s.size()) return kReplacementCharacter;
    const unsigned char b = byte(*pos);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kReplacementCharacter;
    cp = (cp << 6) | (b & 0x3F);
    ++*pos;
  }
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
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    // A well-formed U+FFFD also reads as the replacement character; writing it anew gives the
    // same three bytes.
    if (NextCodePoint(s, &pos) != kReplacementCharacter) continue;
    if (run == 0) out.reserve(s.size() + 2);
    out.append(s, run, start - run);
    AppendUtf8(kReplacementCharacter, &out);
    run = pos;
  }
  if (run == 0) return std::string(s);
  out.append(s, run, s.size() - run);
  return out;
}

}  // namespace cr::json
