/*
 * Runs one table of inputs through ParseDecimal and each Atoi form, so the strict parse and its
 * fallbacks are checked against the same expectation.
 */
#include "utils/convert.h"

#include <gtest/gtest.h>

namespace cr::utils {
namespace {

TEST(Atoi, Table) {
  struct Case {
    const char* in;
    // nullopt marks input that must be rejected, out-of-range numbers included.
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"042", 42},
      {"-7", -7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"12345678901234567890", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"++1", std::nullopt},
      {"4 2", std::nullopt},
      {"42 ", std::nullopt},
      {" 42", std::nullopt},
      {"0x2A", std::nullopt},
      {"1_000", std::nullopt},
      {"12.5", std::nullopt},
      {"7.0", std::nullopt},
      {"x", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseDecimal(c.in), c.want);
    EXPECT_EQ(Atoi(c.in), c.want.value_or(0));
    // A nonzero default separates a parsed zero from a failure: "-0" gives 0 here, while "x" gives
    // 5.
    EXPECT_EQ(Atoi(c.in, 5), c.want.value_or(5));
    EXPECT_EQ(Atoi(c.in, 5, 6), c.want.value_or(5));  // only the first default counts
  }
}

TEST(Atoi, EmbeddedNulIsNotADigit) {
  // The explicit length 3 keeps the NUL and the '2' in the view; the literal is split because
  // "\02" would be read as a single octal escape.
  EXPECT_EQ(Atoi(std::string_view("4\0"
                                  "2",
                                  3),
                 -1),
            -1);
}

}  // namespace
}  // namespace cr::utils
