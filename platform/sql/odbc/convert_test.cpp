/*
 * Checks the ODBC conversions without a database: the class chosen for each SQL type, date-times
 * in both directions, and UTF-8 to UTF-16 and back. Date-times are compared mostly through their
 * text form, with one check on the stored UTC instant, since the text alone would not show a wrong
 * instant and offset that cancel out. The text tests pin down an asymmetry: bad UTF-8 is refused,
 * whereas bad UTF-16 is repaired.
 */
#include "platform/sql/odbc/convert.h"

#include <gtest/gtest.h>

#include <chrono>

namespace cr::sql::odbc {
namespace {

using namespace std::chrono;

// SQL_BIGINT appears with both signs because it is the one type whose class depends on the flag;
// the unsigned SQL_TINYINT row shows that it is ignored elsewhere. The last row has no case of its
// own and lands in the default.
TEST(Classify, SqlServerTypes) {
  struct Case {
    SQLSMALLINT type;
    bool is_unsigned;
    ColumnClass want;
  } cases[] = {
      {SQL_TINYINT, true, ColumnClass::kInt},
      {SQL_INTEGER, false, ColumnClass::kInt},
      {SQL_BIGINT, false, ColumnClass::kInt},
      {SQL_BIGINT, true, ColumnClass::kUint},
      {SQL_BIT, false, ColumnClass::kBool},
      {SQL_REAL, false, ColumnClass::kFloat},
      {SQL_FLOAT, false, ColumnClass::kDouble},
      {SQL_DOUBLE, false, ColumnClass::kDouble},
      {SQL_DECIMAL, false, ColumnClass::kDecimal},
      {SQL_NUMERIC, false, ColumnClass::kDecimal},
      {SQL_VARCHAR, false, ColumnClass::kText},
      {SQL_WVARCHAR, false, ColumnClass::kWideText},
      {SQL_WLONGVARCHAR, false, ColumnClass::kWideText},
      {SQL_VARBINARY, false, ColumnClass::kBytes},
      {SQL_LONGVARBINARY, false, ColumnClass::kBytes},
      {SQL_TYPE_TIMESTAMP, false, ColumnClass::kTimestamp},
      {SQL_TYPE_DATE, false, ColumnClass::kTimestamp},
      {kSqlSsTimestampOffset, false, ColumnClass::kTimestampOffset},
      {kSqlSsTime2, false, ColumnClass::kText},
      {-150 /* sql_variant */, false, ColumnClass::kBytes},
  };
  for (const Case& c : cases) EXPECT_EQ(Classify(c.type, c.is_unsigned), c.want) << c.type;
}

TEST(Timestamps, BothWays) {
  SQL_TIMESTAMP_STRUCT ts{2019, 12, 20, 11, 15, 0, 500000000};
  EXPECT_EQ(ToText(TimestampValue(ts)), "2019-12-20T11:15:00.5Z");
  TimestampOffset tso{2019, 12, 20, 11, 15, 0, 500000000, 8, 0};
  Value v = TimestampOffsetValue(tso);
  EXPECT_EQ(ToText(v), "2019-12-20T11:15:00.5+08:00");
  // 11:15 at +08:00 must be held as 03:15 UTC.
  EXPECT_EQ(v.get_if<DateTime>()->time, sys_days{2019y / 12 / 20} + 3h + 15min + 500ms);
  // With a negative offset both the hour and the minute part are negative.
  TimestampOffset west{2020, 1, 1, 0, 0, 0, 0, -1, -30};
  EXPECT_EQ(ToText(TimestampOffsetValue(west)), "2020-01-01T00:00:00-01:30");

  // Arguments go as their wall clock at their offset, cut to 100 ns.
  DateTime arg{sys_days{2019y / 12 / 20} + 3h + 15min + 123456789ns, 8h};
  SQL_TIMESTAMP_STRUCT out = ToTimestamp(arg);
  // The instant is 03:15 UTC and the offset 8 hours, so the wall clock reads 11:15; the fraction
  // loses its last 89 ns.
  EXPECT_EQ((std::array<int, 7>{out.year, out.month, out.day, out.hour, out.minute, out.second,
                                static_cast<int>(out.fraction)}),
            (std::array<int, 7>{2019, 12, 20, 11, 15, 0, 123456700}));
  // 03:15 UTC less 90 minutes is 01:45, and the offset must split into two negative parts.
  TimestampOffset back = ToTimestampOffset(DateTime{arg.time, -90min});
  EXPECT_EQ(back.hour, 1);
  EXPECT_EQ(back.minute, 45);
  EXPECT_EQ(back.timezone_hour, -1);
  EXPECT_EQ(back.timezone_minute, -30);
}

TEST(Utf, RoundTripRefusalAndReplacement) {
  // a é 中 😀 and U+FFFD itself
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD";
  auto [wide, err] = Utf8ToUtf16(text);
  ASSERT_TRUE(err.ok()) << err.message();
  // The emoji takes two units, while U+FFFD passes as an ordinary character because it was really
  // present in the input.
  EXPECT_EQ(wide, (std::u16string{u'a', 0xE9, 0x4E2D, 0xD83D, 0xDE00, 0xFFFD}));
  EXPECT_EQ(Utf16ToUtf8(wide), text);
  // Ill-formed text is refused at its first bad byte, never rewritten.
  struct Case {
    std::string in;
    std::string failure;
  } bad[] = {
      {"ab\xFF", "the text is not valid UTF-8 (byte 0xFF at offset 2)"},  // not a lead byte
      {"\xC3", "the text is not valid UTF-8 (byte 0xC3 at offset 0)"},    // cut short
      {"x\xE4\xB8x", "the text is not valid UTF-8 (byte 0xE4 at offset 1)"},
      {"\xC0\xAF", "the text is not valid UTF-8 (byte 0xC0 at offset 0)"},      // overlong
      {"\xED\xA0\x80", "the text is not valid UTF-8 (byte 0xED at offset 0)"},  // surrogate
  };
  for (const Case& c : bad) {
    auto [out, bad_err] = Utf8ToUtf16(c.in);
    // The message names the byte that starts the bad sequence, not the one where decoding broke
    // off: "x\xE4\xB8x" reports 0xE4 at offset 1.
    EXPECT_EQ(bad_err.message(), c.failure);
    EXPECT_TRUE(out.empty());
  }
  // The unit after an unpaired high surrogate is kept and not swallowed as its partner.
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC00}), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace cr::sql::odbc
