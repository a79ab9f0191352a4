/*
 * Runs YAML snippets through DecodeInto and compares both the filled record and the exact or
 * partial fault text. Two small record types, made decodable by their Fields overloads, stand for
 * flat and nested configuration, and a second pair covers optional records and checked values. The
 * decode helper hands back record and error together, since a document with faults still fills its
 * other keys. Later tests turn to syntax errors, shifted line numbers, and input built to exhaust
 * the stack or the time.
 */
#include "platform/yaml/yaml.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cr::yaml {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Has one member of each leaf type, so a test can reach every leaf decoder through a nested key
// such as inner.flag.
struct Inner {
  std::string text;
  std::int64_t num = 0;
  bool flag = false;
  std::vector<std::string> list;
};
struct Outer {
  std::int64_t port = 0;
  std::string mode;
  Inner inner;
  Inner other;
};
// Has to be in the same namespace as its record: the Record concept finds it by argument-dependent
// lookup on std::type_identity<Inner>, and without it Inner would not count as decodable.
constexpr auto Fields(std::type_identity<Inner>) {
  return std::tuple{Field{"text", &Inner::text}, Field{"num", &Inner::num},
                    Field{"flag", &Inner::flag}, Field{"list", &Inner::list}};
}
constexpr auto Fields(std::type_identity<Outer>) {
  return std::tuple{Field{"port", &Outer::port}, Field{"mode", &Outer::mode},
                    Field{"inner", &Outer::inner}, Field{"other", &Outer::other}};
}

struct Decoded {
  Outer out;
  Error err;
};
// The record comes back even when err is set, which lets tests check what was decoded beside a
// fault.
Decoded decode(std::string_view text, const std::vector<LineShift>& shifts = {}) {
  Decoded d;
  d.err = DecodeInto(text, shifts, d.out);
  return d;
}

TEST(Decode, Integers) {
  struct Case {
    const char* value;
    std::int64_t want;
  };
  // Covers each integer notation: 017 is octal, 1*8+7 = 15; floats are cut toward zero, so -2.5
  // gives -2; underscores drop out first, so 1_0.5 reads as 10.5 and gives 10. The last two are
  // the ends of the 64-bit range.
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {"0", 0},
      {"0x1F", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"017", 15},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"3.99", 3},
      {"-2.5", -2},
      {"1.5e3", 1500},
      {"1_0.5", 10},
      {"", 0},
      {"~", 0},
      {"null", 0},
      {"Null", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    auto d = decode(fmt::format("port: {}\n", c.value));
    EXPECT_TRUE(d.err.ok()) << c.value << ": " << d.err.message();
    EXPECT_EQ(d.out.port, c.want) << c.value;
  }
  // Near misses of the accepted forms: quoted digits are not plain, 9223372036854775808 and
  // 0x8000000000000000 are one above INT64_MAX, 08 and 0b2 hold a digit outside their base, and
  // 1e3 has no decimal point, unlike the accepted 1.5e3.
  for (const char* bad :
       {"word", "yes", "\"42\"", "'7'", "9223372036854775808", "0x8000000000000000", "1.0e400",
        "1e3", ".inf", ".nan", "08", "0b2", "_1", "1:30", "[1]", "{a: 1}"}) {
    auto d = decode(fmt::format("mode: m\nport: {}\n", bad));
    EXPECT_THAT(d.err.message(), HasSubstr("line 2: port: cannot decode")) << bad;
    EXPECT_EQ(d.out.port, 0) << bad;
    EXPECT_EQ(d.out.mode, "m") << bad;
  }
}

TEST(Decode, BooleansTakeTheYaml11WordsOnly) {
  for (const char* word :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    // Doubled braces are fmt's escape for literal ones, so the word yes produces inner: {flag:
    // yes}.
    auto d = decode(fmt::format("inner: {{flag: {}}}", word));
    EXPECT_TRUE(d.err.ok() && d.out.inner.flag) << word;
  }
  for (const char* word :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF", "~", ""}) {
    auto d = decode(fmt::format("inner: {{flag: {}}}", word));
    EXPECT_TRUE(d.err.ok() && !d.out.inner.flag) << word;
  }
  // Digits are integers and not boolean words, yEs mixes case in a way the word list lacks, and a
  // quoted "yes" is text.
  for (const char* bad : {"1", "0", "yEs", "\"yes\"", "t", "[]"}) {
    auto d = decode(fmt::format("inner: {{flag: {}}}", bad));
    EXPECT_THAT(d.err.message(), HasSubstr("line 1: inner.flag: cannot decode")) << bad;
  }
}

TEST(Decode, TextTakesScalarsAsWritten) {
  struct Case {
    const char* value;
    const char* want;
  };
  // The right-hand column is the value after YAML's own unquoting: '' inside single quotes is one
  // quote, a # after a space starts a comment unless quoted, and the literal block keeps its line
  // breaks, the last included. A null gives empty text.
  const Case cases[] = {
      {"0123", "0123"},  {"yes", "yes"},         {"1.50", "1.50"},
      {"0x1F", "0x1F"},  {"\"a # b\"", "a # b"}, {"'it''s'", "it's"},
      {"\"\\t\"", "\t"}, {"a b  # note", "a b"}, {"", ""},
      {"~", ""},         {"!!str 12", "12"},     {"|\n  two\n  lines", "two\nlines\n"},
  };
  for (const Case& c : cases) {
    auto d = decode(fmt::format("mode: {}\n", c.value));
    EXPECT_TRUE(d.err.ok()) << c.value << ": " << d.err.message();
    EXPECT_EQ(d.out.mode, c.want) << c.value;
  }
  auto d = decode("mode: [a]\ninner: {text: {x: 1}}\n");
  // The whole message is compared, which fixes the order of faults and their joining by a newline
  // with none at the end.
  EXPECT_EQ(d.err.message(),
            "line 1: mode: cannot decode a sequence into text\n"
            "line 2: inner.text: cannot decode a mapping into text");
}

TEST(Decode, Lists) {
  auto d =
      decode("inner:\n  list: [a, 1, \"q\", ~]\nother:\n  list:\n    - x\n    - {k: v}\n    - y\n");
  EXPECT_THAT(d.out.inner.list, ElementsAre("a", "1", "q", ""));
  EXPECT_THAT(d.out.other.list, ElementsAre("x", "y"));
  EXPECT_EQ(d.err.message(), "line 6: other.list: cannot decode a mapping into text");
  EXPECT_THAT(decode("inner: {list: one}").err.message(),
              HasSubstr("line 1: inner.list: cannot decode the plain scalar `one` into a list"));
}

TEST(Decode, KeysMatchExactlyAndUnknownOnesAreIgnored) {
  auto d = decode(
      "Port: 1\nport: 2\nextra: {deep: [1, {x: y}]}\ninner: {Text: a, text: b, zz: 3}\n"
      "\"mode\": quoted key\n? [complex]\n: key\n");
  ASSERT_TRUE(d.err.ok()) << d.err.message();
  EXPECT_EQ(d.out.port, 2);
  EXPECT_EQ(d.out.inner.text, "b");
  EXPECT_EQ(d.out.mode, "quoted key");
}

TEST(Decode, LaterKeysWinAndRepeatedRecordsAccumulate) {
  // The second inner is decoded onto the same record, so text keeps a from the first while num
  // goes from 1 to 5.
  auto d = decode("port: 1\ninner: {text: a, num: 1}\nport: 2\ninner: {num: 5, flag: on}\n");
  ASSERT_TRUE(d.err.ok()) << d.err.message();
  EXPECT_EQ(d.out.port, 2);
  EXPECT_EQ(d.out.inner.text, "a");
  EXPECT_EQ(d.out.inner.num, 5);
  EXPECT_TRUE(d.out.inner.flag);
  // A null record or list resets it.
  d = decode("inner: {text: a, list: [x]}\ninner:\nother: {list: [x]}\nother: {list: ~}\n");
  EXPECT_EQ(d.out.inner.text, "");
  EXPECT_TRUE(d.out.other.list.empty());
}

TEST(Decode, AnchorsAliasesAndMergeKeys) {
  auto d = decode(
      "base: &base {text: t, num: 1, flag: yes}\n"
      "extra: &extra {num: 2, list: [e]}\n"
      "inner:\n  num: 9\n  <<: *base\n"  // own keys win even when written before the merge
      "other:\n  <<: [*extra, *base]\n  text: own\n"  // earlier mappings of a list win
      "mode: &m shared\n"
      "port: *m\n");
  EXPECT_EQ(d.out.inner.text, "t");
  EXPECT_EQ(d.out.inner.num, 9);
  // Only the merged mapping sets flag, so the merge must have been applied although num, written
  // above it, stays 9.
  EXPECT_TRUE(d.out.inner.flag);
  EXPECT_EQ(d.out.other.num, 2);
  EXPECT_EQ(d.out.other.text, "own");
  EXPECT_THAT(d.out.other.list, ElementsAre("e"));
  EXPECT_EQ(d.out.mode, "shared");
  EXPECT_EQ(d.err.message(),
            "line 9: port: cannot decode the plain scalar `shared` into an integer");

  // A merge at the top level reaches nested records; a quoted "<<" is an ordinary key.
  d = decode(
      "defaults: &d {port: 7, inner: {num: 3}}\n<<: *d\n\"<<\": {port: 1}\ninner: {text: x}\n");
  EXPECT_TRUE(d.err.ok()) << d.err.message();
  EXPECT_EQ(d.out.port, 7);
  // The merged inner is decoded first and the mapping's own inner then goes onto the same record,
  // so num 3 and text x are both there.
  EXPECT_EQ(d.out.inner.num, 3);
  EXPECT_EQ(d.out.inner.text, "x");

  EXPECT_THAT(decode("inner: {<<: 5}").err.message(),
              HasSubstr("line 1: inner: a merge key needs a mapping"));
}

TEST(Decode, WrongKindsAreAllReportedAndTheRestDecoded) {
  auto d =
      decode("port: word\nmode: ok\ninner:\n  num: 7\n  flag: 1\n  text: [x]\nother: scalar\n");
  EXPECT_EQ(d.err.message(),
            "line 1: port: cannot decode the plain scalar `word` into an integer\n"
            "line 5: inner.flag: cannot decode the plain scalar `1` into a boolean\n"
            "line 6: inner.text: cannot decode a sequence into text\n"
            "line 7: other: cannot decode the plain scalar `scalar` into a mapping");
  EXPECT_EQ(d.out.mode, "ok");
  EXPECT_EQ(d.out.inner.num, 7);

  // The root has no key to name, so its faults say top level in place of one.
  for (const char* top : {"- a\n- b\n", "just text\n", "\"quoted\"\n"}) {
    EXPECT_THAT(decode(top).err.message(), HasSubstr("line 1: top level: cannot decode")) << top;
  }
  // Each of these parses to a null top node, which resets the record without a fault.
  for (const char* empty : {"", "# only a comment\n", "~\n", "---\n...\n"}) {
    EXPECT_TRUE(decode(empty).err.ok()) << empty;
  }
}

// A section of its own: absent stays empty, given starts from the record's initial values; a
// check refuses values the field cannot take, and the field keeps what it had.
struct Section {
  // Non-zero initial values tell a record that starts from its own defaults apart from one that
  // was zeroed.
  std::int64_t size = 500;
  std::string mode = "plain";
};
// An empty view means accepted. The other result points at a string literal, so the view stays
// valid after the call.
std::string_view PositiveSize(const std::int64_t& n) {
  return n > 0 ? std::string_view() : "must be above 0";
}
constexpr auto Fields(std::type_identity<Section>) {
  return std::tuple{Field{"size", &Section::size, &PositiveSize}, Field{"mode", &Section::mode}};
}
struct WithSection {
  std::int64_t port = 0;
  std::optional<Section> section;
};
constexpr auto Fields(std::type_identity<WithSection>) {
  return std::tuple{Field{"port", &WithSection::port}, Field{"section", &WithSection::section}};
}

TEST(Decode, OptionalSectionsAndCheckedValues) {
  // In the fifth case size 0 is refused and keeps 500, yet mode becomes x and the section is
  // present, since a mapping holds the record despite faults. In the sixth, -3 adds a fault and
  // the later 7 is still stored. A sequence is no mapping, so the optional stays empty.
  struct Case {
    std::string text;
    bool present;
    std::int64_t size;
    std::string mode;
    std::string faults;
  } cases[] = {
      {"port: 1\n", false, 0, "", ""},
      {"section:\n", true, 500, "plain", ""},
      {"section: {}\n", true, 500, "plain", ""},
      {"section: {size: 20}\n", true, 20, "plain", ""},
      {"section:\n  size: 0\n  mode: x\n", true, 500, "x", "line 2: section.size: must be above 0"},
      {"section: {size: -3, size: 7}\n", true, 7, "plain", "line 1: section.size: must be above 0"},
      {"section: {size: many}\n", true, 500, "plain",
       "line 1: section.size: cannot decode the plain scalar `many` into an integer"},
      {"section: [1]\n", false, 0, "", "line 1: section: cannot decode a sequence into a mapping"},
  };
  for (const Case& c : cases) {
    // A new record for each case, because decoding works in place and would carry an earlier
    // section over.
    WithSection out;
    const Error err = DecodeInto(c.text, {}, out);
    EXPECT_EQ(err.message(), c.faults) << c.text;
    // Must be an assertion that stops the test: the lines below dereference the optional.
    ASSERT_EQ(out.section.has_value(), c.present) << c.text;
    if (!c.present) continue;
    EXPECT_EQ(out.section->size, c.size) << c.text;
    EXPECT_EQ(out.section->mode, c.mode) << c.text;
  }
}

TEST(Decode, SyntaxErrorDecodesNothing) {
  auto d = decode("port: 1\nmode: m\ninner: {text: a\n");
  EXPECT_FALSE(d.err.ok());
  EXPECT_THAT(d.err.message(), HasSubstr("line 4"));
  EXPECT_EQ(d.out.port, 0);
  EXPECT_EQ(d.out.mode, "");
  EXPECT_THAT(decode("port: 1\n  bad: indent\n").err.message(), HasSubstr("line 2"));
  EXPECT_THAT(decode("port: *nowhere\n").err.message(), HasSubstr("line 1"));
}

TEST(Decode, LineShiftsNameTheSourceLine) {
  // The parsed text lost two lines at byte 8 (say a removed comment).
  auto d = decode("mode: a\nport: x\n", {{8, 2}});
  EXPECT_EQ(d.err.message(), "line 4: port: cannot decode the plain scalar `x` into an integer");
}

// Nesting and alias tricks that could exhaust the stack or the time of a naive decoder.
TEST(Decode, HostileStructureFailsCleanly) {
  constexpr int kDeep = 100000;
  std::string flow = "port: " + std::string(kDeep, '[') + std::string(kDeep, ']') + "\n";
  std::string braces;
  for (int i = 0; i < kDeep; ++i) braces += "{a: ";
  braces += "1" + std::string(kDeep, '}');
  std::string dashes;
  // Each "- " on the same line opens another nested block sequence, so depth grows here without
  // brackets or indentation.
  for (int i = 0; i < kDeep; ++i) dashes += "- ";
  dashes += "x\n";
  for (const std::string* text : {&flow, &braces, &dashes}) {
    auto d = decode(*text);
    EXPECT_THAT(d.err.message(), HasSubstr("nesting deeper than 256 levels"));
  }
  // Aliases resolve to the node itself, so one inside its own anchor would make the tree a cycle
  // that a recursive walk never leaves.
  EXPECT_THAT(decode("inner: &a {<<: *a}").err.message(), HasSubstr("contains it"));
  EXPECT_THAT(decode("inner: &a [*a]").err.message(), HasSubstr("contains it"));

  // Merges of merges: 30 levels of 8-fold fan-out would be 8^30 visits unbounded.
  std::string bomb = "l0: &l0 {num: 1}\n";
  // Each level is a mapping that merges the level below eight times; l1, for one, is {<<: [*l0,
  // *l0, ...]}. The text grows by one line a level while the visits grow eightfold: seven levels
  // already mean 8^7 = 2097152, above kMaxMergedEntries.
  for (int i = 1; i <= 30; ++i) {
    bomb += fmt::format("l{0}: &l{0} {{<<: [", i);
    for (int j = 0; j < 8; ++j) bomb += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    bomb += "]}\n";
  }
  bomb += "inner:\n  <<: *l30\n";
  EXPECT_THAT(decode(bomb).err.message(), HasSubstr("merge keys nest too deep or merge too much"));
}

TEST(Decode, ArbitraryBytesNeverCrash) {
  // A fixed start value makes every run produce the same bytes, so a failing round can be
  // repeated.
  std::uint64_t state = 0x9e3779b97f4a7c15;
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    for (int i = 0; i < 512; ++i) {
      state = state * 6364136223846793005 + 1442695040888963407;
      // Takes the top byte of the state, because the low bits of a generator that wraps at 2^64
      // repeat after short cycles. The unsigned overflow above is defined to wrap.
      bytes += static_cast<char>(state >> 56);
    }
    Outer out;
    (void)DecodeInto(bytes, {}, out);  // any outcome but a crash or a hang is acceptable
  }
}

}  // namespace
}  // namespace cr::yaml
