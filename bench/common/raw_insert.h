#pragma once

#include <mysql.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"

// The raw Connector/C baselines of the create-room benchmarks: the service's insert statement on
// create_room, bound and executed directly through the client library, one row per statement or
// many. Blocking, one connection per object, not synchronised.
namespace cr::bench {

// The service's insert into create_room, with the eleven values in this order.
inline constexpr char kInsertCreateRoom[] =
    "INSERT INTO create_room SET clubid=?,createkey=?,creater=?,gameid=?,hashcode=?,recordid=?,"
    "region=?,roomkey=?,tmCreate=?,tmEnd=?,tmstart=?";

// The values of one row: those the service records for cr::testing::CreateRoomMessage(recordid).
struct RoomRow {
  explicit RoomRow(std::int64_t recordid);
  long long clubid, creater, gameid, recordid, roomkey;
  std::string createkey, hashcode, region, tm_create, tm_end, tm_start;
};

// Inserts rows through one statement of `mysql` (borrowed; it must outlive this object).
class RawInsert {
 public:
  enum class Mode {
    kPreparedOnce,    // prepared on construction, executed per row
    kPreparedPerRow,  // prepared, executed and closed for every row
  };
  RawInsert(MYSQL* mysql, Mode mode);
  ~RawInsert();
  RawInsert(const RawInsert&) = delete;
  RawInsert& operator=(const RawInsert&) = delete;

  // Failure of the preparation done on construction (kPreparedOnce).
  const Error& status() const { return status_; }
  // Inserts the row of `recordid`; fails with the client's message and error number, or when the
  // server reports no insert id.
  Error Insert(std::int64_t recordid);

 private:
  Error Prepare();
  Error Execute(const RoomRow& row);

  MYSQL* mysql_;
  Mode mode_;
  MYSQL_STMT* stmt_ = nullptr;
  Error status_;
};

// Inserts `rows_per_statement` rows per execution of one multi-row INSERT of create_room, prepared
// on construction, with autocommit: one statement, one transaction. `mysql` is borrowed and must
// outlive this object.
class RawMultiInsert {
 public:
  RawMultiInsert(MYSQL* mysql, int rows_per_statement);
  ~RawMultiInsert();
  RawMultiInsert(const RawMultiInsert&) = delete;
  RawMultiInsert& operator=(const RawMultiInsert&) = delete;

  int rows_per_statement() const { return rows_; }
  // Failure of the preparation done on construction.
  const Error& status() const { return status_; }
  // Inserts the rows of `first` .. `first + rows_per_statement() - 1` in one statement; fails
  // with the client's message and error number, or when the server reports another row count.
  Error Insert(std::int64_t first);

 private:
  MYSQL_STMT* stmt_ = nullptr;
  int rows_;
  Error status_;
};

// Rows per second of `insert` called for `first`, `first + per_call`, ... below `first + rows`
// (a raw loop's Insert, or the code measured against it), each call inserting `per_call` rows;
// the first failure instead, once it happens. `rows` is a multiple of `per_call`.
Result<double> RowsPerSecond(std::int64_t first, std::int64_t rows,
                             const std::function<Error(std::int64_t)>& insert,
                             std::int64_t per_call = 1);

// The median of `values` (the upper one of an even count); 0 for none.
double Median(std::vector<double> values);

}  // namespace cr::bench
