#include "platform/base/textform.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace cr {
namespace {

// Exponent form below 1e-4 and from 1e6 on, as the %g convention does with precision 6.
template <typename F>
void AppendShortest(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return;  // cannot happen with 64 bytes
  std::string_view sci(buf, end - buf);
  const char* exponent_text = buf + sci.find('e') + 1;
  if (*exponent_text == '+') ++exponent_text;  // from_chars takes no '+'
  int exponent = 0;
  std::from_chars(exponent_text, end, exponent);
  if (exponent < -4 || exponent >= 6) {
    out += sci;
    return;
  }
  const auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (fixed.ec == std::errc()) out.append(buf, fixed.ptr);
}

}  // namespace

void AppendFloat(std::string& out, double value) { AppendShortest(out, value); }
void AppendFloat(std::string& out, float value) { AppendShortest(out, value); }

}  // namespace cr
