/*
 * Converts between ODBC's column types, date-time structs and UTF-16 on one side and Values,
 * DateTime and UTF-8 on the other. Classify decides how a column is read; the two ...Value
 * functions and Utf16ToUtf8 then turn what was read into a result, while the To... functions and
 * Utf8ToUtf16 prepare arguments. A DateTime holds a UTC instant plus an offset, so reading
 * subtracts the offset from the wall clock and writing adds it back. Nothing here keeps state, and
 * only Utf8ToUtf16 reports failures.
 */
#include "platform/sql/odbc/convert.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "platform/base/utf8.h"

namespace cr::sql::odbc {
namespace {

using namespace std::chrono;

sys_time<nanoseconds> WallClock(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                                unsigned ns) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         nanoseconds{ns};
}

struct Fields {
  year_month_day ymd;
  hh_mm_ss<nanoseconds> tod;
};

Fields Split(sys_time<nanoseconds> wall) {
  // floor rounds towards the past, unlike a plain cast, so an instant before 1970 gets the right
  // day and a time of day that is not negative: 1 ns before the epoch is 23:59:59.999999999 on 31
  // December 1969.
  auto d = floor<days>(wall);
  return {year_month_day{d}, hh_mm_ss<nanoseconds>{wall - d}};
}

SQLUINTEGER Fraction100ns(const hh_mm_ss<nanoseconds>& tod) {
  // Integer division drops the last two digits without rounding: 123456789 becomes 123456700.
  return static_cast<SQLUINTEGER>(tod.subseconds().count() / 100 * 100);
}

}  // namespace

ColumnClass Classify(SQLSMALLINT sql_type, bool is_unsigned) noexcept {
  switch (sql_type) {
    // The sign does not matter for these widths, because int64 holds their unsigned ranges too;
    // only SQL_BIGINT needs the distinction.
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
      return ColumnClass::kInt;
    case SQL_BIGINT:
      return is_unsigned ? ColumnClass::kUint : ColumnClass::kInt;
    case SQL_BIT:
      return ColumnClass::kBool;
    case SQL_REAL:
      return ColumnClass::kFloat;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return ColumnClass::kDouble;
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_GUID:
    case SQL_TYPE_TIME:
    case kSqlSsTime2:
      return ColumnClass::kText;
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
      return ColumnClass::kWideText;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      return ColumnClass::kDecimal;
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATETIME:
      return ColumnClass::kTimestamp;
    case kSqlSsTimestampOffset:
      return ColumnClass::kTimestampOffset;
    // Types without a case of their own, the binary ones among them, are delivered as raw bytes.
    default:
      return ColumnClass::kBytes;
  }
}

Value TimestampValue(const SQL_TIMESTAMP_STRUCT& ts) {
  return DateTime{WallClock(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, ts.fraction),
                  minutes{0}};
}

Value TimestampOffsetValue(const TimestampOffset& tso) {
  // Both parts carry the sign of the offset, so -1 and -30 add up to -90 minutes.
  minutes offset{tso.timezone_hour * 60 + tso.timezone_minute};
  auto wall =
      WallClock(tso.year, tso.month, tso.day, tso.hour, tso.minute, tso.second, tso.fraction);
  // For 11:15 at +08:00 this stores 03:15 UTC together with 480 minutes.
  return DateTime{wall - offset, offset};
}

SQL_TIMESTAMP_STRUCT ToTimestamp(const DateTime& t) {
  auto [ymd, tod] = Split(t.time + t.offset);
  return SQL_TIMESTAMP_STRUCT{static_cast<SQLSMALLINT>(int(ymd.year())),
                              static_cast<SQLUSMALLINT>(unsigned(ymd.month())),
                              static_cast<SQLUSMALLINT>(unsigned(ymd.day())),
                              static_cast<SQLUSMALLINT>(tod.hours().count()),
                              static_cast<SQLUSMALLINT>(tod.minutes().count()),
                              static_cast<SQLUSMALLINT>(tod.seconds().count()),
                              Fraction100ns(tod)};
}

TimestampOffset ToTimestampOffset(const DateTime& t) {
  SQL_TIMESTAMP_STRUCT ts = ToTimestamp(t);
  // Division and remainder both truncate towards zero, so -90 splits into -1 and -30, the form
  // TimestampOffsetValue adds up again.
  auto m = t.offset.count();
  return TimestampOffset{ts.year,
                         ts.month,
                         ts.day,
                         ts.hour,
                         ts.minute,
                         ts.second,
                         ts.fraction,
                         static_cast<SQLSMALLINT>(m / 60),
                         static_cast<SQLSMALLINT>(m % 60)};
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // The length is tested before the next unit is read, so a high surrogate at the very end falls
    // through to the replacement branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacementCharacter;
    }
    AppendUtf8(c, &out);
  }
  return out;
}

Result<std::u16string> Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for any valid text: one to three bytes become one unit and four bytes become two.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    char32_t c = NextCodePoint(s, &i);
    // U+FFFD itself takes three bytes; a replacement for one byte marks ill-formed text.
    if (c == kReplacementCharacter && i - at != 3) {
      return {{},
              Error(fmt::format("the text is not valid UTF-8 (byte 0x{:02X} at offset {})",
                                static_cast<unsigned char>(s[at]), at))};
    }
    if (c >= 0x10000) {
      // The reverse of the pairing in Utf16ToUtf8: 0x1F600 leaves 0xF600, whose upper bits 0x3D
      // give 0xD83D and whose lower bits 0x200 give 0xDE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return {std::move(out), Error()};
}

}  // namespace cr::sql::odbc
