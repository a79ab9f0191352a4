/*
 * Builds create_room rows from a record id alone and writes them through MySQL prepared
 * statements, one or many rows per execution. Both insert classes bind through BindRow, so its
 * parameter order has to match both SQL texts. A preparation that fails in a constructor is kept
 * in status_ and returned by each later Insert. The timing loop takes the insert as a function and
 * stops at its first failure.
 */
#include "bench/common/raw_insert.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace cr::bench {
namespace {

// Formats the client's message into a new string, so the error outlives the statement it came
// from.
Error StmtError(MYSQL_STMT* stmt, std::string_view what) {
  return Error(fmt::format("{}: {}", what, mysql_stmt_error(stmt)),
               static_cast<int>(mysql_stmt_errno(stmt)));
}

constexpr int kColumns = 11;

// Points the eleven parameters at `b` (and their lengths at `lengths`) to the values of `row`,
// in the order of kInsertCreateRoom's columns.
void BindRow(const RoomRow& row, MYSQL_BIND* b, unsigned long* lengths) {
  // The parameter type must equal the field type exactly: another integer type would convert to a
  // temporary, and the stored address would dangle.
  auto integer = [&](int at, const long long& x) {
    b[at].buffer_type = MYSQL_TYPE_LONGLONG;
    b[at].buffer = const_cast<long long*>(&x);
  };
  auto text = [&](int at, const std::string& s) {
    lengths[at] = s.size();
    b[at].buffer_type = MYSQL_TYPE_STRING;
    b[at].buffer = const_cast<char*>(s.data());
    b[at].buffer_length = s.size();
    // The client reads this length and the buffer at execution, so `row` and `lengths` must stay
    // alive and unmoved until then.
    b[at].length = &lengths[at];
  };
  integer(0, row.clubid);
  text(1, row.createkey);
  integer(2, row.creater);
  integer(3, row.gameid);
  text(4, row.hashcode);
  integer(5, row.recordid);
  text(6, row.region);
  integer(7, row.roomkey);
  text(8, row.tm_create);
  text(9, row.tm_end);
  text(10, row.tm_start);
}

// "INSERT INTO create_room (clubid, ...) VALUES (?,...),(?,...)..." with `rows` groups, the
// columns in kInsertCreateRoom's order.
std::string MultiRowInsert(int rows) {
  std::string sql =
      "INSERT INTO create_room (clubid,createkey,creater,gameid,hashcode,recordid,region,roomkey,"
      "tmCreate,tmEnd,tmstart) VALUES ";
  for (int r = 0; r < rows; ++r) sql += r ? ",(?,?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?,?)";
  return sql;
}

}  // namespace

// Everything varies with `i` or is constant, so equal ids give equal rows: 5 gives creater 16,
// roomkey 100005 and createkey "ck5".
RoomRow::RoomRow(std::int64_t i)
    : clubid(i),
      creater(i * 3 + 1),
      gameid(7),
      recordid(i),
      roomkey(100000 + i),
      createkey(fmt::format("ck{}", i)),
      hashcode(fmt::format("h{}", i)),
      region("eu"),
      tm_create("2024-05-01 10:00:00"),
      tm_end("2024-05-01 11:00:00"),
      tm_start("2024-05-01 10:01:00") {}

RawInsert::RawInsert(MYSQL* mysql, Mode mode) : mysql_(mysql), mode_(mode) {
  if (mode_ == Mode::kPreparedOnce) status_ = Prepare();
}

RawInsert::~RawInsert() {
  if (stmt_) mysql_stmt_close(stmt_);
}

Error RawInsert::Prepare() {
  stmt_ = mysql_stmt_init(mysql_);
  if (!stmt_) return Error("mysql_stmt_init: out of memory");
  // The length leaves out the literal's terminating null.
  if (mysql_stmt_prepare(stmt_, kInsertCreateRoom, sizeof kInsertCreateRoom - 1) != 0) {
    return StmtError(stmt_, "prepare");
  }
  return {};
}

Error RawInsert::Insert(std::int64_t recordid) {
  if (!status_.ok()) return status_;
  const RoomRow row(recordid);
  if (mode_ == Mode::kPreparedOnce) return Execute(row);
  Error err = Prepare();
  if (err.ok()) err = Execute(row);
  mysql_stmt_close(stmt_);
  // Cleared so that the destructor does not close the same statement again.
  stmt_ = nullptr;
  return err;
}

Error RawInsert::Execute(const RoomRow& row) {
  std::array<MYSQL_BIND, kColumns> b{};
  std::array<unsigned long, kColumns> lengths{};
  BindRow(row, b.data(), lengths.data());
  if (mysql_stmt_bind_param(stmt_, b.data()) != 0) return StmtError(stmt_, "bind");
  if (mysql_stmt_execute(stmt_) != 0) return StmtError(stmt_, "execute");
  // A statement that ran but generated no AUTO_INCREMENT value counts as a failure too.
  if (mysql_stmt_insert_id(stmt_) == 0) return Error("execute: no insert id");
  return {};
}

RawMultiInsert::RawMultiInsert(MYSQL* mysql, int rows_per_statement)
    : stmt_(mysql_stmt_init(mysql)), rows_(rows_per_statement) {
  if (!stmt_) {
    status_ = Error("mysql_stmt_init: out of memory");
    return;
  }
  const std::string sql = MultiRowInsert(rows_);
  if (mysql_stmt_prepare(stmt_, sql.data(), sql.size()) != 0) status_ = StmtError(stmt_, "prepare");
}

RawMultiInsert::~RawMultiInsert() {
  if (stmt_) mysql_stmt_close(stmt_);
}

Error RawMultiInsert::Insert(std::int64_t first) {
  if (!status_.ok()) return status_;
  std::vector<RoomRow> rows;
  rows.reserve(rows_);
  // All rows are built before the first is bound, because growing the vector would move the
  // strings whose addresses BindRow stores.
  for (int r = 0; r < rows_; ++r) rows.emplace_back(first + r);
  std::vector<MYSQL_BIND> b(static_cast<std::size_t>(rows_) * kColumns);
  std::vector<unsigned long> lengths(b.size());
  // The parameters of all rows lie end to end, eleven per row, as the placeholders do: row 2
  // starts at index 22.
  for (int r = 0; r < rows_; ++r) BindRow(rows[r], &b[r * kColumns], &lengths[r * kColumns]);
  if (mysql_stmt_bind_param(stmt_, b.data()) != 0) return StmtError(stmt_, "bind");
  if (mysql_stmt_execute(stmt_) != 0) return StmtError(stmt_, "execute");
  if (const auto n = mysql_stmt_affected_rows(stmt_); n != static_cast<my_ulonglong>(rows_)) {
    return Error(fmt::format("execute: {} rows written of {}", n, rows_));
  }
  return {};
}

Result<double> RowsPerSecond(std::int64_t first, std::int64_t rows,
                             const std::function<Error(std::int64_t)>& insert,
                             std::int64_t per_call) {
  const auto start = std::chrono::steady_clock::now();
  // With first 1, rows 100 and per_call 10, the calls get 1, 11, ... 91. A `rows` that is no
  // multiple would insert more than the rate counts.
  for (std::int64_t i = first; i < first + rows; i += per_call) {
    if (Error err = insert(i); !err.ok()) return {0, err};
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {rows / took.count(), {}};
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Four values 1, 2, 3, 4 give index 2, so 3; the middle two are not averaged.
  return values[values.size() / 2];
}

}  // namespace cr::bench
