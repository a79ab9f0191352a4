#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/sql/driver.h"

// The SQL Server driver on ODBC (unixODBC with FreeTDS's tdsodbc or the vendor's ODBC driver),
// registered with the pool under kDriverName when the program starts (linking cr::sql_odbc is
// enough). Its DSN is an ODBC connection string handed to SQLDriverConnect unchanged, e.g.
// "Driver=FreeTDS;Server=db.example;Port=1433;Database=game;UID=svc;PWD=...;ClientCharset=UTF-8".
//
// Arguments are bound to the `?` placeholders (texts as UTF-16, bytes as binary, date-times
// with a non-zero offset as SQL Server's datetimeoffset). A text argument that is not valid UTF-8
// is refused before the statement is sent, never rewritten: bind such data as bytes to store it
// unchanged. Columns arrive typed: integer types as int64 (unsigned BIGINT as uint64), bit as
// bool, real as float, float/double as double, date/datetime/datetime2 as DateTime in UTC,
// datetimeoffset as DateTime with its offset, char and wide char types as text (UTF-8), decimal,
// numeric, money, binary types and any other type as bytes (decimals in their text form), time
// of day as text. Only the first result set with columns is read; a statement with none (an
// UPDATE, a procedure that returned no rows) gives a cursor without columns or rows.
//
// An Exec answers the affected-row count (the sum over the statement's results) and the
// last-insert id by running the driver's identity query on the same connection right after the
// statement. When that query yields NULL or no row (the statement made no identity value, e.g.
// into a table without an identity column) the id is the affected-row count, the rule
// db::mssql::ExecProc applies, and no failure; it fails only when the query itself fails.
//
// Failures carry "<name>: [<SQLSTATE>] <text>" for every diagnostic record and the first
// record's native error number as code(); connection failures (SQLSTATE class 08) and timeouts
// are transient() and leave the connection broken; a deadlock or serialization failure (SQLSTATE
// 40001) and native error 1205 (SQL Server's deadlock victim, MySQL's lock-wait time-out) are
// transient() and leave it usable. A refused login (SQLSTATE 28000) and an access rule violation
// (42000) whose text says "denied" are privilege() failures. The connection string never appears
// in a failure.
namespace cr::sql::odbc {

inline constexpr std::string_view kDriverName = "sqlserver";
// The connection's most recent identity value, in any scope (a procedure's insert included).
inline constexpr std::string_view kSqlServerIdentityQuery = "SELECT CAST(@@IDENTITY AS BIGINT)";

struct Options {
  // The name failures start with.
  std::string name = std::string(kDriverName);
  // A query whose one row and column is the connection's last-insert id, NULL when it has none.
  std::string identity_query = std::string(kSqlServerIdentityQuery);
};

// A driver on ODBC with these options, for registering under another name (for example an ODBC
// back-end whose identity query differs). Its ODBC environment is made at the first Connect, so
// the driver manager's configuration (ODBCSYSINI, ODBCINI) may be set until then.
std::shared_ptr<driver::Driver> NewDriver(Options options);

}  // namespace cr::sql::odbc
