#include "platform/sql/odbc/convert.h"

#include <chrono>

#include <gtest/gtest.h>

namespace cr::sql::odbc {
namespace {

using namespace std::chrono;

TEST(Classify, SqlServerTypes) {
  struct Case {
    SQLSMALLINT type;
    bool is_unsigned;
    ColumnClass want;
  } cases[] = {
      {SQL_TINYINT, true, ColumnClass::kInt},   {SQL_INTEGER, false, ColumnClass::kInt},
      {SQL_BIGINT, false, ColumnClass::kInt},   {SQL_BIGINT, true, ColumnClass::kUint},
      {SQL_BIT, false, ColumnClass::kBool},     {SQL_REAL, false, ColumnClass::kFloat},
      {SQL_FLOAT, false, ColumnClass::kDouble}, {SQL_DOUBLE, false, ColumnClass::kDouble},
      {SQL_DECIMAL, false, ColumnClass::kDecimal}, {SQL_NUMERIC, false, ColumnClass::kDecimal},
      {SQL_VARCHAR, false, ColumnClass::kText}, {SQL_WVARCHAR, false, ColumnClass::kWideText},
      {SQL_WLONGVARCHAR, false, ColumnClass::kWideText},
      {SQL_VARBINARY, false, ColumnClass::kBytes}, {SQL_LONGVARBINARY, false, ColumnClass::kBytes},
      {SQL_TYPE_TIMESTAMP, false, ColumnClass::kTimestamp},
      {SQL_TYPE_DATE, false, ColumnClass::kTimestamp},
      {kSqlSsTimestampOffset, false, ColumnClass::kTimestampOffset},
      {kSqlSsTime2, false, ColumnClass::kText},  {-150 /* sql_variant */, false, ColumnClass::kBytes},
  };
  for (const Case& c : cases) EXPECT_EQ(Classify(c.type, c.is_unsigned), c.want) << c.type;
}

TEST(Timestamps, BothWays) {
  SQL_TIMESTAMP_STRUCT ts{2019, 12, 20, 11, 15, 0, 500000000};
  EXPECT_EQ(ToText(TimestampValue(ts)), "2019-12-20T11:15:00.5Z");
  TimestampOffset tso{2019, 12, 20, 11, 15, 0, 500000000, 8, 0};
  Value v = TimestampOffsetValue(tso);
  EXPECT_EQ(ToText(v), "2019-12-20T11:15:00.5+08:00");
  EXPECT_EQ(v.get_if<DateTime>()->time, sys_days{2019y / 12 / 20} + 3h + 15min + 500ms);
  TimestampOffset west{2020, 1, 1, 0, 0, 0, 0, -1, -30};
  EXPECT_EQ(ToText(TimestampOffsetValue(west)), "2020-01-01T00:00:00-01:30");

  // Arguments go as their wall clock at their offset, cut to 100 ns.
  DateTime arg{sys_days{2019y / 12 / 20} + 3h + 15min + 123456789ns, 8h};
  SQL_TIMESTAMP_STRUCT out = ToTimestamp(arg);
  EXPECT_EQ((std::array<int, 7>{out.year, out.month, out.day, out.hour, out.minute, out.second,
                                static_cast<int>(out.fraction)}),
            (std::array<int, 7>{2019, 12, 20, 11, 15, 0, 123456700}));
  TimestampOffset back = ToTimestampOffset(DateTime{arg.time, -90min});
  EXPECT_EQ(back.hour, 1);
  EXPECT_EQ(back.minute, 45);
  EXPECT_EQ(back.timezone_hour, -1);
  EXPECT_EQ(back.timezone_minute, -30);
}

TEST(Utf, RoundTripAndReplacement) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a é 中 😀
  std::u16string wide = Utf8ToUtf16(text);
  EXPECT_EQ(wide, (std::u16string{u'a', 0xE9, 0x4E2D, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(wide), text);
  struct Case {
    std::string in;
    std::u16string want;
  } bad[] = {
      {"\xFF", u"\uFFFD"},               // not a lead byte
      {"\xC3", u"\uFFFD"},               // cut short
      {"\xE4\xB8x", u"\uFFFD\uFFFDx"},      // cut short: one per byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},     // overlong
      {"\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},  // encoded surrogate
  };
  for (const Case& c : bad) EXPECT_EQ(Utf8ToUtf16(c.in), c.want);
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC00}), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace cr::sql::odbc
