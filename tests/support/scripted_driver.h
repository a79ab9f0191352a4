#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

// An in-process driver that answers every statement from a script: the rows a server would
// deliver (typed values as a driver would make them), a failure of the statement and the state
// it leaves the connection in, or a failure of the row sequence after some rows. It records each
// statement that reached its "server" with its arguments, and counts connects and closed
// connections, so tests can show what was sent and that nothing was. A switch of autocommit is
// played as the statement "SET autocommit=0" or "SET autocommit=1". For what no real server can
// be made to do. All members are safe to call from any thread.
namespace cr::testing {

struct Script {
  std::vector<std::string> columns{};
  std::vector<std::vector<sql::Value>> rows{};
  Error query_error{};     // the statement fails at once with this
  Error rows_error{};      // after the rows above, the sequence stops with this
  sql::ExecResult exec{};  // what Exec answers
  // The connection's state after the statement. kBrokenBeforeSend means the statement never
  // reached the server: it is not recorded.
  sql::driver::Health health = sql::driver::Health::kUsable;
};

class ScriptedDriver final : public sql::driver::Driver {
 public:
  struct Sent {
    std::string statement;
    sql::Args args;
  };
  // Decides the answer to each statement in place of the played script; it may block (no lock of
  // the driver is held while it runs).
  using Responder = std::function<Script(std::string_view statement, std::span<const sql::Value>)>;
  // Runs at each Connect; a failure refuses the connection.
  using Connector = std::function<Error(std::string_view dsn)>;

  Result<std::unique_ptr<sql::driver::Conn>> Connect(std::string_view dsn) override;

  // Every later statement is answered by `s`.
  void Play(Script s);
  void Respond(Responder responder);
  void OnConnect(Connector connector);
  // Whether idle connections report their socket alive (true until set).
  void SetIdleAlive(bool alive) { idle_alive_ = alive; }

  std::vector<Sent> sent() const;
  int connects() const { return connects_; }
  int closed() const { return closed_; }

 private:
  friend class ScriptedConn;
  Script Answer(std::string_view statement, std::span<const sql::Value> args);

  mutable std::mutex mu_;
  Script script_;           // guarded by mu_
  Responder responder_;     // guarded by mu_
  Connector connector_;     // guarded by mu_
  std::vector<Sent> sent_;  // guarded by mu_
  std::atomic<int> connects_ = 0;
  std::atomic<int> closed_ = 0;
  std::atomic<bool> idle_alive_ = true;
};

// A Database on a fresh scripted driver registered under `name`; closed when destroyed.
struct ScriptedDb {
  explicit ScriptedDb(const std::string& name);
  ~ScriptedDb() { db.Close(); }
  std::shared_ptr<ScriptedDriver> driver;
  db::Database db;
};

}  // namespace cr::testing
