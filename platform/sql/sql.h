#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/sql/driver.h"
#include "platform/sql/value.h"

// A connection pool over a registered driver: limits on open and idle connections and on their
// age, statements with arguments bound to `?` placeholders, cursors, single-row reads.
namespace cr::sql {

class Pool;

// A connection taken from a pool, returned to it by the destructor (or closed when the pool is
// closed or the connection is broken). Move-only; not safe for concurrent use.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  explicit operator bool() const noexcept { return conn_ != nullptr; }
  driver::Conn* operator->() const noexcept { return conn_.get(); }
  driver::Conn& operator*() const noexcept { return *conn_; }
  // Gives the connection back now; the lease is empty afterwards.
  void Release() noexcept;

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<driver::Conn> conn,
        std::chrono::steady_clock::time_point created)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

  std::shared_ptr<Pool> pool_;  // keeps the pool alive while a connection is out
  std::unique_ptr<driver::Conn> conn_;
  std::chrono::steady_clock::time_point created_;
};

// A destination of Scan. An int64 takes integers, decimal text or bytes, and whole floating
// values below one million in magnitude; a string takes text and bytes unchanged and other kinds
// as ToText writes them; both refuse NULL. A Value takes the column as delivered, NULL included.
using Dest = std::variant<std::int64_t*, std::string*, Value*>;

// Reads `row` into `dests`, one per column; fails when the counts differ or a value does not
// convert (the destinations already written keep their new values).
Error ScanValues(const std::vector<Value>& row, std::span<const Dest> dests);

// The rows of a query. Holds its connection until closed (or destroyed, which closes it).
// Move-only; not safe for concurrent use. A default-constructed cursor is closed and empty.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { (void)Close(); }

  // Column names in result order; fails once the cursor is closed.
  Result<std::vector<std::string>> Columns() const;
  // Advances to the next row; false at the end of the rows, on failure (see Err) and once closed.
  // A false return closes the cursor and gives the connection back.
  bool Next();
  // The current row's values, one per column; empty before the first Next and after the end.
  const std::vector<Value>& Values() const noexcept { return row_; }
  // Reads the current row into `dests` (see Dest).
  template <typename... D>
  Error Scan(D&... dests) {
    const Dest list[] = {Dest(&dests)...};
    return ScanValues(row_, list);
  }
  // The failure that ended the rows early, or none when they ended normally (or not yet).
  Error Err() const { return err_; }
  // Discards the remaining rows and gives the connection back. Idempotent: a later call returns
  // no failure.
  Error Close();

 private:
  friend class Pool;
  Rows(Lease lease, std::unique_ptr<driver::Cursor> cursor)
      : lease_(std::move(lease)), cursor_(std::move(cursor)) {}

  Lease lease_;                             // destroyed after cursor_, which borrows it
  std::unique_ptr<driver::Cursor> cursor_;  // null once closed
  std::vector<Value> row_;
  Error err_;
};

// The first row of a query. Never fails by itself: the query's failure comes out of Scan.
// Move-only; not safe for concurrent use.
class Row {
 public:
  Row() = default;
  // A row whose Scan fails with `err` (for layers that fail before reaching a pool).
  explicit Row(Error err) : err_(std::move(err)) {}
  // Reads the first row into `dests` and closes the cursor. Fails with the query's failure, with
  // "sql: no rows in result set", when the column count differs from the destinations, and when
  // a value does not convert (see Dest); a second Scan fails.
  template <typename... D>
  Error Scan(D&... dests) {
    const Dest list[] = {Dest(&dests)...};
    return ScanAll(list);
  }
  // The query's failure, without reading the row.
  Error Err() const { return err_; }

 private:
  friend class Pool;
  explicit Row(Result<Rows> result) : rows_(std::move(result.value)), err_(std::move(result.err)) {}
  Error ScanAll(std::span<const Dest> dests);

  Rows rows_;
  Error err_;
  bool read_ = false;
};

// Counters of a pool at one moment.
struct PoolStats {
  std::int64_t open = 0;     // connections open, leased or idle (or being opened)
  std::int64_t idle = 0;     // connections waiting in the pool for reuse
  std::int64_t waiting = 0;  // callers waiting for a connection because of the open limit
};

// A pool of connections of one driver and DSN. Connections are opened on demand, kept idle after
// use within the idle limit, and handed to waiting callers first. A connection found dropped by
// the server (an idle one, or a failure that left it broken) is discarded; when nothing of the
// statement was sent the call moves to another connection, and a statement that may have run is
// never sent again. No call has a deadline: a call waits as long as the open limit makes it and
// the driver waits for the server.
// Thread safety: every member is safe to call from any number of threads at once.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A pool for the driver registered under `driver_name`. Makes no connection; fails only when no
  // such driver is registered.
  static Result<std::shared_ptr<Pool>> Open(std::string_view driver_name, std::string dsn);

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // At most `n` connections open at once (0 or below: no limit; the default). Lowers the idle
  // limit to `n` when it is larger.
  void SetMaxOpenConns(std::int64_t n);
  // At most `n` released connections kept for reuse (0 or below: none; default 2), never more
  // than the open limit. Closes idle connections beyond it.
  void SetMaxIdleConns(std::int64_t n);
  // Connections older than `d` are closed instead of reused (0 or below: no age limit; default).
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  // An idle connection is asked whether the server dropped it (Conn::IdleAlive) before it is
  // reused only when it has been back in the pool for at least `d` (0 or below: every time;
  // default kIdleCheckAfter). A connection back for less was answering a moment ago; one that sat
  // through a server restart or an idle time-out has been back far longer.
  void SetIdleCheckAfter(std::chrono::nanoseconds d);
  static constexpr std::chrono::milliseconds kIdleCheckAfter{1};
  // Runs `statement` (text, no arguments; a session setting) on every connection the pool opens
  // from now on, before the connection's first use: a failure there is the call's failure and
  // the connection is closed. Connections opened before are closed instead of reused. Empty: none
  // (the default).
  void SetSessionSetup(std::string statement);

  // Obtains a connection (opening one when none is idle) and proves it with a round trip.
  Error Ping();
  // Executes a statement with `args` bound to its placeholders in order.
  Result<ExecResult> Exec(std::string_view query, std::span<const Value> args = {});
  // Runs a query; the cursor keeps its connection until it is closed.
  Result<Rows> Query(std::string_view query, std::span<const Value> args = {});
  // Runs a query for its first row; the failure, if any, is reported by Row::Scan.
  Row QueryRow(std::string_view query, std::span<const Value> args = {});
  // A connection of the caller's own for a series of statements on one session (a
  // transaction), run through the lease's Exec and Query. Nothing is sent: a connection lost
  // while idle shows in the first statement. `fresh` skips the idle connections. Blocks while
  // the open limit is reached.
  // With `autocommit` false the connection comes with autocommit off (driver::Conn::
  // SetAutocommit): its first statement opens a transaction, which the caller ends with COMMIT
  // or ROLLBACK before the lease goes back. Switching it sends a statement; a connection left so
  // by an earlier lease is reused as it is. Every other call of the pool, and Take with
  // `autocommit` true, switches a connection left with it off back on first. A connection the
  // switch finds lost is replaced, as for every call.
  Result<Lease> Take(bool fresh = false, bool autocommit = true);

  // Closes idle connections and refuses every later call with "sql: pool is closed"; waiting
  // callers get that failure too, and leased connections are closed when they come back.
  // A second Close does the same and returns the same (no failure).
  Error Close();

  PoolStats Stats() const;

 private:
  struct Idle {
    std::unique_ptr<driver::Conn> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point returned;
  };
  struct Waiter;
  friend class Lease;

  Pool(std::shared_ptr<driver::Driver> driver, std::string dsn);
  // A connection for one call, as the lease before left it; `fresh` skips the idle ones.
  Result<Lease> Acquire(bool fresh);
  void Put(std::unique_ptr<driver::Conn> conn, std::chrono::steady_clock::time_point created);
  template <typename Call>
  auto WithRetry(Call&& call, bool autocommit = true, bool fresh = false)
      -> decltype(call(std::declval<Lease&>()));
  bool Expired(std::chrono::steady_clock::time_point created,
               std::chrono::steady_clock::time_point now) const CR_REQUIRES(mu_);
  // Gives free slots under the open limit to waiting callers, first come first served.
  void GrantWaitersLocked() CR_REQUIRES(mu_);
  void TrimIdleLocked(std::vector<std::unique_ptr<driver::Conn>>& doomed) CR_REQUIRES(mu_);

  // Immutable after construction.
  const std::shared_ptr<driver::Driver> driver_;
  const std::string dsn_;

  mutable Mutex mu_;
  bool closed_ CR_GUARDED_BY(mu_) = false;
  std::int64_t max_open_ CR_GUARDED_BY(mu_) = 0;
  std::int64_t max_idle_ CR_GUARDED_BY(mu_) = 2;
  std::chrono::nanoseconds max_life_ CR_GUARDED_BY(mu_){0};
  std::chrono::nanoseconds idle_check_after_ CR_GUARDED_BY(mu_){kIdleCheckAfter};
  std::string session_setup_ CR_GUARDED_BY(mu_);
  // Connections created before this were opened without session_setup_.
  std::chrono::steady_clock::time_point setup_since_ CR_GUARDED_BY(mu_);
  std::int64_t open_ CR_GUARDED_BY(mu_) = 0;
  std::deque<Idle> idle_ CR_GUARDED_BY(mu_);  // most recently returned last
  // First come first served; each waiter's fields are guarded by mu_ as well.
  std::deque<Waiter*> waiters_ CR_GUARDED_BY(mu_);
};

}  // namespace cr::sql
