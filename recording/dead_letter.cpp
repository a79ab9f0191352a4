/*
 * Builds what one dead-letter write needs: the insert's text, its nine arguments and the error for
 * a failed attempt. Text and arguments are made apart and meet only when executed, so the values
 * in DeadLetterArgs must stay in the order of the column list in InsertDeadLetterStatement. The
 * tenth column, written_at, takes the server's clock and has no argument.
 */
#include "recording/dead_letter.h"

#include <fmt/core.h>

#include "platform/base/utf8.h"

namespace cr::recording {

std::string_view ReasonText(DeadLetterReason reason) noexcept {
  return reason == DeadLetterReason::kRefused ? "refused" : "undecodable";
}

std::string QuoteIdentifier(std::string_view name) {
  std::string quoted = "`";
  // A dot is copied like any other character: db.t becomes one name containing a dot, not table t
  // of database db.
  for (char c : name) {
    quoted += c;
    if (c == '`') quoted += '`';
  }
  quoted += '`';
  return quoted;
}

std::string InsertDeadLetterStatement(std::string_view table) {
  // The no-op update keeps the first row of a message; unlike INSERT IGNORE it turns no other
  // failure into a warning.
  return fmt::format(
      "INSERT INTO {} (consumer_group,topic,kafka_partition,kafka_offset,message_time,"
      "message_key,message_value,reason,error_text,written_at) "
      "VALUES (?,?,?,?,?,?,?,?,?,UTC_TIMESTAMP(3)) ON DUPLICATE KEY UPDATE id=id",
      QuoteIdentifier(table));
}

sql::Args DeadLetterArgs(const DeadLetter& letter) {
  const kafka::ConsumedMessage& m = letter.message;
  sql::Value time;
  // The default time_point is the clock's epoch, so a message stamped exactly then is stored as
  // NULL too.
  if (m.timestamp != std::chrono::system_clock::time_point()) {
    time = sql::DateTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(m.timestamp)};
  }
  sql::Value key;
  if (!m.key.empty()) key = sql::Bytes{m.key};
  return {std::string(letter.group), m.topic,        m.partition,         m.offset,
          std::move(time),           std::move(key), sql::Bytes{m.value}, ReasonText(letter.reason),
          ToValidUtf8(letter.error)};
}

Error DeadLetterNotWritten(std::string_view table, const Error& err) {
  std::string text = fmt::format("dead letter not written to {}: {}", table, err.message());
  if (err.privilege()) return err.WithMessage(std::move(text));
  return Error::Transient(std::move(text), err.code());
}

}  // namespace cr::recording
