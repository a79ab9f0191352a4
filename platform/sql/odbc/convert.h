#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sql/value.h"

// How the ODBC driver maps column types to Values and texts to and from ODBC's UTF-16.
namespace cr::sql::odbc {

// SQL Server's datetimeoffset, as its ODBC drivers exchange it (C type SQL_C_SS_TIMESTAMPOFFSET).
struct TimestampOffset {
  SQLSMALLINT year;
  SQLUSMALLINT month;
  SQLUSMALLINT day;
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
  SQLUINTEGER fraction;  // nanoseconds
  SQLSMALLINT timezone_hour;
  SQLSMALLINT timezone_minute;
};
inline constexpr SQLSMALLINT kSqlSsTimestampOffset = -155;
inline constexpr SQLSMALLINT kSqlSsTime2 = -154;
inline constexpr SQLSMALLINT kSqlCSsTimestampOffset = 0x4001;

// What a column of an ODBC SQL type is read as.
enum class ColumnClass {
  kInt,              // SQL_C_SBIGINT -> int64
  kUint,             // SQL_C_UBIGINT -> uint64
  kBool,             // SQL_C_BIT -> bool
  kFloat,            // SQL_C_FLOAT -> float
  kDouble,           // SQL_C_DOUBLE -> double
  kText,             // SQL_C_CHAR -> text
  kWideText,         // SQL_C_WCHAR -> text, converted to UTF-8
  kBytes,            // SQL_C_BINARY -> bytes
  kDecimal,          // SQL_C_CHAR -> bytes (the decimal's text)
  kTimestamp,        // SQL_C_TYPE_TIMESTAMP -> DateTime, UTC
  kTimestampOffset,  // SQL_C_SS_TIMESTAMPOFFSET -> DateTime with its offset
};

ColumnClass Classify(SQLSMALLINT sql_type, bool is_unsigned) noexcept;

// A date-time read from a column: `ts` as UTC; `tso` at its offset.
Value TimestampValue(const SQL_TIMESTAMP_STRUCT& ts);
Value TimestampOffsetValue(const TimestampOffset& tso);
// An argument's date-time: its wall clock at its offset, fraction cut to 100 ns (SQL Server's
// finest).
SQL_TIMESTAMP_STRUCT ToTimestamp(const DateTime& t);
TimestampOffset ToTimestampOffset(const DateTime& t);

// UTF-16 -> UTF-8; each unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);
// UTF-8 -> UTF-16. Text that is not well-formed UTF-8 (platform/base/utf8.h) is not rewritten:
// the conversion fails, naming the first byte outside a well-formed sequence and its offset.
Result<std::u16string> Utf8ToUtf16(std::string_view s);

}  // namespace cr::sql::odbc
