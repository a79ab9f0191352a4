// The UTF-8 functions of platform/base on arbitrary bytes, against a reader of the Unicode table
// written apart (fuzz/utf8_reference.h):
// - ToValidUtf8 keeps every well-formed sequence and gives one U+FFFD for each other byte; its
//   result is well-formed and comes back unchanged;
// - NextCodePoint steps over exactly the reference's sequences, and over one byte elsewhere;
// - TrimUnicodeSpace cuts only whole white-space code points from the ends, and trimming again
//   changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/utf8_reference.h"
#include "platform/base/utf8.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// True when `part` is nothing but white-space code points.
bool AllSpace(std::string_view part) {
  for (std::size_t i = 0; i < part.size();) {
    if (cr::fuzz::WellFormedLength(part, i) == 0) return false;
    if (!cr::IsUnicodeSpace(cr::NextCodePoint(part, &i))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  std::string want;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = cr::fuzz::WellFormedLength(s, i);
    std::size_t next = i;
    const char32_t cp = cr::NextCodePoint(s, &next);
    Check(next == i + (n == 0 ? 1 : n));
    Check(n != 0 || cp == cr::kReplacementCharacter);
    if (n == 0) {
      want += "\xEF\xBF\xBD";
    } else {
      want.append(s.substr(i, n));
    }
    i = next;
  }
  const std::string valid = cr::ToValidUtf8(s);
  Check(valid == want);
  Check(cr::fuzz::IsUtf8(valid));
  Check(cr::ToValidUtf8(valid) == valid);

  const std::string_view trimmed = cr::TrimUnicodeSpace(s);
  Check(trimmed.empty() ||
        (trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size()));
  const std::size_t begin = trimmed.empty() ? s.size() : trimmed.data() - s.data();
  Check(AllSpace(s.substr(0, begin)));
  if (!trimmed.empty()) Check(AllSpace(s.substr(begin + trimmed.size())));
  Check(cr::TrimUnicodeSpace(trimmed) == trimmed);
  return 0;
}
