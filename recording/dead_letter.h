#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/db.h"
#include "platform/base/error.h"
#include "platform/kafka/consumer.h"

// The dead-letter table (schema/create_room_dead_letters.sql): a trace of every message the
// service acknowledges without a create_room row, kept so that it can be inspected and replayed.
namespace cr::recording {

// Why a message has no row.
enum class DeadLetterReason : std::uint8_t {
  kUndecodable,  // its value is not a create-room object
  kRefused,      // the database refused the row for its own content
};

// "undecodable" or "refused", as the table's reason column holds it.
std::string_view ReasonText(DeadLetterReason reason) noexcept;

// One dead letter: the message as consumed, the consumer group that consumed it, why and the
// error. Borrows everything; alive for one write.
struct DeadLetter {
  std::string_view group;
  const kafka::ConsumedMessage& message;
  DeadLetterReason reason;
  std::string_view error;
};

// `name` quoted as one MySQL identifier (backticks, an inner backtick doubled), so that no text
// can make a statement do more than name the table.
std::string QuoteIdentifier(std::string_view name);

// The insert of one dead letter into `table`, and its arguments, for callers that run it on a
// connection of their own (inside a transaction). A row already there for the same group, topic,
// partition and offset is kept and the statement affects none: a redelivery writes no second one.
// The value and the key go as bytes, unchanged; an empty key and a message without a timestamp
// are NULL; the error text is made valid UTF-8.
std::string InsertDeadLetterStatement(std::string_view table);
sql::Args DeadLetterArgs(const DeadLetter& letter);

// Writes `letter` into `table` through `on`: the database's pool, or a connection leased for a
// transaction (`*lease`); anything whose Exec(query, args) returns a result holding `err`. A
// failure comes back as DeadLetterNotWritten makes it: a dead letter that cannot be written is
// tried again, never passed over. Blocks for one statement.
template <typename On>
[[nodiscard]] Error WriteDeadLetter(On& on, std::string_view table, const DeadLetter& letter);

// The failure to write a dead letter into `table`, its text naming the table: transient, so that
// the message waits for the database like a failed insert; but a privilege the account lacks
// stays what it is (permanent, privilege()), as no waiting mends it before the grant.
[[nodiscard]] Error DeadLetterNotWritten(std::string_view table, const Error& err);

template <typename On>
Error WriteDeadLetter(On& on, std::string_view table, const DeadLetter& letter) {
  const sql::Args args = DeadLetterArgs(letter);
  Error err = on.Exec(InsertDeadLetterStatement(table), args).err;
  return err.ok() ? err : DeadLetterNotWritten(table, err);
}

}  // namespace cr::recording
