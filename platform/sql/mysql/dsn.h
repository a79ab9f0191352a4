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
};

// Takes a DSN apart from its unambiguous ends, so that a password may hold ':', '@', '/', '?',
// '(' or ')':
//   - the address starts after the last "@tcp(" and ends at the first ")/" after it;
//   - before that "@tcp(": the user up to the first ':', the password after it (no ':': no
//     password);
//   - after the ")/": the database up to the last '?', then '&'-separated key=value parameters,
//     of which only "charset" (a comma-separated list) is known.
// An address without a port means port 3306, an empty one 127.0.0.1:3306; IPv6 hosts are written
// in brackets. Fails on a missing "@tcp(" or ")/", a bad port or an unknown parameter; the error
// text never holds the DSN or the password.
Result<Dsn> ParseDsn(std::string_view dsn);

}  // namespace cr::sql::mysql
