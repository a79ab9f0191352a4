#include "models/create_room.h"

#include <array>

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

}  // namespace

Result<CreateRoom> DecodeCreateRoom(std::string_view value) {
  Result<CreateRoom> result;
  result.err = json::DecodeInto(value, kCreateRoomFields, result.value);
  return result;
}

}  // namespace cr::models
