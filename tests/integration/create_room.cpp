/*
 * Builds what a create-room test needs around the service: its configuration text, its tables and
 * its messages, and helpers that count rows and log lines afterwards. The table creators load
 * their SQL through SchemaText, so the tests run on the shipped schema, and they return its error
 * unchanged when the file can't be read. ServiceConfig takes its database values from
 * MysqlSettings, which keeps the two in agreement on address and login.
 */
#include "tests/integration/create_room.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace cr::testing {

config::EntityMysql MysqlSettings(const StackEnv& env, const std::string& database) {
  config::EntityMysql m;
  m.UserName = env.mysql_user;
  m.Password = env.mysql_password;
  m.Addr = fmt::format("{}:{}", env.mysql_host, env.mysql_port);
  m.Database = database;
  m.Charset = "utf8mb4";
  return m;
}

std::string ServiceConfig(const ServiceSetup& s) {
  const config::EntityMysql m = MysqlSettings(s.mysql, s.database);
  std::string brokers;
  std::stringstream items(s.brokers);
  // "a:1,b:2" becomes two indented list items on lines of their own. An empty string gives none,
  // and " []" then makes the value an empty list where a bare key would be null.
  for (std::string b; std::getline(items, b, ',');) brokers += fmt::format("\n    - {}", b);
  if (brokers.empty()) brokers = " []";
  // Values are inserted as they are, so a password with a quote or backslash would break the
  // quoted YAML string. mysql_lines must end in a newline, because the kafka key follows it
  // directly.
  return fmt::format(
             "listen: 1\n"
             "runmode: release\n"
             "logs: {}\n"
             "mysql_zhanji:\n  addr: {}\n  user: {}\n  password: \"{}\"\n  db: {}\n  charset: {}\n"
             "  max_open: {}\n  max_idle: {}\n{}"
             "kafka:\n  brokers:{}\n  groupid: {}\n  topic_withdrawal: {}\n",
             s.logs, m.Addr, m.UserName, m.Password, m.Database, m.Charset, s.max_open, s.max_open,
             s.mysql_lines, brokers, s.group, s.topic) +
         (s.recorder.empty() ? "" : fmt::format("recorder: {}\n", s.recorder));
}

Result<std::string> SchemaText(std::string_view file) {
  const char* source = std::getenv("CR_SOURCE_DIR");
  if (source == nullptr) return {{}, Error("CR_SOURCE_DIR is not set")};
  std::ifstream in(fmt::format("{}/schema/{}", source, file));
  if (!in) return {{}, Error(fmt::format("cannot read schema/{}", file))};
  return {std::string(std::istreambuf_iterator<char>(in), {}), {}};
}

Error CreateRoomTable(MYSQL* mysql) {
  auto [text, err] = SchemaText("create_room.sql");
  return err.ok() ? MysqlExec(mysql, text) : err;
}

Error CreateOffsetsTable(MYSQL* mysql) {
  auto [text, err] = SchemaText("create_room_offsets.sql");
  return err.ok() ? MysqlExec(mysql, text) : err;
}

Error CreateDeadLetterTable(MYSQL* mysql, std::string_view table) {
  auto [text, err] = SchemaText("create_room_dead_letters.sql");
  if (!err.ok()) return err;
  constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS create_room_dead_letters";
  // The statement is found by its exact text, so rewording it in the schema file ends in the error
  // below instead of a table under the wrong name.
  const auto at = text.find(kCreate);
  if (at == std::string::npos) return Error("no CREATE TABLE in the dead-letter schema");
  text.replace(at, kCreate.size(), fmt::format("CREATE TABLE IF NOT EXISTS `{}`", table));
  return MysqlExec(mysql, text);
}

std::map<std::int64_t, int> RowsPerRecord(MYSQL* mysql) {
  std::map<std::int64_t, int> counts;
  auto [rows, err] =
      MysqlQuery(mysql, "SELECT recordid, COUNT(*) FROM create_room GROUP BY recordid");
  for (const MysqlRow& row : rows) counts[std::stoll(*row[0])] = std::stoi(*row[1]);
  return counts;
}

std::string CreateRoomMessage(std::int64_t recordid) {
  // The fields are derived from recordid, so a row can be checked against its message: 999 gives
  // creater 2998 and roomkey 100999.
  return fmt::format(
      R"({{"clubid":"{0}","createkey":"ck{0}","creater":"{1}","gameid":"7","hashcode":"h{0}",)"
      R"("recordid":"{0}","region":"eu","roomkey":"{2}","tmCreate":"2024-05-01 10:00:00",)"
      R"("tmEnd":"2024-05-01 11:00:00","tmstart":"2024-05-01 10:01:00"}})",
      recordid, recordid * 3 + 1, 100000 + recordid);
}

int CountContaining(std::string_view out, std::string_view part) {
  int n = 0;
  // The search resumes one character after a match, so overlapping occurrences count: "aa" is
  // found twice in "aaa".
  for (auto at = out.find(part); at != std::string_view::npos; at = out.find(part, at + 1)) ++n;
  return n;
}

std::string UniqueName(const std::string& base) { return fmt::format("{}_{}", base, ::getpid()); }

}  // namespace cr::testing
