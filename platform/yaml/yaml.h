#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace cr::yaml {

// One node of a parsed document. Aliases are resolved: an alias is the very node it names.
struct Node {
  enum class Kind : std::uint8_t { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  // A scalar whose type comes from its text (written without quotes, block style or a !!str
  // tag): it may read as null, a boolean, an integer or a float.
  bool plain = false;
  int line = 0;      // 1-based line in the source text
  std::string text;  // a scalar's value, after YAML's unquoting and folding
  // A sequence's items, or a mapping's keys and values alternating, duplicates kept in order.
  std::vector<const Node*> children;
};

// Lines that an earlier rewrite of the text (such as removed comments) took out: text at or
// after byte `pos` of the parsed text came from `lines` lines further down in the source.
// Entries are in ascending `pos`, and `lines` is cumulative.
struct LineShift {
  std::size_t pos;
  int lines;
};

// The first document of a YAML text, as a tree that owns its nodes. Move-only.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses `text`. Failures: a syntax error, an alias to a node that contains it, or nesting
  // deeper than kMaxDepth levels; the message names the source line and column. Never throws.
  static Result<Document> Parse(std::string_view text, const std::vector<LineShift>& shifts = {});

  static constexpr int kMaxDepth = 256;

  // The document's top node: a null node for an empty text.
  const Node& root() const { return *root_; }

 private:
  friend class Builder;
  std::deque<Node> nodes_;  // a deque keeps node addresses stable as it grows
  const Node* root_ = nullptr;
};

// A member of a record that a mapping key decodes into. A record type R is decodable when a
// function `Fields(std::type_identity<R>)`, found by argument-dependent lookup, returns a tuple
// of Field<R, T>; T is std::string, std::int64_t, bool, std::vector<std::string>, another
// decodable record, or std::optional of a decodable record (empty while its key is absent).
// `check`, when given, judges a decoded value: it returns what is wrong with it, or an empty
// text for a value the field takes.
template <typename R, typename T>
struct Field {
  std::string_view key;
  T R::*member;
  std::string_view (*check)(const T&) = nullptr;
};
template <typename R, typename T>
Field(std::string_view, T R::*) -> Field<R, T>;
template <typename R, typename T>
Field(std::string_view, T R::*, std::string_view (*)(const T&)) -> Field<R, T>;

template <typename R>
concept Record = requires { Fields(std::type_identity<R>{}); };

// Decodes YAML nodes into records by the lenient rules of YAML 1.1:
// - keys match exactly; keys the record lacks are ignored, absent keys leave their fields;
// - a later key wins over an earlier one, and a record given twice is decoded twice in place;
// - "<<" merges the mapping (or the sequence of mappings, earlier ones first) it names; the
//   mapping's own keys win over merged ones;
// - text takes any scalar as written; integers take decimal, 0x, 0b, leading-zero octal and
//   underscores, and floats cut to their integer part; booleans take the YAML 1.1 words;
//   lists take a sequence of scalars; null or empty gives the zero value; an optional record
//   given (null included) holds the record's own initial values, then its keys;
// - a value of the wrong kind, or one its field's check refuses, leaves its field unchanged and
//   adds a fault naming its line and key, and decoding goes on with the other keys.
// Not thread-safe; one decoder per decoding.
class Decoder {
 public:
  template <Record R>
  void Decode(const Node& node, R& out) {
    Path root{nullptr, {}};
    DecodeValue(node, out, root);
  }

  // One line per fault, "line <n>: <key>: <what>", in document order.
  const std::vector<std::string>& faults() const { return faults_; }

  // Bounds the work of merge keys, so that merges of merges can't multiply without limit.
  static constexpr std::size_t kMaxMergedEntries = 1 << 20;
  static constexpr int kMaxMergeDepth = 32;

 private:
  // The key chain of the value being decoded, for fault messages.
  struct Path {
    const Path* parent;
    std::string_view key;
  };

  void DecodeValue(const Node& node, std::string& out, const Path& path);
  void DecodeValue(const Node& node, std::int64_t& out, const Path& path);
  void DecodeValue(const Node& node, bool& out, const Path& path);
  void DecodeValue(const Node& node, std::vector<std::string>& out, const Path& path);

  template <Record R>
  void DecodeValue(const Node& node, R& out, const Path& path) {
    if (node.kind == Node::Kind::kNull) {
      out = R{};
      return;
    }
    if (node.kind != Node::Kind::kMapping) {
      fault(node, path, "cannot decode " + describe(node) + " into a mapping");
      return;
    }
    DecodeMapping(node, path, [&](std::string_view key, const Node& value, const Path& at) {
      std::apply(
          [&](const auto&... field) {
            (void)((field.key == key &&
                    (decodeField(value, out.*(field.member), field, at), true)) ||
                   ...);
          },
          Fields(std::type_identity<R>{}));
    });
  }

  template <Record R>
  void DecodeValue(const Node& node, std::optional<R>& out, const Path& path) {
    R value = out.value_or(R{});
    const std::size_t faults_before = faults_.size();
    DecodeValue(node, value, path);
    // A mapping holds the record even when some of its keys were refused.
    if (faults_.size() == faults_before || node.kind == Node::Kind::kMapping) {
      out = std::move(value);
    }
  }

  template <typename T, typename F>
  void decodeField(const Node& node, T& out, const F& field, const Path& path) {
    if (field.check == nullptr) {
      DecodeValue(node, out, path);
      return;
    }
    T value = out;
    const std::size_t faults_before = faults_.size();
    DecodeValue(node, value, path);
    if (faults_.size() != faults_before) return;
    if (const std::string_view wrong = field.check(value); !wrong.empty()) {
      fault(node, path, std::string(wrong));
      return;
    }
    out = std::move(value);
  }

  using EntryFn = std::function<void(std::string_view, const Node&, const Path&)>;
  // Calls `entry` for each key of `mapping` and of the mappings it merges, merged ones first.
  void DecodeMapping(const Node& mapping, const Path& path, const EntryFn& entry,
                     int merge_depth = 0);
  void fault(const Node& node, const Path& path, std::string_view what);
  static std::string describe(const Node& node);

  std::vector<std::string> faults_;
  std::size_t merged_entries_ = 0;
};

// Parses `text` and decodes its first document into `out`. On a syntax error nothing is
// decoded and the error names the line; on faults of kind every other key is decoded and the
// error holds one line per fault. Never throws.
template <Record R>
Error DecodeInto(std::string_view text, const std::vector<LineShift>& shifts, R& out) {
  auto [doc, err] = Document::Parse(text, shifts);
  if (!err.ok()) return err;
  Decoder decoder;
  decoder.Decode(doc.root(), out);
  if (decoder.faults().empty()) return {};
  std::string message;
  for (const std::string& line : decoder.faults()) {
    if (!message.empty()) message += '\n';
    message += line;
  }
  return Error(std::move(message));
}

}  // namespace cr::yaml
