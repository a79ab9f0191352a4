#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace cr::models {

// One create-room event as the topic carries it: eleven text fields, filled from the JSON members
// clubid, createkey, creater, gameid, hashcode, recordid, region, roomkey, tmCreate, tmEnd and
// tmstart. Clubid, Creater, Gameid, Recordid and Roomkey hold decimal integers as text; the
// others are passed on unchanged. A plain value, alive for the handling of one message.
struct CreateRoom {
  std::string Clubid;
  std::string Createkey;
  std::string Creater;
  std::string Gameid;
  std::string Hashcode;
  std::string Recordid;
  std::string Region;
  std::string Roomkey;
  std::string TmCreate;
  std::string TmEnd;
  std::string Tmstart;

  friend bool operator==(const CreateRoom&, const CreateRoom&) = default;
};

// Decodes a message value into a CreateRoom by the rules of json::DecodeObject: one JSON object,
// keys matched exactly or case-insensitively, missing and null members left empty. On failure the
// record is empty and the error's code is a json::DecodeCode; a value that is the JSON literal null
// fails with json::kNullValue and the text "null message". Pure; safe from any thread.
[[nodiscard]] Result<CreateRoom> DecodeCreateRoom(std::string_view value);

}  // namespace cr::models
