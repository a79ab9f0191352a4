#include "tests/integration/create_room.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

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
  for (std::string b; std::getline(items, b, ',');) brokers += fmt::format("\n    - {}", b);
  if (brokers.empty()) brokers = " []";
  return fmt::format(
      "listen: 1\n"
      "runmode: release\n"
      "logs: {}\n"
      "mysql_zhanji:\n  addr: {}\n  user: {}\n  password: \"{}\"\n  db: {}\n  charset: {}\n"
      "  max_open: 2\n  max_idle: 2\n"
      "kafka:\n  brokers:{}\n  groupid: {}\n  topic_withdrawal: {}\n",
      s.logs, m.Addr, m.UserName, m.Password, m.Database, m.Charset, brokers, s.group, s.topic);
}

Error CreateRoomTable(MYSQL* mysql) {
  const char* source = std::getenv("CR_SOURCE_DIR");
  if (source == nullptr) return Error("CR_SOURCE_DIR is not set");
  std::ifstream in(std::string(source) + "/schema/create_room.sql");
  if (!in) return Error("cannot read schema/create_room.sql");
  return MysqlExec(mysql, std::string(std::istreambuf_iterator<char>(in), {}));
}

std::map<std::int64_t, int> RowsPerRecord(MYSQL* mysql) {
  std::map<std::int64_t, int> counts;
  auto [rows, err] =
      MysqlQuery(mysql, "SELECT recordid, COUNT(*) FROM create_room GROUP BY recordid");
  for (const MysqlRow& row : rows) counts[std::stoll(*row[0])] = std::stoi(*row[1]);
  return counts;
}

std::string CreateRoomMessage(std::int64_t recordid) {
  return fmt::format(
      R"({{"clubid":"{0}","createkey":"ck{0}","creater":"{1}","gameid":"7","hashcode":"h{0}",)"
      R"("recordid":"{0}","region":"eu","roomkey":"{2}","tmCreate":"2024-05-01 10:00:00",)"
      R"("tmEnd":"2024-05-01 11:00:00","tmstart":"2024-05-01 10:01:00"}})",
      recordid, recordid * 3 + 1, 100000 + recordid);
}

std::string UniqueName(const std::string& base) { return fmt::format("{}_{}", base, ::getpid()); }

}  // namespace cr::testing
