#include "tests/support/scripted_driver.h"

#include <utility>

namespace cr::testing {

namespace {

class ScriptedCursor final : public sql::driver::Cursor {
 public:
  explicit ScriptedCursor(Script s) : s_(std::move(s)) {}
  const std::vector<std::string>& Columns() const override { return s_.columns; }
  bool Next(std::vector<sql::Value>& row, Error& err) override {
    if (next_ < s_.rows.size()) {
      row = s_.rows[next_++];
      return true;
    }
    err = s_.rows_error;
    return false;
  }
  Error Close() override { return Error(); }

 private:
  Script s_;
  std::size_t next_ = 0;
};

}  // namespace

class ScriptedConn final : public sql::driver::Conn {
 public:
  explicit ScriptedConn(ScriptedDriver& d) : d_(d) {}
  ~ScriptedConn() override { ++d_.closed_; }

  Result<sql::ExecResult> Exec(std::string_view q, std::span<const sql::Value> args) override {
    Script s = Run(q, args);
    if (!s.query_error.ok()) return {{}, s.query_error};
    return {s.exec, Error()};
  }
  Result<std::unique_ptr<sql::driver::Cursor>> Query(std::string_view q,
                                                     std::span<const sql::Value> args) override {
    Script s = Run(q, args);
    if (!s.query_error.ok()) return {nullptr, s.query_error};
    return {std::make_unique<ScriptedCursor>(std::move(s)), Error()};
  }
  Error Ping() override { return Error(); }
  sql::driver::Health health() const noexcept override { return health_; }
  bool IdleAlive() noexcept override { return d_.idle_alive_; }

 protected:
  // Played as the statement a client library sends for it.
  Error SwitchAutocommit(bool on) override {
    return Run(on ? "SET autocommit=1" : "SET autocommit=0", {}).query_error;
  }

 private:
  Script Run(std::string_view q, std::span<const sql::Value> args) {
    Script s = d_.Answer(q, args);
    health_ = s.health;
    return s;
  }

  ScriptedDriver& d_;
  sql::driver::Health health_ = sql::driver::Health::kUsable;
};

Result<std::unique_ptr<sql::driver::Conn>> ScriptedDriver::Connect(std::string_view dsn) {
  ++connects_;
  Connector connector;
  {
    std::lock_guard lock(mu_);
    connector = connector_;
  }
  if (connector) {
    if (Error err = connector(dsn); !err.ok()) return {nullptr, err};
  }
  return {std::make_unique<ScriptedConn>(*this), Error()};
}

void ScriptedDriver::Play(Script s) {
  std::lock_guard lock(mu_);
  script_ = std::move(s);
}

void ScriptedDriver::Respond(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void ScriptedDriver::OnConnect(Connector connector) {
  std::lock_guard lock(mu_);
  connector_ = std::move(connector);
}

std::vector<ScriptedDriver::Sent> ScriptedDriver::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

Script ScriptedDriver::Answer(std::string_view statement, std::span<const sql::Value> args) {
  Responder responder;
  Script s;
  {
    std::lock_guard lock(mu_);
    responder = responder_;
    if (!responder) s = script_;
  }
  if (responder) s = responder(statement, args);
  if (s.health != sql::driver::Health::kBrokenBeforeSend) {
    std::lock_guard lock(mu_);
    sent_.push_back({std::string(statement), sql::Args(args.begin(), args.end())});
  }
  return s;
}

ScriptedDb::ScriptedDb(const std::string& name) : driver(std::make_shared<ScriptedDriver>()) {
  sql::driver::Register(name, driver);
  db.DB = sql::Pool::Open(name, "").value;
}

}  // namespace cr::testing
