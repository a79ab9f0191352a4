/*
 * Builds the text of a stored-procedure call and runs it through the matching Database operation.
 * Each public call passes its argument count to ProcStatement and hands the same arguments on for
 * binding, so placeholders and values agree in number. ExecStatement and StatusOf hold the only
 * result handling here; the other calls return the handle's answer as it is.
 */
#include "db/mssql.h"

namespace cr::db::mssql {

std::string GetProcPlaceholder(std::int64_t count) {
  std::string out;
  // The signed counter makes a negative count skip the loop, like 0. A count of 3 gives "?,?,?".
  for (std::int64_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

std::string ProcStatement(std::string_view procname, std::size_t count) {
  std::string out = "EXEC ";
  out += procname;
  out += ' ';
  out += GetProcPlaceholder(static_cast<std::int64_t>(count));
  return out;
}

namespace internal {

Result<std::int64_t> ExecStatement(Database& db, std::string_view statement,
                                   std::span<const Value> params) {
  auto [result, err] = db.Exec(statement, params);
  if (!err.ok()) return {0, err};
  // The count is asked for first and its failure ends the call with 0, even though the statement
  // has already run and an id might be available.
  auto [affected, count_err] = result.RowsAffected();
  if (!count_err.ok()) return {0, count_err};
  // A driver that cannot tell an id (no identity value on the connection) falls back to the count.
  auto [id, id_err] = result.LastInsertId();
  // An id failure is not reported: no id and a count of 3 give {3, no error}, so the caller cannot
  // tell an id from a count.
  return {id_err.ok() ? id : affected, Error()};
}

std::pair<std::int64_t, std::string> StatusOf(Database& db, std::string_view statement,
                                              std::span<const Value> params) {
  std::int64_t status = 0;
  std::string message;
  Error err = db.QueryRow(statement, params).Scan(status, message);
  // Whatever Scan may have written to the locals is ignored on failure.
  if (!err.ok()) return {-99, err.message()};
  return {status, std::move(message)};
}

}  // namespace internal

Result<std::int64_t> ExecProc(Database& db, std::string_view procname,
                              std::span<const Value> params) {
  return internal::ExecStatement(db, ProcStatement(procname, params.size()), params);
}

Error GetExecProcErr(Database& db, std::string_view procname, std::span<const Value> params) {
  // Includes a failed row count, so an error here does not prove that the procedure did not run.
  return ExecProc(db, procname, params).err;
}

Result<sql::Rows> ProcQuery(Database& db, std::string_view procname,
                            std::span<const Value> params) {
  return db.Query(ProcStatement(procname, params.size()), params);
}

sql::Row ProcQueryRow(Database& db, std::string_view procname, std::span<const Value> params) {
  return db.QueryRow(ProcStatement(procname, params.size()), params);
}

std::pair<std::int64_t, std::string> ProcStatus(Database& db, std::string_view procname,
                                                std::span<const Value> params) {
  return internal::StatusOf(db, ProcStatement(procname, params.size()), params);
}

Result<Results> ProcSelect(Database& db, std::string_view procname, std::span<const Value> params) {
  return db.Select(ProcStatement(procname, params.size()), params);
}

Result<OneRow> ProcSelectOne(Database& db, std::string_view procname,
                             std::span<const Value> params) {
  return db.SelectOne(ProcStatement(procname, params.size()), params);
}

}  // namespace cr::db::mssql
