#pragma once

#include <span>

// The two places where RapidJSON's reader departs from JSON, mended before it reads a document:
// - an escape of an unpaired surrogate inside a string: the reader rejects an unpaired high
//   surrogate and writes an unpaired low one as three raw bytes; both become \uFFFD;
// - a well-formed number beyond the range of a double (1e400), which the reader rejects: every
//   number of more than one character becomes "0" and blanks (a number's value is never used
//   here, only that it is one).
namespace cr::json {

// Rewrites `doc` in place as above, keeping its length, so offsets into it still refer to the
// caller's bytes. Strings and numbers are found by the JSON lexical rules; in a malformed
// document a rewrite can only touch bytes at or after the first error, and it keeps every
// well-formed token well-formed and every other byte.
void PrepareForReader(std::span<char> doc) noexcept;

}  // namespace cr::json
