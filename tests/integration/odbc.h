#pragma once

#include <string>
#include <string_view>

#include "tests/integration/stack.h"

// The ODBC driver over the stack's MariaDB through MariaDB's ODBC driver.
namespace cr::testing {

// Points unixODBC at a private odbcinst.ini naming MariaDB's ODBC driver as "MariaDB Test", and
// registers the ODBC driver with the pool as "odbc-mariadb" (MariaDB's identity query) and
// "odbc-noidentity" (an identity that is always NULL). Once per process; later calls do nothing.
// Call it before the first ODBC connection: the driver manager reads its configuration then.
void UseMariaDbOdbc();

// The ODBC connection string of the stack's MariaDB for `database` as the test user; `password`
// replaces the stack's own when given.
std::string OdbcConnectionString(const StackEnv& env, std::string_view database,
                                 std::string_view password = {});

}  // namespace cr::testing
