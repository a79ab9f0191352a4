#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <iterator>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"

// The default text form of values, used wherever the system prints "%v" and by the logger's
// Error/Info. Pure functions; safe from any thread.
//
//   text (std::string, std::string_view, const char*, char arrays)   unchanged
//   bool                                                             true / false
//   integers, including char types, and enums                        decimal
//   floating point   shortest digits that read back to the same value, in exponent form
//                    ("1e+06", "1.5e-07") when the decimal exponent is below -4 or at least 6;
//                    NaN, +Inf, -Inf
//   cr::Error        its message (empty for success)
//   records          "{" fields in declaration order separated by single blanks "}"
//   maps             "map[" key:value entries in ascending key order separated by blanks "]"
//   other ranges     "[" elements separated by single blanks "]"
//   pointers         "&" and the pointee's form; "<nil>" for a null pointer
//
// A record opts in with one function found by argument-dependent lookup that returns its fields
// in declaration order as a tuple, usually a hidden friend:
//
//   struct KafkaConfig {
//     std::vector<std::string> brokers; std::string groupid; ...
//     friend auto TextFields(const KafkaConfig& c) { return std::tie(c.brokers, c.groupid, ...); }
//   };
//
// A type with no text form is a compile error.
namespace cr {

// Appends the floating-point form above: the shortest digits that read back to `value`, plain
// when the decimal exponent lies in [-4, 5], otherwise "1e+06", "1.5e-07"; NaN, +Inf, -Inf.
// A float gets the shortest digits of the float, not of the double it widens to.
void AppendFloat(std::string& out, double value);
void AppendFloat(std::string& out, float value);

// True for the types printed unchanged as texts (and counted as texts by Sprint).
template <typename T>
concept IsText =
    std::is_convertible_v<const T&, std::string_view> &&
    (std::is_same_v<std::remove_cvref_t<T>, std::string> ||
     std::is_same_v<std::remove_cvref_t<T>, std::string_view> ||
     std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>);

template <typename T>
concept TextRecord = requires(const T& v) { TextFields(v); };

template <typename T>
concept TextMap = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <typename T>
void AppendTextForm(std::string& out, const T& value);

namespace textform_internal {

// Writes the blank between elements: nothing before the first one.
class Blanks {
 public:
  void operator()(std::string& out) {
    if (!first_) out += ' ';
    first_ = false;
  }

 private:
  bool first_ = true;
};

// Maps whose iteration order is already ascending by key need no sort.
template <typename T>
constexpr bool kOrderedByKey = false;
template <typename T>
  requires requires { typename T::key_compare; }
constexpr bool kOrderedByKey<T> =
    std::is_same_v<typename T::key_compare, std::less<typename T::key_type>> ||
    std::is_same_v<typename T::key_compare, std::less<>>;

template <typename T>
void AppendMap(std::string& out, const T& map) {
  out += "map[";
  auto entry = [&out, blank = Blanks()](const auto& kv) mutable {
    blank(out);
    AppendTextForm(out, kv.first);
    out += ':';
    AppendTextForm(out, kv.second);
  };
  if constexpr (kOrderedByKey<T>) {
    std::ranges::for_each(map, entry);
  } else {
    std::vector<const typename T::value_type*> sorted;
    for (const auto& kv : map) sorted.push_back(&kv);
    std::ranges::sort(sorted, std::less<>{},
                      [](const auto* kv) -> const auto& { return kv->first; });
    for (const auto* kv : sorted) entry(*kv);
  }
  out += ']';
}

}  // namespace textform_internal

// Appends the text form of `value` to `out`.
template <typename T>
void AppendTextForm(std::string& out, const T& value) {
  if constexpr (IsText<T>) {
    out.append(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += fmt::format_int(value).c_str();
  } else if constexpr (std::is_enum_v<T>) {
    out += fmt::format_int(static_cast<std::underlying_type_t<T>>(value)).c_str();
  } else if constexpr (std::is_floating_point_v<T>) {
    if constexpr (std::is_same_v<T, float>) {
      AppendFloat(out, value);
    } else {
      AppendFloat(out, static_cast<double>(value));
    }
  } else if constexpr (std::is_same_v<T, Error>) {
    out += value.message();
  } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    if (value == nullptr) {
      out += "<nil>";
    } else {
      out += '&';
      AppendTextForm(out, *value);
    }
  } else if constexpr (TextRecord<T>) {
    out += '{';
    std::apply(
        [&out](const auto&... field) {
          textform_internal::Blanks blank;
          ((blank(out), AppendTextForm(out, field)), ...);
        },
        TextFields(value));
    out += '}';
  } else if constexpr (TextMap<T>) {
    textform_internal::AppendMap(out, value);
  } else if constexpr (std::ranges::input_range<const T>) {
    out += '[';
    textform_internal::Blanks blank;
    for (const auto& element : value) {
      blank(out);
      AppendTextForm(out, element);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type; a record provides TextFields");
  }
}

// The text form of `value`.
template <typename T>
std::string TextForm(const T& value) {
  std::string out;
  AppendTextForm(out, value);
  return out;
}

// Appends the text forms of `values` one after the other, with a single blank between two
// adjacent values only when neither of them is a text: Sprint("x", 1, 2) is "x1 2".
template <typename... Ts>
void AppendSprint(std::string& out, const Ts&... values) {
  [[maybe_unused]] bool after_text = true;  // also true before the first value: no blank there
  (
      [&] {
        if (!after_text && !IsText<Ts>) out += ' ';
        after_text = IsText<Ts>;
        AppendTextForm(out, values);
      }(),
      ...);
}

template <typename... Ts>
std::string Sprint(const Ts&... values) {
  std::string out;
  AppendSprint(out, values...);
  return out;
}

}  // namespace cr
