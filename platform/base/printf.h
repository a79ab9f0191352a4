#pragma once

#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/textform.h"

// printf-style formatting with the verbs the system uses. Pure functions; safe from any thread.
//
//   %v  the value's text form (textform.h)       %s  the same; for texts: the text unchanged
//   %d  an integer or enum in decimal             %t  a bool as true or false
//   %%  a percent sign
//
// Flags and width go between '%' and the verb: a decimal width pads the value with blanks on
// the left to that many characters (code points of UTF-8 text); '-' pads on the right instead;
// '0' pads with zeros, after the sign for numbers ("%04d" of -7 is "-007"); '-' wins over '0'.
// A value longer than the width is not cut.
//
// Mistakes show in the output instead of failing: a verb that does not fit its value gives
// "%!d(value)", a verb without a value "%!d(MISSING)", values without a verb are appended as
// "%!(EXTRA value, value)", and a '%' that ends the format "%!(NOVERB)".
namespace cr {

namespace printf_internal {

enum class Rendered { kText, kNumber, kBadVerb };

// Appends `value` (a `const T*`) for `verb` and says what it appended.
template <typename T>
Rendered Render(std::string& out, const void* value, char verb) {
  const T& v = *static_cast<const T*>(value);
  constexpr bool kInteger =
      (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;
  constexpr Rendered kKind =
      kInteger || std::is_floating_point_v<T> ? Rendered::kNumber : Rendered::kText;
  switch (verb) {
    case 'v':
    case 's':
      AppendTextForm(out, v);
      return kKind;
    case 'd':
      if constexpr (kInteger) {
        AppendTextForm(out, v);
        return Rendered::kNumber;
      }
      break;
    case 't':
      if constexpr (std::is_same_v<T, bool>) {
        AppendTextForm(out, v);
        return Rendered::kText;
      }
      break;
  }
  AppendTextForm(out, v);
  return Rendered::kBadVerb;
}

struct Arg {
  const void* value;
  Rendered (*render)(std::string& out, const void* value, char verb);
};

void Format(std::string& out, std::string_view format, std::span<const Arg> args);

}  // namespace printf_internal

// Appends `format` with `args` substituted to `out`.
template <typename... Ts>
void AppendSprintf(std::string& out, std::string_view format, const Ts&... args) {
  const printf_internal::Arg list[sizeof...(Ts) + 1] = {
      {static_cast<const void*>(&args), &printf_internal::Render<Ts>}..., {nullptr, nullptr}};
  printf_internal::Format(out, format, std::span(list, sizeof...(Ts)));
}

// `format` with `args` substituted.
template <typename... Ts>
std::string Sprintf(std::string_view format, const Ts&... args) {
  std::string out;
  AppendSprintf(out, format, args...);
  return out;
}

}  // namespace cr
