/*
 * Pins the exact output of value text forms, and of the joining and formatting functions built on
 * them, by comparing whole strings. Local record and enum types supply the shapes that the
 * standard types lack. Scalars come first, then containers and records that nest them, then Sprint
 * and Sprintf, so a broken scalar form tends to fail in the later tests as well.
 */
#include "platform/base/textform.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/printf.h"

namespace cr {
namespace {

// The friend is found by argument-dependent lookup and makes this a TextRecord. std::tie returns
// references, so the tuple is valid only while the record lives, and its order sets the printed
// order.
struct Config {
  std::vector<std::string> brokers;
  std::string group;
  std::string topic;
  std::int64_t min_bytes;
  std::int64_t max_bytes;
  friend auto TextFields(const Config& c) {
    return std::tie(c.brokers, c.group, c.topic, c.min_bytes, c.max_bytes);
  }
};

using Partitions = std::map<std::string, std::vector<std::int32_t>>;

struct Notification {
  std::string kind;
  Partitions claimed;
  Partitions released;
  Partitions current;
  friend auto TextFields(const Notification& n) {
    return std::tie(n.kind, n.claimed, n.released, n.current);
  }
};

enum class Kind : std::uint8_t { kA = 7 };

TEST(TextForm, Scalars) {
  // A literal arrives as a char array, which is also a range; the text branch must be tested
  // first, or this would print as "[104 105 0]".
  EXPECT_EQ(TextForm("hi"), "hi");
  EXPECT_EQ(TextForm(std::string("a b")), "a b");
  EXPECT_EQ(TextForm(std::string_view("")), "");
  EXPECT_EQ(TextForm(true), "true");
  EXPECT_EQ(TextForm(false), "false");
  EXPECT_EQ(TextForm(0), "0");
  // The magnitude is one above the largest int64, so negating it in the signed type would
  // overflow.
  EXPECT_EQ(TextForm(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(TextForm(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(TextForm(std::uint8_t{104}), "104");
  EXPECT_EQ(TextForm('h'), "104");
  EXPECT_EQ(TextForm(Kind::kA), "7");
  // Only message() is appended, so the second argument leaves no trace.
  EXPECT_EQ(TextForm(Error("connection refused", 2003)), "connection refused");
  EXPECT_EQ(TextForm(Error()), "");
}

TEST(TextForm, Floats) {
  struct Case {
    double in;
    const char* want;
  };
  // Rows sit on both sides of each switch of form: 123456 has exponent 5 and stays plain while 1e6
  // has 6; 0.0001 has -4 and stays plain while 0.00001 has -5.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {1.0 / 3, "0.3333333333333333"},
      {std::nan(""), "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextForm(c.in), c.want) << c.want;
  EXPECT_EQ(TextForm(0.1f), "0.1");  // shortest for the float, not for its double widening
}

TEST(TextForm, Containers) {
  EXPECT_EQ(TextForm(std::vector<std::uint8_t>{104, 105}), "[104 105]");
  EXPECT_EQ(TextForm(std::vector<int>{}), "[]");
  EXPECT_EQ(TextForm(std::vector<std::string>{"b1", "b2"}), "[b1 b2]");
  EXPECT_EQ(TextForm(std::array<int, 3>{0, 1, 2}), "[0 1 2]");
  // Every nesting level has its own Blanks, so the empty inner range still gets a blank on both
  // sides.
  EXPECT_EQ(TextForm(std::vector<std::vector<int>>{{1}, {}, {2, 3}}), "[[1] [] [2 3]]");
  EXPECT_EQ(TextForm(std::set<int>{3, 1}), "[1 3]");
  EXPECT_EQ(TextForm(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(TextForm(std::map<int, int>{}), "map[]");
  // An unordered map is printed in ascending key order all the same; keys compare as bytes.
  std::unordered_map<std::string, int> unordered;
  // The keys go in unsorted. Bytes compare as unsigned, so 'B' (0x42) precedes 'a' (0x61) and 0xC3
  // follows 'z' (0x7A).
  for (const char* key : {"m", "b", "\xc3\xa9", "z", "a", "B"}) unordered[key] = 1;
  EXPECT_EQ(TextForm(unordered), "map[B:1 a:1 b:1 m:1 z:1 \xc3\xa9:1]");
  // This map iterates 2, 1; its comparator is not std::less, so AppendMap sorts pointers to the
  // entries first.
  EXPECT_EQ(TextForm(std::map<int, int, std::greater<>>{{1, 1}, {2, 2}}), "map[1:1 2:2]");
}

TEST(TextForm, RecordsAndPointers) {
  const Config config{{"b1", "b2"}, "group", "topic", 0, 0};
  EXPECT_EQ(TextForm(config), "{[b1 b2] group topic 0 0}");
  const Notification n{"rebalance OK", {{"T", {0, 1, 2}}}, {}, {{"T", {0, 1, 2}}}};
  EXPECT_EQ(TextForm(&n), "&{rebalance OK map[T:[0 1 2]] map[] map[T:[0 1 2]]}");
  const Notification* none = nullptr;
  // The null test comes before the pointee is read.
  EXPECT_EQ(TextForm(none), "<nil>");
  EXPECT_EQ(TextForm(std::vector<Config>{config}), "[{[b1 b2] group topic 0 0}]");
}

TEST(Sprint, BlankOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprint("x", 1, 2), "x1 2");
  // Only 1 and 2 are adjacent non-texts; the text "x" suppresses the blank on either side.
  EXPECT_EQ(Sprint(1, 2, "x", 3), "1 2x3");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  // An Error prints as words but is not IsText, so a blank separates it from the bool.
  EXPECT_EQ(Sprint(std::string("a"), true, Error("e")), "atrue e");
  EXPECT_EQ(Sprint(std::vector<int>{1}, std::vector<int>{2}), "[1] [2]");
}

// Argument types differ from row to row, so a row holds the finished string rather than a format
// and its arguments.
TEST(Sprintf, Verbs) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Config config{{"b1", "b2"}, "group", "topic", 0, 0};
  const Case cases[] = {
      {Sprintf("plain"), "plain"},
      {Sprintf("%s|%v|%d|%t|%%", "txt", 5, -12, true), "txt|5|-12|true|%"},
      {Sprintf(" LOG:{Dir:%s\tLevel:%d\tSaveFile:%t}", "../log", 2, false),
       " LOG:{Dir:../log\tLevel:2\tSaveFile:false}"},
      {Sprintf("msg json data: %s err %v  byte:%v ", "hi", Error("bad json"),
               std::vector<std::uint8_t>{104, 105}),
       "msg json data: hi err bad json  byte:[104 105] "},
      {Sprintf("config: %v", config), "config: {[b1 b2] group topic 0 0}"},
      {Sprintf("[%v] ", ""), "[] "},
      {Sprintf("%s", std::vector<std::string>{"a", "b"}), "[a b]"},
      // widths, '-', '0'
      {Sprintf("%-26s|", "2025/03/07 09:05:03.0425"), "2025/03/07 09:05:03.0425  |"},
      {Sprintf("%5s|%-5s|%5d|%-5d|", "ab", "ab", 42, 42), "   ab|ab   |   42|42   |"},
      {Sprintf("%04d-%02d-%02d", 2025, 3, 7), "2025-03-07"},
      {Sprintf("%04d|%04d|%02d", -7, 12345, 0), "-007|12345|00"},
      {Sprintf("%-04d|%05s", 7, "ab"), "7   |000ab"},
      {Sprintf("%2s|%3v", "abc", "\xc3\xa9"), "abc|  \xc3\xa9"},  // no cut; width in code points
      {Sprintf("%6v|", 1.5), "   1.5|"},
      // mistakes stay visible
      {Sprintf("%d", "x"), "%!d(x)"},
      {Sprintf("%t", 1), "%!t(1)"},
      {Sprintf("%x", 255), "%!x(255)"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%d", 1, "two", 3), "1%!(EXTRA two, 3)"},
      {Sprintf("100%"), "100%!(NOVERB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace cr
