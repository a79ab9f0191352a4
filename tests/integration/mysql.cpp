/*
 * Opens client connections to the test server, runs SQL text on them and creates fresh databases
 * for tests. Each fallible function returns its error with or in place of the value, and server
 * errors pass through MysqlError, which keeps the client library's error number as the code.
 * CreateTestDatabase builds on ConnectMysql and MysqlExec. Results are buffered whole before they
 * are freed or copied, so a connection is ready for its next statement when a call returns.
 */
#include <pwd.h>
#include <unistd.h>

#include <cctype>

#include "tests/integration/stack.h"

namespace cr::testing {
namespace {

// Call this before anything else uses the connection, since the next client call replaces its
// stored error.
Error MysqlError(MYSQL* mysql, std::string_view what) {
  return Error(std::string(what) + ": " + mysql_error(mysql), static_cast<int>(mysql_errno(mysql)));
}

}  // namespace

Result<MysqlHandle> ConnectMysql(const StackEnv& env, std::string_view database,
                                 std::chrono::seconds bound) {
  MysqlHandle mysql(mysql_init(nullptr));
  if (!mysql) return {nullptr, Error("mysql_init: out of memory")};
  auto timeout = static_cast<unsigned int>(bound.count());
  mysql_optionsv(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_optionsv(mysql.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  mysql_optionsv(mysql.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Without this, the client library takes the host "localhost" to mean the Unix socket and
  // ignores the port.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
  std::string db(database.empty() ? env.mysql_database : database);
  if (!mysql_real_connect(mysql.get(), env.mysql_host.c_str(), env.mysql_user.c_str(),
                          env.mysql_password.c_str(), db.c_str(),
                          static_cast<unsigned int>(env.mysql_port), nullptr, 0)) {
    return {nullptr, MysqlError(mysql.get(), "connect to " + env.mysql_host + ":" +
                                                 std::to_string(env.mysql_port))};
  }
  return {std::move(mysql), {}};
}

Result<MysqlHandle> ConnectMysqlAsAdmin(const StackEnv& env) {
  MysqlHandle mysql(mysql_init(nullptr));
  if (!mysql) return {nullptr, Error("mysql_init: out of memory")};
  unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
  // The login name is that of the effective OS user and no password is sent, so the server has to
  // accept that account over its socket.
  const passwd* account = ::getpwuid(::geteuid());
  if (account == nullptr) return {nullptr, Error("no name for this process's user")};
  if (!mysql_real_connect(mysql.get(), "localhost", account->pw_name, nullptr, nullptr, 0,
                          env.mysql_socket.c_str(), 0)) {
    return {nullptr, MysqlError(mysql.get(), "connect to " + env.mysql_socket)};
  }
  return {std::move(mysql), {}};
}

Error MysqlExec(MYSQL* mysql, std::string_view sql) {
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) return MysqlError(mysql, sql);
  // A statement that unexpectedly returns rows still has them read and freed.
  if (MYSQL_RES* res = mysql_store_result(mysql)) mysql_free_result(res);
  return {};
}

Result<std::vector<MysqlRow>> MysqlQuery(MYSQL* mysql, std::string_view sql) {
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) return {{}, MysqlError(mysql, sql)};
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(mysql),
                                                               &mysql_free_result);
  if (!res) {
    // A null result is normal for a statement without columns, such as an UPDATE; a nonzero column
    // count means that fetching the rows failed.
    if (mysql_field_count(mysql) != 0) return {{}, MysqlError(mysql, sql)};
    return {{}, {}};
  }
  std::vector<MysqlRow> rows;
  unsigned int columns = mysql_num_fields(res.get());
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    // The lengths hold for the current row only, and they keep values with embedded zero bytes
    // whole.
    unsigned long* lengths = mysql_fetch_lengths(res.get());
    MysqlRow& out = rows.emplace_back();
    for (unsigned int i = 0; i < columns; ++i) {
      // SQL NULL arrives as a null pointer and stays distinct from an empty string.
      if (row[i]) {
        out.emplace_back(std::string(row[i], lengths[i]));
      } else {
        out.emplace_back(std::nullopt);
      }
    }
  }
  return {std::move(rows), {}};
}

Result<std::string> CreateTestDatabase(const StackEnv& env, std::string_view name) {
  std::string db = "t_";
  // Only letters, digits and underscores survive, so the backtick quoting below holds: "a-b"
  // becomes "t_a_b".
  for (unsigned char c : name) db += std::isalnum(c) || c == '_' ? static_cast<char>(c) : '_';
  // MySQL limits database names to 64 characters. Names that agree after replacement and cutting
  // share one database, which the later call drops and recreates.
  db.resize(std::min<size_t>(db.size(), 64));
  auto [mysql, err] = ConnectMysql(env);
  if (!err.ok()) return {{}, err};
  if (Error e = MysqlExec(mysql.get(), "DROP DATABASE IF EXISTS `" + db + "`"); !e.ok()) {
    return {{}, e};
  }
  if (Error e = MysqlExec(mysql.get(), "CREATE DATABASE `" + db +
                                           "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
      !e.ok()) {
    return {{}, e};
  }
  return {db, {}};
}

}  // namespace cr::testing
