#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "platform/base/error.h"
#include "platform/kafka/producer.h"
#include "platform/sql/value.h"

// The dead letters create-room-replay selects, and how it sends them.
namespace cr::replay {

// Which dead letters: those not replayed yet that match every filter given.
struct Selection {
  std::optional<std::string> reason;           // "undecodable" or "refused"
  std::optional<sql::DateTime> since, until;   // written_at in [since, until), UTC
  std::optional<std::int64_t> from_id, to_id;  // id in [from_id, to_id]
};

// Parses "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" ('T' may stand for the
// space) as a UTC time. Fails for any other text or a date that does not exist.
Result<sql::DateTime> ParseTime(std::string_view text);

// The ids of the dead letters of `table` that `s` selects, ascending.
Result<std::vector<std::int64_t>> Ids(db::Database& database, std::string_view table,
                                      const Selection& s);

// Ascending `ids` as runs: "3-5,9,11-12"; empty for none.
std::string IdRanges(const std::vector<std::int64_t>& ids);

// Produces the selected dead letters to `topic` in id order, their key and value unchanged, in
// chunks of `chunk`; after each chunk marks the delivered ones replayed. Stops at the first
// chunk with a failure (after marking what it delivered). Returns how many were sent and marked,
// and the first failure. Blocks.
Result<std::int64_t> Send(db::Database& database, std::string_view table, const Selection& s,
                          kafka::Producer& producer, const std::string& topic,
                          std::size_t chunk = 100);

}  // namespace cr::replay
