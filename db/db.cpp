/*
 * Forwards plain statements to the handle's pool, or answers with the NoPool error when none is
 * set. Insert and Update go through Exec and let Reduce turn its result into one number; Delete
 * goes through Update.
 */
#include "db/db.h"

namespace cr::db {
namespace {

Error NoPool() { return Error("db: no pool"); }

// The id or count that `answer` gives of a statement's result, -1 beside any failure.
template <typename Answer>
Result<std::int64_t> Reduce(Result<sql::ExecResult> exec, Answer answer) {
  if (!exec.err.ok()) return {-1, std::move(exec.err)};
  Result<std::int64_t> r = answer(exec.value);
  // A number that came with the error is dropped: {17, error} becomes {-1, error}. A 0 without an
  // error passes through as a real answer.
  if (!r.err.ok()) return {-1, std::move(r.err)};
  return r;
}

}  // namespace

void Database::Close() {
  if (DB) (void)DB->Close();
}

Result<sql::ExecResult> Database::Exec(std::string_view query, std::span<const Value> args) {
  if (!DB) return {{}, NoPool()};
  return DB->Exec(query, args);
}

Result<sql::Rows> Database::Query(std::string_view query, std::span<const Value> args) {
  if (!DB) return {{}, NoPool()};
  return DB->Query(query, args);
}

sql::Row Database::QueryRow(std::string_view query, std::span<const Value> args) {
  // A Row has no error beside it, so the missing pool is carried inside and surfaces at Scan.
  if (!DB) return sql::Row(NoPool());
  return DB->QueryRow(query, args);
}

Result<std::int64_t> Database::Insert(std::string_view query, std::span<const Value> args) {
  return Reduce(Exec(query, args), [](const sql::ExecResult& r) { return r.LastInsertId(); });
}

Result<std::int64_t> Database::Update(std::string_view query, std::span<const Value> args) {
  return Reduce(Exec(query, args), [](const sql::ExecResult& r) { return r.RowsAffected(); });
}

Result<std::int64_t> Database::Delete(std::string_view query, std::span<const Value> args) {
  return Update(query, args);
}

}  // namespace cr::db
