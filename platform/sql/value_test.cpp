/*
 * Checks two ways out of a Value: its text through ToText, and its conversion into the caller's
 * variables through ScanValues. The tables pair an input with the expected outcome and print the
 * case on failure, so covering another form takes one more row. No pool or driver is involved.
 */
#include "platform/sql/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/sql/sql.h"

namespace cr::sql {
namespace {

using namespace std::chrono;

// Subtracts the offset because DateTime holds UTC: 11:15 at +08:00 is stored as 03:15, and ToText
// adds the eight hours back.
DateTime At(sys_days day, nanoseconds since_midnight, minutes offset) {
  // `since_midnight` is the wall-clock time in the zone `offset`.
  return {day + since_midnight - offset, offset};
}

TEST(ToText, EveryKind) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), ""},
      {Bytes{std::string("a\0b", 3)}, std::string("a\0b", 3)},
      {"text", "text"},
      {-42, "-42"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.0001, "0.0001"},
      {123456.5, "123456.5"},
      {100000.0, "100000"},
      {1e6, "1e+06"},
      {1.5e-05, "1.5e-05"},
      {1.2345678e8, "1.2345678e+08"},
      {1e100, "1e+100"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {0.1f, "0.1"},  // 32-bit digits, not 0.10000000149011612
      {16777216.0f, "1.6777216e+07"},
      {true, "true"},
      {false, "false"},
      {At(sys_days{2019y / 12 / 20}, 11h + 15min + 500ms, 8h), "2019-12-20T11:15:00.5+08:00"},
      {At(sys_days{2019y / 12 / 20}, 11h + 15min, 0min), "2019-12-20T11:15:00Z"},
      {At(sys_days{2020y / 1 / 1}, 1ns, -90min), "2020-01-01T00:00:00.000000001-01:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToText(c.v), c.want) << c.want;
}

// Whole floats scan only in part: 3.0 and -999999.0 are accepted, but 1e6, whose text is 1e+06, is
// refused.
TEST(ScanValues, Int64FromEveryIntegerForm) {
  struct Case {
    Value v;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {7, true, 7},
      {std::uint64_t{9}, true, 9},
      {std::numeric_limits<std::uint64_t>::max(), false, 0},
      {Bytes{"-12"}, true, -12},
      {"+5", true, 5},
      {"12.50", false, 0},
      {" 1", false, 0},
      {3.0, true, 3},
      {-999999.0, true, -999999},
      {1e6, false, 0},
      {2.5, false, 0},
      {4.0f, true, 4},
      {true, false, 0},
      {Value(), false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t got = 0;
    Error err = ScanValues({c.v}, std::vector<Dest>{&got});
    EXPECT_EQ(err.ok(), c.ok) << ToText(c.v) << " " << err.message();
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// NULL fails for a string destination, while a Value destination takes it as it is.
TEST(ScanValues, StringsCountsAndNull) {
  std::string s;
  Value raw;
  EXPECT_TRUE(ScanValues({1.5}, std::vector<Dest>{&s}).ok());
  EXPECT_EQ(s, "1.5");
  EXPECT_TRUE(ScanValues({Bytes{"OK"}}, std::vector<Dest>{&s}).ok());
  EXPECT_EQ(s, "OK");
  EXPECT_FALSE(ScanValues({Value()}, std::vector<Dest>{&s}).ok());
  EXPECT_TRUE(ScanValues({Value()}, std::vector<Dest>{&raw}).ok());
  EXPECT_TRUE(raw.is_null());

  std::int64_t n = 0;
  // Three columns meet two destinations; the message has to give the number of columns.
  Error err = ScanValues({1, "a", "b"}, std::vector<Dest>{&n, &s});
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("expected 3 destination arguments"), std::string::npos);
}

}  // namespace
}  // namespace cr::sql
