#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/sql/value.h"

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

  // Writes the record as one row of create_room through config::MySQLZhanJi: the five integer
  // fields by db::Atoi (0 for a text that is not a decimal integer in the 64-bit range, an empty
  // one included), the six others unchanged. Returns the new row's last-insert id, or -1 and the
  // database's failure unchanged (its code is the server's or client's error number). Blocks for
  // one statement; safe from any thread once MySQLZhanJi is set. On an rvalue the text fields are
  // moved into the statement's arguments instead of copied.
  [[nodiscard]] Result<std::int64_t> InsertData() const&;
  [[nodiscard]] Result<std::int64_t> InsertData() &&;

  // Appends the record's row to `args` as kRowColumns values (kRowColumns of them), converted as
  // InsertData converts them; the text fields are moved out.
  void AppendRow(std::vector<sql::Value>& args) &&;

  friend bool operator==(const CreateRoom&, const CreateRoom&) = default;
};

// The number of values of one row in the statements of InsertRowsStatement.
inline constexpr std::size_t kRowColumns = 11;

// One INSERT of `rows` rows into create_room, kRowColumns placeholders per row in the order of
// AppendRow.
std::string InsertRowsStatement(std::size_t rows);

// Decodes a message value into a CreateRoom by the rules of json::DecodeObject: one JSON object,
// keys matched exactly or case-insensitively, missing and null members left empty. On failure the
// record is empty and the error's code is a json::DecodeCode; a value that is the JSON literal null
// fails with json::kNullValue and the text "null message". Pure; safe from any thread.
[[nodiscard]] Result<CreateRoom> DecodeCreateRoom(std::string_view value);

// True when the server refused an insert for the content of the row itself, so that the same
// row can never be written by trying again: a text too long for its column, a value the column's
// type or character set cannot hold, a value out of range, a failed CHECK constraint, a duplicate
// of a unique key. Every other failure (the connection, the server's state, locks, a missing
// table or column, privileges, limits the operator sets) may pass once the cause is mended.
// The driver that saw the server's answer decides: this reads err.refused().
bool RejectsContent(const Error& err) noexcept;

}  // namespace cr::models
