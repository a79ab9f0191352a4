/*
 * Turns a message's JSON into a CreateRoom and writes records to the create_room table. The
 * decoder fills the text fields through a table of member pointers; on insert AppendRow converts
 * them to statement arguments, which are matched to placeholders by position alone. The column
 * lists of both statements and AppendRow must therefore keep one order.
 */
#include "models/create_room.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "config/dbconf.h"
#include "db/utils.h"
#include "platform/json/json.h"

namespace cr::models {
namespace {

// Pairs each JSON key with the field it fills. A key not listed here has no field to go to.
constexpr std::array<json::FieldOf<CreateRoom>, 11> kCreateRoomFields = {{
    {"clubid", &CreateRoom::Clubid},
    {"createkey", &CreateRoom::Createkey},
    {"creater", &CreateRoom::Creater},
    {"gameid", &CreateRoom::Gameid},
    {"hashcode", &CreateRoom::Hashcode},
    {"recordid", &CreateRoom::Recordid},
    {"region", &CreateRoom::Region},
    {"roomkey", &CreateRoom::Roomkey},
    {"tmCreate", &CreateRoom::TmCreate},
    {"tmEnd", &CreateRoom::TmEnd},
    {"tmstart", &CreateRoom::Tmstart},
}};

constexpr char kInsertCreateRoom[] =
    "INSERT INTO create_room SET clubid=?,createkey=?,creater=?,gameid=?,hashcode=?,recordid=?,"
    "region=?,roomkey=?,tmCreate=?,tmEnd=?,tmstart=?";

constexpr char kInsertRowsHead[] =
    "INSERT INTO create_room (clubid,createkey,creater,gameid,hashcode,recordid,region,roomkey,"
    "tmCreate,tmEnd,tmstart) VALUES ";
// One placeholder for each of the kRowColumns values that AppendRow adds.
constexpr char kRowPlaceholders[] = "(?,?,?,?,?,?,?,?,?,?,?)";

}  // namespace

// For 2 rows the text ends in two placeholder groups joined by one comma. With 0 rows it stops
// after VALUES, which is not a complete statement, so callers need at least one row.
std::string InsertRowsStatement(std::size_t rows) {
  std::string query = kInsertRowsHead;
  // sizeof counts the terminating zero, and that extra byte per row covers the comma.
  query.reserve(query.size() + rows * (sizeof kRowPlaceholders));
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) query += ',';
    query += kRowPlaceholders;
  }
  return query;
}

// Appends without clearing, so the rows of a multi-row insert can be gathered in one vector.
void CreateRoom::AppendRow(std::vector<sql::Value>& args) && {
  args.emplace_back(db::Atoi(Clubid, 0));
  args.emplace_back(std::move(Createkey));
  args.emplace_back(db::Atoi(Creater));
  args.emplace_back(db::Atoi(Gameid));
  args.emplace_back(std::move(Hashcode));
  args.emplace_back(db::Atoi(Recordid));
  args.emplace_back(std::move(Region));
  args.emplace_back(db::Atoi(Roomkey));
  args.emplace_back(std::move(TmCreate));
  args.emplace_back(std::move(TmEnd));
  args.emplace_back(std::move(Tmstart));
}

Result<CreateRoom> DecodeCreateRoom(std::string_view value) {
  Result<CreateRoom> result;
  result.err = json::DecodeInto(value, kCreateRoomFields, result.value);
  return result;
}

// Copies the record and runs the rvalue overload on the copy, leaving this one intact.
Result<std::int64_t> CreateRoom::InsertData() const& { return CreateRoom(*this).InsertData(); }

Result<std::int64_t> CreateRoom::InsertData() && {
  // Set once at start-up before the consumer runs, only read afterwards: no copy needed.
  const std::shared_ptr<db::Database>& database = config::MySQLZhanJi;
  // Checked before anything is moved out, so the record is still whole on this path.
  if (!database) return {-1, Error("db: no pool")};
  // The text fields move into the statement's arguments: the record is not needed after.
  std::vector<sql::Value> args;
  args.reserve(kRowColumns);
  std::move(*this).AppendRow(args);
  return database->Insert(kInsertCreateRoom, args);
}

bool RejectsContent(const Error& err) noexcept { return err.refused(); }

}  // namespace cr::models
