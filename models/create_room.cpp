#include "models/create_room.h"

#include <array>

#include "config/dbconf.h"
#include "db/utils.h"
#include "platform/json/json.h"

namespace cr::models {
namespace {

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

}  // namespace

Result<CreateRoom> DecodeCreateRoom(std::string_view value) {
  Result<CreateRoom> result;
  result.err = json::DecodeInto(value, kCreateRoomFields, result.value);
  return result;
}

Result<std::int64_t> CreateRoom::InsertData() const {
  const std::int64_t clubid = db::Atoi(Clubid, 0);
  const std::int64_t creater = db::Atoi(Creater);
  const std::int64_t gameid = db::Atoi(Gameid);
  const std::int64_t recordid = db::Atoi(Recordid);
  const std::int64_t roomkey = db::Atoi(Roomkey);
  // Set once at start-up before the consumer runs, only read afterwards: no copy needed.
  const std::shared_ptr<db::Database>& database = config::MySQLZhanJi;
  if (!database) return {-1, Error("db: no pool")};
  return database->Insert(kInsertCreateRoom, clubid, Createkey, creater, gameid, Hashcode,
                          recordid, Region, roomkey, TmCreate, TmEnd, Tmstart);
}

bool RejectsContent(const Error& err) noexcept { return err.refused(); }

}  // namespace cr::models
