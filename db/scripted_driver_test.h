#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/sql/driver.h"

// An in-process driver that answers every statement from a script: the rows a server would
// deliver (typed values as a driver would make them), a failure of the query, or a failure of
// the row sequence after some rows. It records each statement text and its arguments, so tests
// can show what was sent and that nothing was. Used where no real server can produce the case.
namespace cr::db::testing {

struct Script {
  std::vector<std::string> columns{};
  std::vector<std::vector<sql::Value>> rows{};
  Error query_error{};     // the query fails at once with this
  Error rows_error{};      // after the rows above, the sequence stops with this
  sql::ExecResult exec{};  // what Exec answers
};

class ScriptedDriver final : public sql::driver::Driver {
 public:
  struct Sent {
    std::string statement;
    sql::Args args;
  };

  Result<std::unique_ptr<sql::driver::Conn>> Connect(std::string_view) override;

  void Play(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  friend class ScriptedConn;
  Script Record(std::string_view statement, std::span<const sql::Value> args) {
    std::lock_guard lk(mu_);
    sent_.push_back({std::string(statement), sql::Args(args.begin(), args.end())});
    return script_;
  }

  mutable std::mutex mu_;
  Script script_;
  std::vector<Sent> sent_;
};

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

class ScriptedConn final : public sql::driver::Conn {
 public:
  explicit ScriptedConn(ScriptedDriver& d) : d_(d) {}
  Result<sql::ExecResult> Exec(std::string_view q, std::span<const sql::Value> args) override {
    Script s = d_.Record(q, args);
    if (!s.query_error.ok()) return {{}, s.query_error};
    return {s.exec, Error()};
  }
  Result<std::unique_ptr<sql::driver::Cursor>> Query(std::string_view q,
                                                     std::span<const sql::Value> args) override {
    Script s = d_.Record(q, args);
    if (!s.query_error.ok()) return {nullptr, s.query_error};
    return {std::make_unique<ScriptedCursor>(std::move(s)), Error()};
  }
  Error Ping() override { return Error(); }
  sql::driver::Health health() const noexcept override { return sql::driver::Health::kUsable; }
  bool IdleAlive() noexcept override { return true; }

 private:
  ScriptedDriver& d_;
};

inline Result<std::unique_ptr<sql::driver::Conn>> ScriptedDriver::Connect(std::string_view) {
  return {std::make_unique<ScriptedConn>(*this), Error()};
}

// A Database on a fresh scripted driver registered under `name`.
struct ScriptedDb {
  explicit ScriptedDb(const std::string& name) : driver(std::make_shared<ScriptedDriver>()) {
    sql::driver::Register(name, driver);
    db.DB = sql::Pool::Open(name, "").value;
  }
  ~ScriptedDb() { db.Close(); }
  std::shared_ptr<ScriptedDriver> driver;
  Database db;
};

}  // namespace cr::db::testing
