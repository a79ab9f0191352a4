#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace cr {
namespace {

const std::string r = "\xEF\xBF\xBD";  // U+FFFD

TEST(ToValidUtf8, OneReplacementPerInvalidByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // Well-formed sequences of each length, at the bounds of the table.
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
       "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {r, r},
      // Stray bytes: continuation bytes and bytes that never start a sequence.
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80\xBF", r + r},
      {"\xC0\xC1\xF5\xF8\xFE", r + r + r + r + r},
      // Cut short at the end of the text.
      {"\xC3", r},
      {"x\xE4\xB8", "x" + r + r},
      {"\xE4", r},
      {"\xF0\x9F\x98", r + r + r},
      {"\xF0\x9F", r + r},
      // Cut short before an ASCII byte.
      {"\xC3x", r + "x"},
      {"x\xE4\xB8y", "x" + r + r + "y"},
      {"\xF0\x9F\x98!", r + r + r + "!"},
      // Cut short before the lead byte of a well-formed sequence, which is kept.
      {"\xE4\xC3\xA9", r + "\xC3\xA9"},
      {"\xF0\x9F\xE4\xB8\xAD", r + r + "\xE4\xB8\xAD"},
      // Overlong forms, encoded surrogates, beyond U+10FFFF: every byte.
      {"\xC0\xAF", r + r},
      {"\xE0\x80\xAF", r + r + r},
      {"\xF0\x8F\xBF\xBF", r + r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xED\xBF\xBF", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF5\x80\x80\x80", r + r + r + r},
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidUtf8(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(NextCodePoint, ReadsOneSequenceOrOneByte) {
  struct Case {
    std::string in;
    char32_t want;
    std::size_t next;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xF0\x9F\x98", kReplacementCharacter, 1},
      {"\xE4\xB8y", kReplacementCharacter, 1},
      {"\xBF", kReplacementCharacter, 1},
      {"\xED\xA0\x80", kReplacementCharacter, 1},
  };
  for (const Case& c : cases) {
    std::size_t pos = 0;
    EXPECT_EQ(NextCodePoint(c.in, &pos), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(pos, c.next) << testing::PrintToString(c.in);
  }
}

TEST(AppendUtf8, ReadsBackAtEveryLengthBound) {
  for (char32_t cp :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    AppendUtf8(cp, &s);
    std::size_t pos = 0;
    EXPECT_EQ(NextCodePoint(s, &pos), cp);
    EXPECT_EQ(pos, s.size()) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(ToValidUtf8(s), s);
  }
}

TEST(TrimUnicodeSpace, TrimsWhiteSpaceOfEveryKind) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" Debug\t", "Debug"},
      {"\xC2\xA0"
       "Debug",
       "Debug"},                                       // U+00A0
      {"Debug\xC2\x85", "Debug"},                      // U+0085
      {"\xE1\x9A\x80x\xE2\x80\x80", "x"},              // U+1680, U+2000
      {"\xE2\x80\x8A\xE2\x80\xA8x\xE2\x80\xA9", "x"},  // U+200A, U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},  // U+202F, U+205F, U+3000
      // Inner space stays; neighbours of the space code points are not space.
      {"\xE3\x80\x80"
       "a \xC2\xA0"
       "b ",
       "a \xC2\xA0"
       "b"},
      {"\xE2\x80\x8B"
       "x\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "x\xE2\x80\x8B"},  // U+200B
      {"\xE2\x80\x8F"
       "x",
       "\xE2\x80\x8F"
       "x"},  // U+200F
      {"\xC2\xA1"
       "x",
       "\xC2\xA1"
       "x"},  // U+00A1
      // The bytes of a cut-off or overlong space are not space.
      {"\xC2x\xC2", "\xC2x\xC2"},
      {"\xE3\x80x", "\xE3\x80x"},
      {"\xC0\xA0x", "\xC0\xA0x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace cr
