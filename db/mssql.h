#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "db/db.h"

// Stored-procedure calls on a Database: the statement "EXEC <procname> <placeholders>" with one
// `?` per argument, run through the handle's plain statements and text rows. The procedure name
// is written into the statement as given (a schema prefix included): it must come from the
// program, never from outside input; the arguments are always bound, never written into the
// text. Same thread safety as Database: any number of threads may call these at once.
namespace cr::db::mssql {

// `count` placeholders "?" separated by "," without blanks; the empty text for 0 or below.
std::string GetProcPlaceholder(std::int64_t count);

// "EXEC " + procname + " " + placeholders for `count` arguments (the blank stays when there are
// none).
std::string ProcStatement(std::string_view procname, std::size_t count);

// Runs the call with Exec: the last-insert id when the driver answers it, else the affected-row
// count; 0 beside the statement's or the row count's failure.
[[nodiscard]] Result<std::int64_t> ExecProc(Database& db, std::string_view procname,
                                            std::span<const Value> params);
// ExecProc's failure only (none on success).
[[nodiscard]] Error GetExecProcErr(Database& db, std::string_view procname,
                                   std::span<const Value> params);
// The cursor of the call (the caller closes it, RAII does) and Query's failure.
[[nodiscard]] Result<sql::Rows> ProcQuery(Database& db, std::string_view procname,
                                          std::span<const Value> params);
// The single-row handle of the call; the failure comes out of Scan.
[[nodiscard]] sql::Row ProcQueryRow(Database& db, std::string_view procname,
                                    std::span<const Value> params);
// The status code and message of the call's first row, which must have exactly two non-NULL
// columns, an integer status and a message. {-99, failure text} when the call fails, returns no
// row, a row of another width, a NULL, or a status that is not an integer.
[[nodiscard]] std::pair<std::int64_t, std::string> ProcStatus(Database& db,
                                                              std::string_view procname,
                                                              std::span<const Value> params);
// Select and SelectOne of the call.
[[nodiscard]] Result<Results> ProcSelect(Database& db, std::string_view procname,
                                         std::span<const Value> params);
[[nodiscard]] Result<OneRow> ProcSelectOne(Database& db, std::string_view procname,
                                           std::span<const Value> params);

// The same calls with the arguments given one by one.
template <typename... A>
  requires ArgValues<A...>
[[nodiscard]] Result<std::int64_t> ExecProc(Database& db, std::string_view procname, A&&... a) {
  return ExecProc(db, procname, Args{Value(std::forward<A>(a))...});
}
template <typename... A>
  requires ArgValues<A...>
[[nodiscard]] Error GetExecProcErr(Database& db, std::string_view procname, A&&... a) {
  return GetExecProcErr(db, procname, Args{Value(std::forward<A>(a))...});
}
template <typename... A>
  requires ArgValues<A...>
[[nodiscard]] Result<sql::Rows> ProcQuery(Database& db, std::string_view procname, A&&... a) {
  return ProcQuery(db, procname, Args{Value(std::forward<A>(a))...});
}
template <typename... A>
  requires ArgValues<A...>
[[nodiscard]] sql::Row ProcQueryRow(Database& db, std::string_view procname, A&&... a) {
  return ProcQueryRow(db, procname, Args{Value(std::forward<A>(a))...});
}
template <typename... A>
  requires ArgValues<A...>
[[nodiscard]] std::pair<std::int64_t, std::string> ProcStatus(Database& db,
                                                              std::string_view procname, A&&... a) {
  return ProcStatus(db, procname, Args{Value(std::forward<A>(a))...});
}
template <typename... A>
  requires ArgValues<A...>
[[nodiscard]] Result<Results> ProcSelect(Database& db, std::string_view procname, A&&... a) {
  return ProcSelect(db, procname, Args{Value(std::forward<A>(a))...});
}
template <typename... A>
  requires ArgValues<A...>
[[nodiscard]] Result<OneRow> ProcSelectOne(Database& db, std::string_view procname, A&&... a) {
  return ProcSelectOne(db, procname, Args{Value(std::forward<A>(a))...});
}

namespace internal {
// ExecProc and ProcStatus on an already built statement text; the public calls build it with
// ProcStatement. Apart so that their semantics can be shown on servers without EXEC.
[[nodiscard]] Result<std::int64_t> ExecStatement(Database& db, std::string_view statement,
                                                 std::span<const Value> params);
[[nodiscard]] std::pair<std::int64_t, std::string> StatusOf(Database& db,
                                                            std::string_view statement,
                                                            std::span<const Value> params);
}  // namespace internal

}  // namespace cr::db::mssql
