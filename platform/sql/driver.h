#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/sql/value.h"

// What a database driver implements to plug into the pool (platform/sql/sql.h). The pool owns
// every connection and calls it from one thread at a time; drivers need no locking of their own
// except around process-wide client state.
namespace cr::sql {

// The answer of one executed statement. Both questions are answered when the statement runs (the
// connection goes back to the pool right after), and each may fail on its own, e.g. a driver that
// cannot tell the last-insert id. A default-constructed result fails both questions. Copyable.
class ExecResult {
 public:
  ExecResult() = default;
  ExecResult(Result<std::int64_t> last_insert_id, Result<std::int64_t> rows_affected)
      : last_insert_id_(std::move(last_insert_id)), rows_affected_(std::move(rows_affected)) {}

  // The id the statement generated (for MySQL the auto-increment value, 0 when none was made).
  Result<std::int64_t> LastInsertId() const { return last_insert_id_; }
  // The number of rows the statement changed, as the server counts them.
  Result<std::int64_t> RowsAffected() const { return rows_affected_; }

 private:
  Result<std::int64_t> last_insert_id_{0, Error("sql: no statement result")};
  Result<std::int64_t> rows_affected_{0, Error("sql: no statement result")};
};

namespace driver {

// The code of ExecRows' failure when rows cannot be sent together.
inline constexpr int kNoBulk = -1;
// The code of SetAutocommit's failure when the driver cannot turn autocommit off.
inline constexpr int kNoAutocommit = -2;

// How a failed call left its connection.
enum class Health {
  kUsable,  // the statement failed but the connection can run the next one
  kBroken,  // the connection is lost; the statement may have reached the server and run
  // The connection is lost and nothing that could change data reached the server, so the pool
  // may run the same call on another connection.
  kBrokenBeforeSend,
};

// The rows of one query, read in order on the connection that ran it. The connection runs nothing
// else until the cursor is closed (or destroyed, which closes it).
class Cursor {
 public:
  virtual ~Cursor() = default;
  // Column names in result order; fixed for the cursor's life.
  virtual const std::vector<std::string>& Columns() const = 0;
  // Reads the next row into `row` (one value per column, of the kind the driver delivers).
  // Returns false at the end of the rows or on failure; a failure is left in `err`.
  virtual bool Next(std::vector<Value>& row, Error& err) = 0;
  // Discards unread rows and further result sets so the connection is ready for the next
  // statement. Idempotent.
  virtual Error Close() = 0;
};

// One connection to the server. Not safe for concurrent use: the pool leases it to one caller.
class Conn {
 public:
  virtual ~Conn() = default;
  // Executes `query` with `args` bound to its `?` placeholders in order.
  virtual Result<ExecResult> Exec(std::string_view query, std::span<const Value> args) = 0;
  // Runs `query` with `args` bound as Exec does; the cursor borrows this connection and must be
  // closed or destroyed before the connection is used again or destroyed.
  virtual Result<std::unique_ptr<Cursor>> Query(std::string_view query,
                                                std::span<const Value> args) = 0;
  // Executes `query`, whose placeholders take `args.size() / rows` values, once for each of
  // `rows` consecutive groups of `args`, sent together as one statement: on a failure none of
  // the rows is changed. The result's rows affected is the total. Fails with code kNoBulk, having
  // sent nothing, when the driver or the server cannot send rows so, or when the values of one
  // placeholder are not all of one kind (or NULL); the caller then runs other statements.
  virtual Result<ExecResult> ExecRows(std::string_view query, std::span<const Value> args,
                                      std::size_t rows) {
    (void)query, (void)args, (void)rows;
    return {{}, Error("sql: the driver sends no rows together", kNoBulk)};
  }
  // A round trip proving the connection works.
  virtual Error Ping() = 0;
  // Whether each statement commits itself (on at connect). With it off every statement runs in a
  // transaction that lasts until COMMIT or ROLLBACK, the first statement opening it. Sends
  // nothing when the session is already so; the state is tracked here, so callers switch it
  // through this call only. Fails with code kNoAutocommit, having sent nothing, when the driver
  // cannot switch it.
  Error SetAutocommit(bool on) {
    if (on == autocommit_) return Error();
    Error err = SwitchAutocommit(on);
    if (err.ok()) autocommit_ = on;
    return err;
  }
  bool autocommit() const noexcept { return autocommit_; }
  // kUsable until a call finds the connection lost; from then on what that first call left
  // (kBroken or kBrokenBeforeSend), whatever later calls report, so that the pool closes it.
  virtual Health health() const noexcept = 0;
  // Cheap check, sending nothing, that an idle connection was not dropped by the server (for
  // example its socket is readable or closed). False means: discard it.
  virtual bool IdleAlive() noexcept = 0;

 protected:
  // Switches the session's autocommit (SetAutocommit, when it changes).
  virtual Error SwitchAutocommit(bool on) {
    (void)on;
    return Error("sql: the driver cannot turn autocommit off", kNoAutocommit);
  }

 private:
  bool autocommit_ = true;
};

// Makes connections from a data source name whose form the driver defines. Shared by every pool
// opened on the driver's name; Connect may be called from any number of threads at once.
class Driver {
 public:
  virtual ~Driver() = default;
  // A new connection, connected and logged in. Errors never contain the DSN or its password.
  virtual Result<std::unique_ptr<Conn>> Connect(std::string_view dsn) = 0;
};

// Makes `driver` available to Pool::Open under `name`; a later registration of the same name
// replaces the earlier one for pools opened afterwards. Thread-safe; drivers usually register from
// a static initialiser of their library.
void Register(std::string name, std::shared_ptr<Driver> driver);
// The driver registered under `name`, or nullptr.
std::shared_ptr<Driver> Lookup(std::string_view name);

}  // namespace driver
}  // namespace cr::sql
