// Comment stripping and configuration decoding on arbitrary text. Besides not crashing, leaking,
// hanging or overflowing the stack:
// - StripBlockComments agrees with a plain scan for the pattern /\*[^(*/)]*\*/, and its line
//   shifts account for exactly the line ends it removed;
// - the line that a decoding error names lies within the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/apiconf.h"

namespace {

// Leftmost, non-overlapping matches of "/*", a run of bytes other than '(', ')', '*' and '/',
// then "*/": the run can only end at one of those four bytes, so a match starts at i exactly
// when the first of them after "/*" is a '*' followed by '/'.
std::string ReferenceStrip(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, 2) == "/*") {
      const std::size_t end = s.find_first_of("()*/", i + 2);
      if (end != std::string_view::npos && s.substr(end, 2) == "*/") {
        i = end + 2;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// The number after "line " at the start of an error message, or -1.
long FirstLine(const std::string& message) {
  constexpr std::string_view kPrefix = "line ";
  if (!message.starts_with(kPrefix)) return -1;
  long n = 0;
  std::size_t i = kPrefix.size();
  if (i >= message.size() || message[i] < '0' || message[i] > '9') return -1;
  for (; i < message.size() && message[i] >= '0' && message[i] <= '9' && n < 1'000'000'000; ++i) {
    n = n * 10 + (message[i] - '0');
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<cr::yaml::LineShift> shifts;
  const std::string stripped = cr::config::StripBlockComments(text, &shifts);
  if (stripped != ReferenceStrip(text)) std::abort();
  const auto lines_in = std::count(text.begin(), text.end(), '\n');
  const auto lines_out = std::count(stripped.begin(), stripped.end(), '\n');
  const long removed = shifts.empty() ? 0 : shifts.back().lines;
  if (removed != lines_in - lines_out) std::abort();
  for (std::size_t k = 1; k < shifts.size(); ++k) {
    if (shifts[k].pos < shifts[k - 1].pos || shifts[k].lines <= shifts[k - 1].lines) std::abort();
  }

  cr::config::ConfAPI conf;
  const cr::Error err = cr::config::DecodeConf(text, conf);
  if (!err.ok()) {
    const long line = FirstLine(err.message());
    if (line < 1 || line > lines_in + 1) std::abort();
  }
  return 0;
}
