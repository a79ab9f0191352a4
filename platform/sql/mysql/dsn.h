#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace cr::sql::mysql {

// The parts of a data source name "user:password@tcp(host:port)/database?charset=a,b".
struct Dsn {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string database;               // empty: none selected at login
  std::vector<std::string> charsets;  // tried in order; empty keeps the client's default
  // Bounds in seconds of one connect, one read and one write on the connection; 0: none.
  unsigned connect_timeout = 0;
  unsigned read_timeout = 0;
  unsigned write_timeout = 0;
};

// The largest time-out a DSN may give, in seconds (a day).
inline constexpr unsigned kMaxTimeout = 86400;

// Takes a DSN apart from its unambiguous ends, so that a password may hold ':', '@', '/', '?',
// '(' or ')':
//   - the address starts after the last "@tcp(" and ends at the first ")/" after it;
//   - before that "@tcp(": the user up to the first ':', the password after it (no ':': no
//     password);
//   - after the ")/": the database up to the last '?', then '&'-separated key=value parameters,
//     of which "charset" (a comma-separated list) and "connect_timeout", "read_timeout",
//     "write_timeout" (decimal seconds, 0 to kMaxTimeout) are known.
// An address without a port means port 3306, an empty one 127.0.0.1:3306; IPv6 hosts are written
// in brackets. Fails on a missing "@tcp(" or ")/", a bad port, a bad time-out or an unknown
// parameter; the error
// text never holds the DSN or the password.
Result<Dsn> ParseDsn(std::string_view dsn);

}  // namespace cr::sql::mysql
