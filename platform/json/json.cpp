#include "platform/json/json.h"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/utf8.h"
#include "platform/json/prepare.h"

namespace cr::json {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipJsonSpace(std::string_view s, std::size_t pos) {
  while (pos < s.size() && IsJsonSpace(s[pos])) ++pos;
  return pos;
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

// The reader's event handler: notes the strings of the members of a top-level object that name
// fields and what the caller must report. Every event returns true so that the reader goes on to
// the end and a syntax error anywhere takes precedence over the other failures.
class Filler {
 public:
  // `doc` is the caller's document and `buffer` the reader's copy of it, same offsets.
  Filler(std::string_view doc, const char* buffer, std::span<const TextField> fields)
      : doc_(doc), buffer_(buffer), fields_(fields), strings_(fields.size()) {}

  bool Null() { return Scalar(Kind::kNull); }
  bool Bool(bool b) { return Scalar(b ? Kind::kTrue : Kind::kFalse); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Scalar(Kind::kNumber); }
  // Numbers arrive as RawNumber (kParseNumbersAsStringsFlag); these complete the interface.
  bool Int(int) { return Scalar(Kind::kNumber); }
  bool Uint(unsigned) { return Scalar(Kind::kNumber); }
  bool Int64(std::int64_t) { return Scalar(Kind::kNumber); }
  bool Uint64(std::uint64_t) { return Scalar(Kind::kNumber); }
  bool Double(double) { return Scalar(Kind::kNumber); }

  // The reader unescapes each string in place within its own bytes of the buffer, so the text
  // stays there, untouched, until the decode ends.
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (Value(Kind::kString)) strings_[static_cast<std::size_t>(field_)] = std::string_view(s, n);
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
    if (field_ >= 0) key_ = std::string_view(s, n);
    return true;
  }

  // What the top-level value was; meaningful once the reader has succeeded.
  Kind root_kind() const { return root_kind_; }
  const std::optional<std::string>& member_error() const { return member_error_; }

  // Writes the fields that a string member filled, made valid UTF-8.
  void Commit() {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (strings_[i]) *fields_[i].text = ToValidUtf8(*strings_[i]);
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
                                  ValueOffset(), KindName(kind));
    }
    return false;
  }

  bool Scalar(Kind kind) {
    Value(kind);
    return true;
  }

  int Match(std::string_view key) const {
    // Names of one length are common; the first byte settles most of them without a compare.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const std::string_view name = fields_[i].name;
      if (name.size() == key.size() && (key.empty() || name[0] == key[0]) && name == key) {
        return static_cast<int>(i);
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (FoldEqual(key, fields_[i].name)) return static_cast<int>(i);
    }
    return -1;
  }

  // Where the value of the current key starts in `doc_`: past the key's closing quote (the
  // reader has checked the key's escapes), the colon and the white space around it.
  std::size_t ValueOffset() const {
    std::size_t pos = static_cast<std::size_t>(key_.data() - buffer_);
    while (pos < doc_.size() && doc_[pos] != '"') pos += doc_[pos] == '\\' ? 2 : 1;
    pos = SkipJsonSpace(doc_, pos + 1);
    if (pos < doc_.size() && doc_[pos] == ':') pos = SkipJsonSpace(doc_, pos + 1);
    return pos;
  }

  const std::string_view doc_;
  const char* const buffer_;
  const std::span<const TextField> fields_;
  std::vector<std::optional<std::string_view>> strings_;  // per field: the last string member

  std::size_t depth_ = 0;
  Kind root_kind_ = Kind::kNull;
  int field_ = -1;        // the field the current top-level key names, or -1
  std::string_view key_;  // that key, unescaped in the buffer, when it names one
  std::optional<std::string> member_error_;
};

}  // namespace

Error DecodeObject(std::string_view value, std::span<const TextField> fields) {
  // One copy of the document, mended for the reader (same length, same offsets) and then
  // unescaped by it in place: the reader only writes behind its read position.
  std::string buffer(value);
  PrepareForReader(buffer);
  rapidjson::InsituStringStream in(buffer.data());
  Filler filler(value, buffer.data(), fields);
  // The reader's stack of open objects and arrays starts in this frame's buffer, so that a
  // document nested no deeper than a few levels allocates nothing for it.
  alignas(8) char stack_buffer[1024];
  rapidjson::MemoryPoolAllocator<> stack(stack_buffer, sizeof stack_buffer);
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>>
      reader(&stack);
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
  // What the reader left of its copy is unchanged from its read position on.
  if (const std::size_t end = SkipJsonSpace(buffer, in.Tell()); end != buffer.size()) {
    return Error(fmt::format("invalid JSON at offset {}: content after the value", end), kSyntax);
  }
  if (filler.root_kind() == Kind::kNull) return Error("null message", kNullValue);
  if (filler.root_kind() != Kind::kObject) {
    return Error(fmt::format("top-level JSON value at offset {} is {}, not an object",
                             SkipJsonSpace(value, 0), KindName(filler.root_kind())),
                 kNotObject);
  }
  if (filler.member_error()) return Error(*filler.member_error(), kMemberType);
  filler.Commit();
  return Error();
}

}  // namespace cr::json
