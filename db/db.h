#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "db/reflect.h"
#include "db/rows.h"
#include "platform/base/error.h"
#include "platform/sql/sql.h"

// The data access library's handle over one SQL connection pool and its plain statements.
namespace cr::db {

using sql::Args;
using sql::Value;

// Arguments given one by one (db.Insert(query, 1, "x")), each becoming one sql::Value.
template <typename... A>
concept ArgValues = (std::constructible_from<sql::Value, A> && ...);

// A handle over one pool. Its owner creates it empty and sets `DB`; every operation reads `DB` at
// the call and passes the pool's results and failures through unchanged, never retrying, logging
// or rewording them. With no pool set, operations fail with "db: no pool". No deadline, no
// cancellation. Thread safety: operations may run from any number of threads at once while `Type`
// and `DB` are not being written.
struct Database {
  std::string Type;               // a label for the owner; no operation reads it
  std::shared_ptr<sql::Pool> DB;  // shared: the pool outlives handles and cursors that use it

  // Closes the pool; its failure, if any, is dropped. Later operations get the pool's
  // closed-pool failure.
  void Close();

  // Executes the statement; the pool's result and failure.
  [[nodiscard]] Result<sql::ExecResult> Exec(std::string_view query, std::span<const Value> args);
  // Runs the query; the caller owns the cursor (RAII closes it).
  [[nodiscard]] Result<sql::Rows> Query(std::string_view query, std::span<const Value> args);
  // The pool's single-row handle; the query's failure comes out of Scan.
  [[nodiscard]] sql::Row QueryRow(std::string_view query, std::span<const Value> args);
  // Exec, then the last-insert id; -1 beside either failure.
  [[nodiscard]] Result<std::int64_t> Insert(std::string_view query, std::span<const Value> args);
  // Exec, then the affected-row count; -1 beside either failure.
  [[nodiscard]] Result<std::int64_t> Update(std::string_view query, std::span<const Value> args);
  // Exactly Update.
  [[nodiscard]] Result<std::int64_t> Delete(std::string_view query, std::span<const Value> args);
  // Appends the statement to the process-wide statement queue (db/queue.h) and returns at once,
  // never failing. The handle is borrowed, not copied: keep it alive and its pool open until the
  // statement has run. Its outcome is discarded.
  void Queue(std::string_view query, Args args = {});

  // Every row of the query as text by column name (values as sql::ToText writes them; a later
  // column of a name replaces an earlier one). The query's, the column list's or the rows'
  // failure, a failure part-way included, gives no rows.
  [[nodiscard]] Result<Results> Select(std::string_view query, std::span<const Value> args);
  // The first row of Select, or an empty row when there is none; Select's failure.
  [[nodiscard]] Result<OneRow> SelectOne(std::string_view query, std::span<const Value> args);
  // Fills the target list (see Target in db/reflect.h) with one record per row, matching columns
  // to the fields' `sql` annotations. A wrong shape fails with its fixed text before anything
  // runs; a failing query, column list or row sequence leaves the list untouched; on success the
  // list's content is replaced, also by an empty result.
  [[nodiscard]] Error Query2(std::string_view query, const Target& obj,
                             std::span<const Value> args);

  // The same operations with the arguments given one by one.
  template <typename... A>
    requires ArgValues<A...>
  [[nodiscard]] Result<sql::ExecResult> Exec(std::string_view query, A&&... args) {
    return Exec(query, Args{Value(std::forward<A>(args))...});
  }
  template <typename... A>
    requires ArgValues<A...>
  [[nodiscard]] Result<sql::Rows> Query(std::string_view query, A&&... args) {
    return Query(query, Args{Value(std::forward<A>(args))...});
  }
  template <typename... A>
    requires ArgValues<A...>
  [[nodiscard]] sql::Row QueryRow(std::string_view query, A&&... args) {
    return QueryRow(query, Args{Value(std::forward<A>(args))...});
  }
  template <typename... A>
    requires ArgValues<A...>
  [[nodiscard]] Result<std::int64_t> Insert(std::string_view query, A&&... args) {
    return Insert(query, Args{Value(std::forward<A>(args))...});
  }
  template <typename... A>
    requires ArgValues<A...>
  [[nodiscard]] Result<std::int64_t> Update(std::string_view query, A&&... args) {
    return Update(query, Args{Value(std::forward<A>(args))...});
  }
  template <typename... A>
    requires ArgValues<A...>
  [[nodiscard]] Result<std::int64_t> Delete(std::string_view query, A&&... args) {
    return Delete(query, Args{Value(std::forward<A>(args))...});
  }
  template <typename... A>
    requires ArgValues<A...>
  [[nodiscard]] Result<Results> Select(std::string_view query, A&&... args) {
    return Select(query, Args{Value(std::forward<A>(args))...});
  }
  template <typename... A>
    requires ArgValues<A...>
  [[nodiscard]] Result<OneRow> SelectOne(std::string_view query, A&&... args) {
    return SelectOne(query, Args{Value(std::forward<A>(args))...});
  }
  template <typename... A>
    requires ArgValues<A...>
  void Queue(std::string_view query, A&&... args) {
    Queue(query, Args{Value(std::forward<A>(args))...});
  }
  template <typename... A>
    requires ArgValues<A...>
  [[nodiscard]] Error Query2(std::string_view query, const Target& obj, A&&... args) {
    return Query2(query, obj, Args{Value(std::forward<A>(args))...});
  }
};

}  // namespace cr::db
