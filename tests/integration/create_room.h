#pragma once

#include <mysql.h>

#include <cstdint>
#include <map>
#include <string>

#include "config/apiconf.h"
#include "platform/base/error.h"
#include "tests/integration/stack.h"

// Pieces shared by the tests and benchmarks of the create-room service on the stack.
namespace cr::testing {

// The mysql_zhanji settings for `database` on the MariaDB of `env`, with utf8mb4.
config::EntityMysql MysqlSettings(const StackEnv& env, const std::string& database);

// Where the service of a test reads and writes.
struct ServiceSetup {
  StackEnv mysql;        // the MariaDB
  std::string database;  // holding create_room
  std::string brokers;   // the YAML list's items, comma-separated; empty: no brokers
  std::string group;
  std::string topic;
  // The logs block, as a YAML flow mapping.
  std::string logs = "{dir: log, file: create-room, level: 2, savefile: false}";
  // The recorder block, as a YAML flow mapping; empty: none.
  std::string recorder = {};
  int max_open = 2;              // mysql_zhanji.max_open and max_idle
  std::string mysql_lines = {};  // more lines of the mysql_zhanji block, each "  key: value\n"
};

// create-room.yaml for `s`; by default it logs to standard output at info level.
std::string ServiceConfig(const ServiceSetup& s);

// The text of a shipped schema file (CR_SOURCE_DIR/schema/<file>).
Result<std::string> SchemaText(std::string_view file);

// Creates create_room by the service's shipped schema (CR_SOURCE_DIR/schema/create_room.sql).
Error CreateRoomTable(MYSQL* mysql);

// Creates create_room_offsets by schema/create_room_offsets.sql.
Error CreateOffsetsTable(MYSQL* mysql);

// Rows of create_room per recordid; empty while the table or the server is missing.
std::map<std::int64_t, int> RowsPerRecord(MYSQL* mysql);

// Creates the dead-letter table by its shipped schema, under `table` in place of its own name.
Error CreateDeadLetterTable(MYSQL* mysql, std::string_view table = "create_room_dead_letters");

// A complete create-room message whose recordid is `recordid`.
std::string CreateRoomMessage(std::int64_t recordid);

// How many times `part` occurs in `out`.
int CountContaining(std::string_view out, std::string_view part);

// A topic or group name unique to this test program run: `base` and the process id.
std::string UniqueName(const std::string& base);

}  // namespace cr::testing
