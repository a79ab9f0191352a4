#include "platform/json/json.h"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stream.h>
#include <rapidjson/reader.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/utf8.h"

namespace cr::json {
namespace {

// The reader's input: a NUL-terminated buffer that it unescapes strings in. Read in place, not
// through a local copy, so that Tell() is current when the handler asks for it.
struct InsituStream : rapidjson::InsituStringStream {
  using rapidjson::InsituStringStream::InsituStringStream;
};

}  // namespace
}  // namespace cr::json

template <>
struct rapidjson::StreamTraits<cr::json::InsituStream> {
  enum { copyOptimization = 0 };
};

namespace cr::json {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipJsonSpace(std::string_view s, std::size_t pos) {
  while (pos < s.size() && IsJsonSpace(s[pos])) ++pos;
  return pos;
}

// The four hex digits at s[pos], if there are four.
std::optional<char32_t> Hex4(std::string_view s, std::size_t pos) {
  if (pos + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v << 4 | static_cast<char32_t>(d);
  }
  return v;
}

bool IsHighSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool IsLowSurrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNumberChar(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The length of the JSON number at s[pos], or 0 when none starts there or what starts there does
// not end as a number must (it runs on into a digit, '.', an exponent or a sign).
std::size_t NumberLength(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && IsNumberChar(s[i])) return 0;
  return i - pos;
}

// `doc` rewritten where the reader departs from JSON, or nothing when there is no such place:
// - An escape of an unpaired surrogate inside a string becomes \uFFFD. The reader rejects an
//   unpaired high surrogate and writes an unpaired low one as raw bytes; this gives both U+FFFD.
// - A number becomes "0" and blanks. The reader rejects well-formed numbers beyond the range of a
//   double (1e400); their value is never used here, only that they are numbers.
// Each rewrite keeps the length, so offsets still refer to the caller's bytes. Strings and numbers
// are found by the JSON lexical rules; in a malformed document a rewrite can only touch bytes at or
// after the first error, and it keeps every well-formed token well-formed and every other byte.
std::optional<std::string> PrepareForReader(std::string_view doc) {
  std::optional<std::string> out;
  const auto rewrite = [&](std::size_t pos, std::string_view with) {
    if (!out) out.emplace(doc);
    out->replace(pos, with.size(), with);
  };
  bool in_string = false;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '-' || IsDigit(c)) {
        std::size_t length = NumberLength(doc, i);
        if (length > 1) rewrite(i, "0" + std::string(length - 1, ' '));
        // A malformed number is skipped whole, so that no rewrite starts inside it ("--1").
        while (length == 0 && i + 1 < doc.size() && IsNumberChar(doc[i + 1])) ++i;
        if (length > 0) i += length - 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 == doc.size()) continue;
    const std::optional<char32_t> cp = doc[i + 1] == 'u' ? Hex4(doc, i + 2) : std::nullopt;
    if (!cp) {
      ++i;  // a one-character escape, or a malformed one the reader reports
      continue;
    }
    std::size_t length = 6;
    bool unpaired = IsLowSurrogate(*cp);
    if (IsHighSurrogate(*cp)) {
      const bool escape_follows = i + 7 < doc.size() && doc[i + 6] == '\\' && doc[i + 7] == 'u';
      const std::optional<char32_t> low = escape_follows ? Hex4(doc, i + 8) : std::nullopt;
      if (low && IsLowSurrogate(*low)) {
        length = 12;
      } else {
        unpaired = true;
      }
    }
    if (unpaired) rewrite(i + 2, "FFFD");
    i += length - 1;
  }
  return out;
}

// What a JSON value is, for the choices the handler makes and the texts it writes.
enum class Kind { kNull, kTrue, kFalse, kNumber, kString, kObject, kArray };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kTrue:
      return "true";
    case Kind::kFalse:
      return "false";
    case Kind::kNumber:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
  }
  return "a value";
}

// Equal under Unicode simple case folding, code point by code point.
bool FoldEqual(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<UChar32>(NextCodePoint(a, &i));
    const auto cb = static_cast<UChar32>(NextCodePoint(b, &j));
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

// The reader's event handler: fills scratch copies of the fields from the members of a top-level
// object and notes what the caller must report. Every event returns true so that the reader goes
// on to the end and a syntax error anywhere takes precedence over the other failures.
class Filler {
 public:
  Filler(std::string_view doc, std::span<const TextField> fields,
         InsituStream& in)
      : doc_(doc), fields_(fields), in_(in), scratch_(fields.size()) {}

  bool Null() { return Scalar(Kind::kNull); }
  bool Bool(bool b) { return Scalar(b ? Kind::kTrue : Kind::kFalse); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Scalar(Kind::kNumber); }
  // Numbers arrive as RawNumber (kParseNumbersAsStringsFlag); these complete the interface.
  bool Int(int) { return Scalar(Kind::kNumber); }
  bool Uint(unsigned) { return Scalar(Kind::kNumber); }
  bool Int64(std::int64_t) { return Scalar(Kind::kNumber); }
  bool Uint64(std::uint64_t) { return Scalar(Kind::kNumber); }
  bool Double(double) { return Scalar(Kind::kNumber); }

  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (Value(Kind::kString)) scratch_[static_cast<std::size_t>(field_)] = ToValidUtf8({s, n});
    return true;
  }

  bool StartObject() {
    Value(Kind::kObject);
    ++depth_;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() {
    Value(Kind::kArray);
    ++depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ != 1) return true;  // only a key of the top-level object can name a field
    field_ = Match({s, n});
    if (field_ < 0) return true;
    key_.assign(s, n);
    // The member's value starts after the colon; the stream stands just after the key.
    std::size_t pos = SkipJsonSpace(doc_, in_.Tell());
    if (pos < doc_.size() && doc_[pos] == ':') pos = SkipJsonSpace(doc_, pos + 1);
    value_offset_ = pos;
    return true;
  }

  // What the top-level value was; meaningful once the reader has succeeded.
  Kind root_kind() const { return root_kind_; }
  const std::optional<std::string>& member_error() const { return member_error_; }

  void Commit() {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (scratch_[i]) *fields_[i].text = std::move(*scratch_[i]);
    }
  }

 private:
  // Notes a value of `kind` that starts at the current depth; true when it is the value of a
  // top-level member that names a field and `kind` is a string.
  bool Value(Kind kind) {
    if (depth_ == 0) {
      root_kind_ = kind;
      return false;
    }
    if (depth_ != 1 || root_kind_ != Kind::kObject || field_ < 0) return false;
    if (kind == Kind::kString) return true;
    if (kind != Kind::kNull && !member_error_) {
      member_error_ = fmt::format("member \"{}\" at offset {} is {}, not a string", key_,
                                  value_offset_, KindName(kind));
    }
    return false;
  }

  bool Scalar(Kind kind) {
    Value(kind);
    return true;
  }

  int Match(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == key) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (FoldEqual(key, fields_[i].name)) return static_cast<int>(i);
    }
    return -1;
  }

  const std::string_view doc_;
  const std::span<const TextField> fields_;
  InsituStream& in_;  // read only: Tell()
  std::vector<std::optional<std::string>> scratch_;  // one per field; set by a string member

  std::size_t depth_ = 0;
  Kind root_kind_ = Kind::kNull;
  int field_ = -1;                // the field the current top-level key names, or -1
  std::string key_;               // that key, when it names one
  std::size_t value_offset_ = 0;  // where its value starts
  std::optional<std::string> member_error_;
};

}  // namespace

Error DecodeObject(std::string_view value, std::span<const TextField> fields) {
  const std::optional<std::string> prepared = PrepareForReader(value);
  const std::string_view doc = prepared ? std::string_view(*prepared) : value;

  // The reader unescapes strings in place, in a copy of its own: `doc` keeps the bytes that the
  // offsets of messages refer to (the reader only writes behind its read position).
  std::string buffer(doc);
  InsituStream in(buffer.data());
  Filler filler(doc, fields, in);
  rapidjson::Reader reader;
  // Iterative: nesting costs heap, not stack. Stop when done: the reader takes a NUL byte for the
  // end of input, so trailing content is checked below against the real length. Numbers as
  // strings: a number is never converted.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult parsed = reader.Parse<kFlags>(in, filler);
  if (parsed.IsError()) {
    return Error(fmt::format("invalid JSON at offset {}: {}", parsed.Offset(),
                             rapidjson::GetParseError_En(parsed.Code())),
                 kSyntax);
  }
  if (const std::size_t end = SkipJsonSpace(doc, in.Tell()); end != doc.size()) {
    return Error(fmt::format("invalid JSON at offset {}: content after the value", end), kSyntax);
  }
  if (filler.root_kind() == Kind::kNull) return Error("null message", kNullValue);
  if (filler.root_kind() != Kind::kObject) {
    return Error(fmt::format("top-level JSON value at offset {} is {}, not an object",
                             SkipJsonSpace(doc, 0), KindName(filler.root_kind())),
                 kNotObject);
  }
  if (filler.member_error()) return Error(*filler.member_error(), kMemberType);
  filler.Commit();
  return Error();
}

}  // namespace cr::json
