#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace cr::json {

// Error::code() of a failed decode.
enum DecodeCode : int {
  kSyntax = 1,      // not exactly one well-formed JSON value (empty, malformed, trailing content)
  kNotObject = 2,   // the value is a string, number, true, false or array
  kMemberType = 3,  // a member that names a field holds a number, true, false, object or array
  kNullValue = 4,   // the value is the literal null: well-formed, but there is no object to read
};

// One text field to fill: the member name it is read from and the string that receives it.
struct TextField {
  std::string_view name;
  std::string* text;  // borrowed, not null
};

// Decodes `value` as one JSON object and fills `fields` by member name. Pure function of its
// arguments: no global state, no I/O, safe to call from any thread on distinct fields.
//
// - The whole of `value` must be one well-formed JSON value (RFC 8259, no extensions); white
//   space around it is allowed. Nesting depth is bounded only by memory, not by the stack.
// - A member fills the field whose name equals its key; failing that, the first field whose name
//   equals the key under Unicode simple case folding. Members naming no field are ignored, whatever
//   their value. When several members fill one field the last string wins; null changes nothing.
// - Strings are unescaped; ill-formed UTF-8 (one U+FFFD per invalid byte, platform/base/utf8.h)
//   and escapes of unpaired surrogates (one U+FFFD each) are replaced.
// - A failure (see DecodeCode) has a short message naming the byte offset; fields are written only
//   on success, so after a failure every field holds what it held before. The whole document is
//   read even after a member of the wrong type; the first such member is reported.
[[nodiscard]] Error DecodeObject(std::string_view value, std::span<const TextField> fields);

// A field of record type R: its member name and the member that receives it.
template <typename R>
struct FieldOf {
  std::string_view name;
  std::string R::*member;
};

// DecodeObject over the fields of `record` listed in `table`.
template <typename R, std::size_t N>
[[nodiscard]] Error DecodeInto(std::string_view value, const std::array<FieldOf<R>, N>& table,
                               R& record) {
  std::array<TextField, N> fields;
  for (std::size_t i = 0; i < N; ++i) fields[i] = {table[i].name, &(record.*table[i].member)};
  return DecodeObject(value, fields);
}

}  // namespace cr::json
