#pragma once

#include <string_view>

#include "platform/sql/mysql/dsn.h"

// The MySQL driver on MariaDB Connector/C, registered with the pool under kDriverName when the
// program starts (linking cr::sql_mysql is enough). Its DSN is described at ParseDsn.
//
// Every connection is TCP, logs in with the DSN's user, password and database, then sets the
// first of the DSN's character sets that the server accepts (failing when it accepts none), and
// reads the server's max_allowed_packet.
// Statements with arguments are prepared on the server and kept in a small per-connection cache,
// so a repeated statement costs one round trip. The cache never changes a result: rows carry the
// column names and types of their own execution, also after the table changed under a cached
// statement; a statement that no longer fits is closed and prepared again (and run again when it
// never ran or is a plain read), leaving the connection ready for the next statement. Statements
// that return rows and may not run twice (INSERT ... RETURNING) are prepared per call. The rows of
// a statement with arguments arrive in the binary protocol: integer columns as int64 (uint64 when
// unsigned), FLOAT as float, DOUBLE as double, every other column (decimals and dates included)
// as bytes. Statements without arguments go as plain text and
// deliver every column as bytes. NULL is NULL in both.
//
// Failures carry the server's or the client's error number as code() and "Error <number>
// (<state>): <text>" as message, also when the rows fail part-way (a server error at a row, a
// connection lost while rows stream). Their kind: transient() after a lost connection (which
// leaves the connection broken), refused() when the server refused the row for its own content
// (too long, out of range, wrong value or character set, CHECK, duplicate key), permanent
// otherwise. A statement above max_allowed_packet is a lost connection (the server closes it,
// with 1153, or 2006 or 2013 seen while still writing) whose message ends with
// "(the statement's N bytes exceed the server's max_allowed_packet of M bytes)".
// Neither the DSN nor the password appears in any failure.
namespace cr::sql::mysql {

inline constexpr std::string_view kDriverName = "mysql";

}  // namespace cr::sql::mysql
