/*
 * Reads one YAML document into a tree of nodes and later turns nodes into typed values.
 * Document::Parse runs the yaml-cpp parser with a Builder as its event handler; the Builder keeps
 * the open sequences and mappings on a stack, so a new node lands in the innermost one, and an
 * alias adds another pointer to an existing node. The Decoder resolves a plain scalar from its
 * text only once the wanted type is known. A syntax error ends the parse, while decoding faults
 * are collected and decoding goes on.
 */
#include "platform/yaml/yaml.h"

#include <fmt/core.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <spanstream>

namespace cr::yaml {

namespace {

// A parse failure of our own (too deep, an alias into its own node), with its position.
struct BuildError {
  YAML::Mark mark;
  std::string message;
};

int SourceLine(const std::vector<LineShift>& shifts, const YAML::Mark& mark) {
  // The last shift at or before the position applies.
  auto after = std::upper_bound(shifts.begin(), shifts.end(), static_cast<std::size_t>(mark.pos),
                                [](std::size_t pos, const LineShift& s) { return pos < s.pos; });
  return mark.line + 1 + (after == shifts.begin() ? 0 : std::prev(after)->lines);
}

}  // namespace

// Builds a Document from the parser's events. Every node that opens is checked against the
// depth limit before the parser descends into it, so no input can make the parser recurse
// deeper than that.
class Builder final : public YAML::EventHandler {
 public:
  Builder(Document& doc, const std::vector<LineShift>& shifts) : doc_(doc), shifts_(shifts) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(NewNode(Node::Kind::kNull, mark), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw BuildError{mark, "unknown alias"};
    // A node's anchor is recorded before its children arrive, so an alias inside the node is found
    // above; adding it would make the tree cyclic.
    if (std::find(open_.begin(), open_.end(), it->second) != open_.end()) {
      throw BuildError{mark, "an alias refers to a node that contains it"};
    }
    add(it->second, 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node* node = NewNode(Node::Kind::kScalar, mark);
    // "?" marks an untagged plain scalar and "!" a quoted or block one; other explicit tags
    // than !!str leave the type to the text, as for a plain scalar.
    node->plain = tag != "!" && tag != "tag:yaml.org,2002:str";
    node->text = value;
    add(node, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(NewNode(Node::Kind::kSequence, mark), anchor, mark);
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(NewNode(Node::Kind::kMapping, mark), anchor, mark);
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  Node* NewNode(Node::Kind kind, const YAML::Mark& mark) {
    // Pointers to earlier nodes sit in open_, anchors_ and the children lists, so the container
    // must leave its elements in place as it grows.
    Node& node = doc_.nodes_.emplace_back();
    node.kind = kind;
    node.line = SourceLine(shifts_, mark);
    return &node;
  }
  // Links the node into the innermost open collection or, with none open, makes it the root. A
  // mapping's children thus alternate key and value, the layout DecodeMapping steps through in
  // pairs.
  void add(Node* node, YAML::anchor_t anchor) {
    if (anchor != 0) anchors_[anchor] = node;
    if (open_.empty()) {
      if (doc_.root_ == nullptr) doc_.root_ = node;
    } else {
      open_.back()->children.push_back(node);
    }
  }
  // The node is added to its parent before it is pushed; the other order would make it its own
  // child. The matching end event pops it.
  void open(Node* node, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (open_.size() >= Document::kMaxDepth) {
      throw BuildError{mark, fmt::format("nesting deeper than {} levels", Document::kMaxDepth)};
    }
    add(node, anchor);
    open_.push_back(node);
  }

  Document& doc_;
  const std::vector<LineShift>& shifts_;
  std::vector<Node*> open_;
  std::map<YAML::anchor_t, Node*> anchors_;
};

// Parses only the first document in the text. A failure is returned in a fresh Result, so a
// half-built tree does not get out.
Result<Document> Document::Parse(std::string_view text, const std::vector<LineShift>& shifts) {
  Result<Document> result;
  Document& doc = result.value;
  auto failed = [&](int line, int column, std::string_view what) {
    Result<Document> failure;
    failure.err = Error(fmt::format("line {}, column {}: {}", line, column + 1, what));
    return failure;
  };
  try {
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    YAML::Parser parser(in);
    Builder builder(doc, shifts);
    parser.HandleNextDocument(builder);
  } catch (const BuildError& e) {
    return failed(SourceLine(shifts, e.mark), e.mark.column, e.message);
  } catch (const YAML::ParserException& e) {
    return failed(SourceLine(shifts, e.mark), e.mark.column, e.msg);
  } catch (const std::exception& e) {
    return failed(1, 0, e.what());
  }
  // Text with no node in it, such as an empty file, triggers no event that adds one; this node
  // makes sure a successful parse has a root.
  if (doc.root_ == nullptr) {
    Node& empty = doc.nodes_.emplace_back();
    empty.line = 1;
    doc.root_ = &empty;
  }
  return result;
}

namespace {

bool IsNull(const Node& node) { return node.kind == Node::Kind::kNull; }

std::optional<bool> ResolveBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  if (std::ranges::find(kTrue, s) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, s) != std::end(kFalse)) return false;
  return std::nullopt;
}

// Out of range is kept apart from not an integer: the decoder reports the first as a fault and
// tries the second as a float.
enum class IntForm { kNotInteger, kOutOfRange, kValue };

// The YAML 1.1 integer forms: [-+]? then 0b[01_]+, 0x[0-9a-fA-F_]+, 0[0-7_]+ or
// [1-9][0-9_]* / 0, with at least one digit besides the underscores.
IntForm ResolveInt(std::string_view s, std::int64_t& value) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.starts_with("0b")) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s.front() == '0') {
    // A lone 0 does not come here and is read in base 10. 010 gives 8, and 09 is no integer
    // because 9 is not an octal digit.
    base = 8;
    s.remove_prefix(1);
  } else if (s.empty() || s.front() < '0' || s.front() > '9') {
    return IntForm::kNotInteger;
  }
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  if (digits.empty()) return IntForm::kNotInteger;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Tested before the range, since from_chars consumes all matching digits even when they
  // overflow: a huge number with letters after it is not an integer, rather than out of range.
  if (end != digits.data() + digits.size()) return IntForm::kNotInteger;
  if (ec == std::errc::result_out_of_range) return IntForm::kOutOfRange;
  if (ec != std::errc()) return IntForm::kNotInteger;
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  if (magnitude > kMaxMagnitude || (!negative && magnitude == kMaxMagnitude)) {
    return IntForm::kOutOfRange;
  }
  // Negated while still unsigned, because 2^63 does not fit a positive int64; 0 - 2^63 wraps to
  // 2^63, which casts to the smallest int64.
  value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return IntForm::kValue;
}

// The YAML 1.1 float forms: [-+]? digits and underscores with one '.', an optional exponent,
// and .inf / .nan in their three spellings.
std::optional<double> ResolveFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (body == inf) return negative ? -HUGE_VAL : HUGE_VAL;
  }
  for (std::string_view nan : {".nan", ".NaN", ".NAN"}) {
    // Compared with the sign still on, so -.nan is not a float although -.inf is.
    if (s == nan) return std::nan("");
  }
  const std::size_t e = body.find_first_of("eE");
  std::string number = negative ? "-" : "";
  int dots = 0;
  bool digit = false;
  for (char c : body.substr(0, e)) {
    if (c == '_') continue;
    if (c == '.') {
      ++dots;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return std::nullopt;
    }
    number += c;
  }
  // The dot is required: 1e3 is not a float here, while 1.e3 is 1000.
  if (dots != 1 || !digit) return std::nullopt;
  if (e != std::string_view::npos) {
    std::string_view exponent = body.substr(e + 1);
    number += 'e';
    if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) {
      number += exponent.front();
      exponent.remove_prefix(1);
    }
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (exponent.empty() || !std::ranges::all_of(exponent, isDigit)) {
      return std::nullopt;
    }
    number += exponent;
  }
  // For example, -1_0.5e+2 arrives here as -10.5e+2 and gives -1050. A leading plus was dropped
  // because from_chars does not accept one.
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (end != number.data() + number.size() || ec == std::errc::invalid_argument) {
    return std::nullopt;
  }
  return ec == std::errc::result_out_of_range ? (negative ? -HUGE_VAL : HUGE_VAL) : value;
}

}  // namespace

std::string Decoder::describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kSequence:
      return "a sequence";
    case Node::Kind::kMapping:
      return "a mapping";
    case Node::Kind::kScalar:
      break;
  }
  std::string_view text = node.text;
  constexpr std::size_t kShown = 40;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return fmt::format("{} `{}`", node.plain ? "the plain scalar" : "the quoted text", shown);
}

// Records the fault and returns, so decoding can continue. The links run from the innermost key
// outwards, hence the reversal, and the outermost link's key is left out: key b under key a prints
// as a.b.
void Decoder::fault(const Node& node, const Path& path, std::string_view what) {
  std::vector<std::string_view> keys;
  for (const Path* p = &path; p != nullptr && p->parent != nullptr; p = p->parent) {
    keys.push_back(p->key);
  }
  std::string name;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!name.empty()) name += '.';
    name += *it;
  }
  if (name.empty()) name = "top level";
  faults_.push_back(fmt::format("line {}: {}: {}", node.line, name, what));
}

void Decoder::DecodeValue(const Node& node, std::string& out, const Path& path) {
  if (IsNull(node)) {
    out.clear();
  } else if (node.kind == Node::Kind::kScalar) {
    out = node.text;
  } else {
    fault(node, path, "cannot decode " + describe(node) + " into text");
  }
}

// Cuts a float form toward zero, so 2.9 gives 2 and -2.9 gives -2. Quoted text is refused even if
// it holds digits, and after a fault `out` keeps its earlier value.
void Decoder::DecodeValue(const Node& node, std::int64_t& out, const Path& path) {
  if (IsNull(node)) {
    out = 0;
    return;
  }
  if (node.kind == Node::Kind::kScalar && node.plain) {
    std::int64_t value = 0;
    switch (ResolveInt(node.text, value)) {
      case IntForm::kValue:
        out = value;
        return;
      case IntForm::kOutOfRange:
        fault(node, path, "cannot decode " + describe(node) + " into an integer: out of range");
        return;
      case IntForm::kNotInteger:
        break;
    }
    if (std::optional<double> f = ResolveFloat(node.text)) {
      // Doubles in [-2^63, 2^63) cut to an int64 without overflow.
      if (*f >= -0x1p63 && *f < 0x1p63) {
        out = static_cast<std::int64_t>(*f);
      } else {
        // NaN ends up here too, since both comparisons are false for it.
        fault(node, path, "cannot decode " + describe(node) + " into an integer: out of range");
      }
      return;
    }
  }
  fault(node, path, "cannot decode " + describe(node) + " into an integer");
}

void Decoder::DecodeValue(const Node& node, bool& out, const Path& path) {
  if (IsNull(node)) {
    out = false;
    return;
  }
  if (node.kind == Node::Kind::kScalar && node.plain) {
    if (std::optional<bool> b = ResolveBool(node.text)) {
      out = *b;
      return;
    }
  }
  fault(node, path, "cannot decode " + describe(node) + " into a boolean");
}

void Decoder::DecodeValue(const Node& node, std::vector<std::string>& out, const Path& path) {
  if (IsNull(node)) {
    out.clear();
    return;
  }
  if (node.kind != Node::Kind::kSequence) {
    fault(node, path, "cannot decode " + describe(node) + " into a list");
    return;
  }
  std::vector<std::string> items;
  items.reserve(node.children.size());
  for (const Node* item : node.children) {
    std::string text;
    // The call below returns nothing, so a grown fault count is the sign of a bad item, which is
    // dropped while the others are kept. A null item stays as an empty string.
    const std::size_t faults_before = faults_.size();
    DecodeValue(*item, text, path);
    if (faults_.size() == faults_before) items.push_back(std::move(text));
  }
  out = std::move(items);
}

// May call `entry` more than once for a key, and the last call is the one that counts, so `entry`
// has to overwrite. A mapping with a: 1 that merges a: 2 and b: 3 yields a: 2, b: 3, then a: 1.
void Decoder::DecodeMapping(const Node& mapping, const Path& path, const EntryFn& entry,
                            int merge_depth) {
  const auto& c = mapping.children;
  auto isMergeKey = [](const Node& key) {
    return key.kind == Node::Kind::kScalar && key.plain && key.text == "<<";
  };
  auto merge = [&](const Node& source, const Node& value) {
    if (source.kind != Node::Kind::kMapping) {
      fault(value, path,
            "a merge key needs a mapping or a sequence of mappings, not " + describe(source));
      return;
    }
    // A running total rather than a count per mapping, because aliases let a short text merge the
    // same mapping many times. It grows before the check, so the source that crosses the limit is
    // not applied.
    merged_entries_ += source.children.size() / 2;
    if (merge_depth >= kMaxMergeDepth || merged_entries_ > kMaxMergedEntries) {
      fault(value, path, "merge keys nest too deep or merge too much");
      return;
    }
    DecodeMapping(source, path, entry, merge_depth + 1);
  };
  // Merged mappings first, so that the mapping's own keys win; in a sequence of mappings the
  // earlier ones win, so they are applied last.
  for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
    if (!isMergeKey(*c[i])) continue;
    const Node& value = *c[i + 1];
    if (value.kind == Node::Kind::kSequence) {
      for (auto it = value.children.rbegin(); it != value.children.rend(); ++it) merge(**it, value);
    } else {
      merge(value, value);
    }
  }
  for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
    const Node& key = *c[i];
    // Keys that are not scalars are skipped without a fault. A quoted << is not a merge key and is
    // passed on like other keys.
    if (key.kind != Node::Kind::kScalar || isMergeKey(key)) continue;
    // Lives on the stack and points to its parent, so `entry` must not keep it after returning.
    Path at{&path, key.text};
    entry(key.text, *c[i + 1], at);
  }
}

}  // namespace cr::yaml
