/*
 * Expands a printf-like format onto the end of a string. Format copies literal text, parses flags
 * and width into a Spec and passes each argument on to AppendArg, which has the argument render
 * itself and then pads the result in place. A bad verb or a wrong number of arguments shows up as
 * a %! mark in the output.
 */
#include "platform/base/printf.h"

#include <algorithm>
#include <cstddef>

namespace cr::printf_internal {
namespace {

// Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte letter takes one column of the width.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

constexpr std::size_t kMaxWidth = 1 << 16;

struct Spec {
  bool minus = false;
  bool zero = false;
  std::size_t width = 0;
  char verb = 0;
};

// Renders one argument for `spec` and pads it to the width.
void AppendArg(std::string& out, const Spec& spec, const Arg& arg) {
  const std::size_t start = out.size();
  const Rendered kind = arg.render(out, arg.value, spec.verb);
  // The text already rendered is lifted out and wrapped, unpadded: 5 under verb z becomes %!z(5).
  if (kind == Rendered::kBadVerb) {
    std::string value = out.substr(start);
    out.resize(start);
    out += "%!";
    out += spec.verb;
    out += '(';
    out += value;
    out += ')';
    return;
  }
  const std::size_t length = CodePoints(std::string_view(out).substr(start));
  // Also keeps the unsigned subtraction below from wrapping.
  if (length >= spec.width) return;
  const std::size_t fill = spec.width - length;
  if (spec.minus) {
    out.append(fill, ' ');
  } else if (spec.zero) {
    std::size_t at = start;
    // Zeros go after a number's sign: -5 at width 4 becomes -005.
    if (kind == Rendered::kNumber && at < out.size() && (out[at] == '-' || out[at] == '+')) ++at;
    out.insert(at, fill, '0');
  } else {
    out.insert(start, fill, ' ');
  }
}

}  // namespace

void Format(std::string& out, std::string_view format, std::span<const Arg> args) {
  std::size_t next_arg = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    // Without a further %, the count is huge and substr clamps it, copying the whole tail.
    out.append(format.substr(i, percent - i));
    if (percent == std::string_view::npos) break;
    i = percent + 1;
    Spec spec;
    // Takes leading zeros as flags, so %-05d gives both flags and width 5; minus then wins.
    for (; i < format.size() && (format[i] == '-' || format[i] == '0'); ++i) {
      (format[i] == '-' ? spec.minus : spec.zero) = true;
    }
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      // Capped so that a mistyped width cannot ask for gigabytes of padding.
      spec.width = std::min<std::size_t>(spec.width * 10 + (format[i] - '0'), kMaxWidth);
    }
    if (i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out += '%';
    } else if (next_arg < args.size()) {
      AppendArg(out, spec, args[next_arg++]);
    } else {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
    }
  }
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t a = next_arg; a < args.size(); ++a) {
      if (a > next_arg) out += ", ";
      args[a].render(out, args[a].value, 'v');
    }
    out += ')';
  }
}

}  // namespace cr::printf_internal
