#include "platform/json/prepare.h"

#include <gtest/gtest.h>

#include <string>

namespace cr::json {
namespace {

TEST(PrepareForReader, MendsNumbersAndUnpairedSurrogateEscapesOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {R"({"a":"text","b":[true,null]})", R"({"a":"text","b":[true,null]})"},
      // Numbers of more than one character become 0 and blanks; one digit stays.
      {R"({"n":7})", R"({"n":7})"},
      {R"({"n":-7})", R"({"n":0 })"},
      {R"([1e400,-1.5E-3,10])", R"([0    ,0      ,0 ])"},
      {"123", "0  "},
      // Malformed numbers are left whole for the reader to report, even where a well-formed
      // number seems to start inside them.
      {"[01]", "[01]"},
      {"[--1]", "[--1]"},
      {"[1.]", "[1.]"},
      {"[1e+]", "[1e+]"},
      {"[-]", "[-]"},
      // After the first error a rewrite may happen, but never before it.
      {"[0x10]", "[0x0 ]"},
      // Digits inside strings are text.
      {R"(["12","-3"])", R"(["12","-3"])"},
      // Unpaired surrogate escapes become \uFFFD; a pair and other escapes stay.
      {R"(["\ud800"])", R"(["\uFFFD"])"},
      {R"(["\uDC00x"])", R"(["\uFFFDx"])"},
      {R"(["\ud800\ud800"])", R"(["\uFFFD\uFFFD"])"},
      {R"(["\udc00\ud800"])", R"(["\uFFFD\uFFFD"])"},
      {R"(["\ud800\u0041"])", R"(["\uFFFD\u0041"])"},
      {R"(["\ud800\n"])", R"(["\uFFFD\n"])"},
      {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
      {R"(["\u00e9\"\\"])", R"(["\u00e9\"\\"])"},
      // An escaped backslash ends the escape: what follows is text, not an escape.
      {R"(["\\ud800"])", R"(["\\ud800"])"},
      {R"(["\ud800\\udc00"])", R"(["\uFFFD\\udc00"])"},
      // Escapes that are not four hex digits are left alone; outside a string an escape is no
      // escape (the reader stops at its backslash).
      {R"(["\ud80"])", R"(["\ud80"])"},
      {R"(["\ud8g0"])", R"(["\ud8g0"])"},
      {R"([\ud800])", R"([\ud0  ])"},
      // A string cut short: the escape is still mended, the reader reports the rest.
      {R"(["\udc00)", R"(["\uFFFD)"},
      {R"(["\)", R"(["\)"},
  };
  for (const Case& c : cases) {
    std::string doc = c.in;
    PrepareForReader(doc);
    EXPECT_EQ(doc, c.want) << c.in;
  }
}

}  // namespace
}  // namespace cr::json
