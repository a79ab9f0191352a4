// The text forms of values and the printf-style formatter, on values and formats drawn from the
// input, against references built here from the documented rules:
// - integers in decimal, padded to a width by the flags '-' and '0' (zeros after the sign);
// - UTF-8 texts unchanged, padded by code points;
// - floats in their shortest round-trip digits, written plainly for decimal exponents in
//   [-4, 5] and as d.ddde±XX otherwise, and reading back to the same value;
// - lists, ordered and unordered maps, and the blanks Sprint puts between non-texts;
// - any format at all renders without crashing, and a format without '%' comes back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/base/printf.h"
#include "platform/base/textform.h"
#include "platform/base/utf8.h"

namespace {

// Aborting makes libFuzzer report the input as a crash, and unlike assert it still works when
// NDEBUG is defined.
void Check(bool ok) {
  if (!ok) std::abort();
}

// `length` is passed apart from `s` because widths count code points while s.size() counts bytes.
// The '-' flag wins over '0'. With width 5, "-7" becomes "-7   " under '-', "-0007" under '0' and
// "   -7" under neither.
std::string Pad(const std::string& s, std::size_t length, std::size_t width, bool minus, bool zero,
                bool number) {
  if (length >= width) return s;
  const std::size_t fill = width - length;
  if (minus) return s + std::string(fill, ' ');
  if (!zero) return std::string(fill, ' ') + s;
  // Only numbers keep their sign in front of the zeros; the text "-a" at width 4 becomes "00-a".
  const std::size_t sign = number && !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
}

struct Flags {
  bool minus, zero;
  std::size_t width;
  // Width 0 is left out, since a written 0 would read as the zero flag. Both flags with width 12
  // and verb 'd' give "%-012d".
  std::string format(char verb) const {
    std::string f = "%";
    if (minus) f += '-';
    if (zero) f += '0';
    if (width > 0) f += std::to_string(width);
    return f + verb;
  }
};

Flags TakeFlags(FuzzedDataProvider& in) {
  // Braced initialisers are evaluated left to right, so these draws consume the input in a fixed
  // order and a saved input replays the same way.
  return {in.ConsumeBool(), in.ConsumeBool(), in.ConsumeIntegralInRange<std::size_t>(0, 300)};
}

void Integers(FuzzedDataProvider& in) {
  const auto v = in.ConsumeIntegral<std::int64_t>();
  const Flags f = TakeFlags(in);
  const std::string decimal = std::to_string(v);
  Check(cr::TextForm(v) == decimal);
  // The casts keep the low bits, so 200 becomes -56 here and -1 becomes 18446744073709551615
  // below. The 8-bit value must print as a number, not as a character.
  Check(cr::TextForm(static_cast<std::int8_t>(v)) == std::to_string(static_cast<std::int8_t>(v)));
  Check(cr::TextForm(static_cast<std::uint64_t>(v)) ==
        std::to_string(static_cast<std::uint64_t>(v)));
  for (char verb : {'d', 'v', 's'}) {
    Check(cr::Sprintf(f.format(verb), v) ==
          Pad(decimal, decimal.size(), f.width, f.minus, f.zero, true));
  }
  // A verb that does not fit the value gives an error text without padding, whatever the flags: 42
  // under "%5t" is "%!t(42)".
  Check(cr::Sprintf(f.format('t'), v) == "%!t(" + decimal + ")");
}

// Well-formed UTF-8 of code points drawn from the input (surrogates skipped).
std::string TakeUtf8(FuzzedDataProvider& in, std::size_t* code_points) {
  std::string s;
  *code_points = in.ConsumeIntegralInRange<std::size_t>(0, 40);
  for (std::size_t k = 0; k < *code_points; ++k) {
    auto cp = in.ConsumeIntegralInRange<std::uint32_t>(0, 0x10FFFF);
    // A surrogate is replaced rather than dropped, so the string still holds exactly *code_points
    // characters, the length that Pad is given.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    cr::AppendUtf8(cp, &s);
  }
  return s;
}

void Texts(FuzzedDataProvider& in) {
  std::size_t code_points = 0;
  const std::string s = TakeUtf8(in, &code_points);
  const Flags f = TakeFlags(in);
  Check(cr::TextForm(s) == s);
  Check(cr::TextForm(std::string_view(s)) == s);
  for (char verb : {'s', 'v'}) {
    Check(cr::Sprintf(f.format(verb), s) == Pad(s, code_points, f.width, f.minus, f.zero, false));
  }
  Check(cr::Sprintf(f.format('d'), s) == "%!d(" + s + ")");
  const bool b = in.ConsumeBool();
  Check(cr::Sprintf(f.format('t'), b) ==
        Pad(b ? "true" : "false", b ? 4 : 5, f.width, f.minus, f.zero, false));
}

// The expected text of a finite float from its shortest scientific digits.
template <typename F>
std::string ExpectedFloat(F v) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same value. The
  // longest double takes 24 characters, well within the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Check(ec == std::errc());
  const std::string sci(buf, end);
  const std::size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  const int exponent = std::stoi(sci.substr(e + 1));
  // The scientific text already has a signed exponent of at least two digits, so it is the
  // expected form as it stands: 1e6 gives "1e+06", while 123456 has exponent 5 and goes on to the
  // plain form.
  if (exponent < -4 || exponent >= 6) return sci;
  std::string out = negative ? "-" : "";
  if (exponent < 0) {
    // 0.00012 is 1.2e-04: digits "12" and exponent -4 give three zeros after the point.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    // `whole` counts the digits before the point. 1200 has digits "12" and whole 4, so two zeros
    // are added; 12.5 has "125" and whole 2, so the point goes after "12".
    if (digits.size() <= whole) {
      out += digits + std::string(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  return out;
}

template <typename F>
void Float(F v) {
  const std::string got = cr::TextForm(v);
  // NaN must be handled first, since it never equals itself and the read-back comparison would
  // fail. Its sign bit does not show in the text.
  if (std::isnan(v)) {
    Check(got == "NaN");
    return;
  }
  if (std::isinf(v)) {
    Check(got == (v > 0 ? "+Inf" : "-Inf"));
    return;
  }
  Check(got == ExpectedFloat(v));
  F back{};
  auto [end, ec] = std::from_chars(got.data(), got.data() + got.size(), back);
  // The whole text must be consumed, not just a numeric prefix. This comparison takes -0 and 0 as
  // equal; the text comparison above tells them apart.
  Check(ec == std::errc() && end == got.data() + got.size() && back == v);
}

void Floats(FuzzedDataProvider& in) {
  Float(in.ConsumeFloatingPoint<double>());
  Float(in.ConsumeFloatingPoint<float>());
  // Values near the boundaries of the plain form, and raw bit patterns (subnormals, NaNs).
  const int exponent = in.ConsumeIntegralInRange<int>(-7, 8);
  // The product runs from 0 up to 10^(exponent + 1), which covers both sides of the switches near
  // 0.0001 and 1000000.
  Float(std::pow(10.0, exponent) * in.ConsumeProbability<double>() * 10);
  Float(std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>()));
  Float(std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>()));
}

void Composites(FuzzedDataProvider& in) {
  std::vector<std::int64_t> list(in.ConsumeIntegralInRange<std::size_t>(0, 20));
  std::map<std::string, std::int64_t> ordered;
  std::unordered_map<std::string, std::int64_t> unordered;
  std::string want_list = "[";
  for (std::size_t k = 0; k < list.size(); ++k) {
    list[k] = in.ConsumeIntegral<std::int64_t>();
    want_list += (k ? " " : "") + std::to_string(list[k]);
    const std::string key = in.ConsumeRandomLengthString(8);
    // Drawn keys can repeat. Both maps then keep the last value, while the list keeps every one.
    ordered[key] = list[k];
    unordered[key] = list[k];
  }
  Check(cr::TextForm(list) == want_list + "]");
  std::string want_map = "map[";
  for (const auto& [k, v] : ordered) {
    // "map[" is four characters long, so a blank goes before each entry but the first. Walking the
    // ordered map gives ascending keys, and the unordered map must print in that same order.
    want_map += (want_map.size() > 4 ? " " : "") + k + ":" + std::to_string(v);
  }
  want_map += "]";
  Check(cr::TextForm(ordered) == want_map);
  Check(cr::TextForm(unordered) == want_map);
  const std::int64_t* none = nullptr;
  Check(cr::TextForm(none) == "<nil>");
  Check(cr::TextForm(&list) == "&" + want_list + "]");

  const auto a = in.ConsumeIntegral<std::int64_t>(), c = in.ConsumeIntegral<std::int64_t>();
  const std::string b = in.ConsumeRandomLengthString(8);
  // Only the last two arguments are neighbours that are both non-texts, so only they get a blank:
  // 1, "x", 2, 1 gives "1x2 1".
  Check(cr::Sprint(a, b, c, a) ==
        std::to_string(a) + b + std::to_string(c) + " " + std::to_string(a));
}

void Formats(FuzzedDataProvider& in) {
  const std::string format = in.ConsumeRandomLengthString(256);
  const std::int64_t i = in.ConsumeIntegral<std::int64_t>();
  const std::string s = in.ConsumeRandomLengthString(32);
  const std::vector<std::string> list = {s, "x"};
  // No expected text exists for an arbitrary format, so this call only has to return; the
  // arguments mix kinds so that verbs meet both fitting and unfitting values.
  const std::string out = cr::Sprintf(format, i, s, in.ConsumeBool(), 1.5, list, cr::Error(s));
  (void)out;
  if (format.find('%') == std::string::npos) {
    Check(cr::Sprintf(format) == format);
    // An unused argument is reported after the text: "abc" with 7 gives "abc%!(EXTRA 7)".
    Check(cr::Sprintf(format, i) == format + "%!(EXTRA " + std::to_string(i) + ")");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // One group runs per input, chosen by the first draw, and the rest of the bytes feed that group.
  // Draws past the end of the input return the low end of their range, so short inputs still run.
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      Integers(in);
      break;
    case 1:
      Texts(in);
      break;
    case 2:
      Floats(in);
      break;
    case 3:
      Composites(in);
      break;
    default:
      Formats(in);
      break;
  }
  return 0;
}
