/*
 * Picks dead letters by a Selection and either lists their ids or produces them to Kafka and
 * stamps them as replayed. Where builds the conditions for both paths, so they choose by the same
 * rules. Send works in batches by rising id: read, produce, mark what was delivered, then move
 * past the last id. Marking follows delivery, so a stop between the two means a letter is sent
 * again by a later run rather than lost.
 */
#include "cmd/create-room-replay/replay.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdio>

#include "recording/dead_letter.h"

namespace cr::replay {
namespace {

// Appends " AND <condition>" to `where` and its argument to `args`.
void And(std::string& where, sql::Args& args, std::string_view condition, const sql::Value& v) {
  where += " AND ";
  where += condition;
  // Placeholders bind by position, so each argument is added together with its condition.
  args.push_back(v);
}

// The WHERE clause of `s`; appends its arguments to `args`.
std::string Where(const Selection& s, sql::Args& args) {
  // This condition is present in every query, which lets And put " AND " before each later one.
  // With from_id 5 and to_id 9 the text becomes "replayed IS NULL AND id >= ? AND id <= ?" and the
  // arguments 5 and 9.
  std::string where = "replayed IS NULL";
  if (s.reason) And(where, args, "reason = ?", sql::Value(*s.reason));
  if (s.since) And(where, args, "written_at >= ?", sql::Value(*s.since));
  // The end is exclusive while the start is inclusive, so two runs that meet at one time neither
  // overlap nor leave a gap. The id bounds include both ends.
  if (s.until) And(where, args, "written_at < ?", sql::Value(*s.until));
  if (s.from_id) And(where, args, "id >= ?", sql::Value(*s.from_id));
  if (s.to_id) And(where, args, "id <= ?", sql::Value(*s.to_id));
  return where;
}

struct Letter {
  std::int64_t id = 0;
  sql::Value key;  // NULL or bytes
  std::string value;
};

// Sets the replayed time of `ids` in one statement. `table` must already be quoted, as it goes
// into the SQL unchanged. An empty list returns early because "IN ()" is not valid SQL; three ids
// give "?,?,?".
Error Mark(db::Database& database, const std::string& table, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  std::string marks;
  sql::Args args;
  for (std::int64_t id : ids) {
    marks += marks.empty() ? "?" : ",?";
    args.push_back(id);
  }
  auto [n, err] = database.Update(
      fmt::format("UPDATE {} SET replayed = UTC_TIMESTAMP(3) WHERE id IN ({})", table, marks),
      args);
  return err;
}

}  // namespace

Result<sql::DateTime> ParseTime(std::string_view text) {
  // The shape "dddd-dd-dd dd:dd:dd", cut after the date or the minutes.
  constexpr std::string_view kShape = "0000-00-00 00:00:00";
  // Only these lengths pass, which also keeps the index into kShape in range.
  bool parsed = text.size() == 10 || text.size() == 16 || text.size() == 19;
  for (std::size_t i = 0; parsed && i < text.size(); ++i) {
    const char c = text[i];
    parsed = kShape[i] == '0' ? c >= '0' && c <= '9' : c == kShape[i] || (i == 10 && c == 'T');
  }
  const auto number = [&](std::size_t at, std::size_t digits) {
    int n = 0;
    // A part beyond the end of the text counts as 0: "2024-03-05 07:30" has 16 characters, so its
    // seconds, read from position 17, are 0.
    for (std::size_t i = at; i < at + digits && i < text.size(); ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  using namespace std::chrono;
  const year_month_day date{year(parsed ? number(0, 4) : 0),
                            month(static_cast<unsigned>(parsed ? number(5, 2) : 0)),
                            day(static_cast<unsigned>(parsed ? number(8, 2) : 0))};
  const int h = number(11, 2), mi = number(14, 2), sec = number(17, 2);
  // The shape alone would let 2024-02-30 through; date.ok() refuses it.
  if (!parsed || !date.ok() || h > 23 || mi > 59 || sec > 59) {
    return {{}, Error(fmt::format("not a time (YYYY-MM-DD[ HH:MM[:SS]]): {}", text))};
  }
  return {sql::DateTime{sys_days(date) + hours(h) + minutes(mi) + seconds(sec)}, {}};
}

Result<std::vector<std::int64_t>> Ids(db::Database& database, std::string_view table,
                                      const Selection& s) {
  sql::Args args;
  const std::string where = Where(s, args);
  auto [rows, err] = database.Query(fmt::format("SELECT id FROM {} WHERE {} ORDER BY id",
                                                recording::QuoteIdentifier(table), where),
                                    args);
  std::vector<std::int64_t> ids;
  if (!err.ok()) return {ids, err};
  while (rows.Next()) {
    if (Error scan = rows.Scan(ids.emplace_back()); !scan.ok()) return {{}, scan};
  }
  if (Error end = rows.Err(); !end.ok()) return {{}, end};
  return {std::move(ids), {}};
}

// Expects ascending ids and joins neighbours: 3, 4, 5, 9 becomes "3-5,9".
std::string IdRanges(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += j == i ? fmt::format("{}", ids[i]) : fmt::format("{}-{}", ids[i], ids[j]);
    i = j + 1;
  }
  return out;
}

Result<std::int64_t> Send(db::Database& database, std::string_view table, const Selection& s,
                          kafka::Producer& producer, const std::string& topic, std::size_t chunk) {
  const std::string quoted = recording::QuoteIdentifier(table);
  std::int64_t sent = 0;
  std::int64_t after = -1;
  for (;;) {
    sql::Args args;
    const std::string where = Where(s, args);
    // The placeholder for `after` comes behind those of Where, so its argument must be added last.
    args.emplace_back(after);
    // Paging goes by id and not by offset: marked rows leave the result, so an offset would skip
    // rows still to be sent.
    auto [rows, err] = database.Query(
        fmt::format("SELECT id, message_key, message_value FROM {} WHERE {} AND id > ? "
                    "ORDER BY id LIMIT {}",
                    quoted, where, chunk),
        args);
    if (!err.ok()) return {sent, err};
    std::vector<Letter> letters;
    while (rows.Next()) {
      Letter& l = letters.emplace_back();
      if (Error scan = rows.Scan(l.id, l.key, l.value); !scan.ok()) return {sent, scan};
    }
    if (Error end = rows.Err(); !end.ok()) return {sent, end};
    if (letters.empty()) return {sent, Error()};

    std::vector<kafka::OutgoingMessage> out;
    out.reserve(letters.size());
    for (const Letter& l : letters) {
      // A NULL key gives a message without a key, while empty bytes stay an empty key. The view
      // points into `letters`, which must not change before the messages are sent.
      const auto* key = l.key.get_if<sql::Bytes>();
      out.push_back({l.value, key ? std::optional<std::string_view>(key->data) : std::nullopt});
    }
    const std::vector<Error> outcomes = producer.Send(topic, out);
    std::vector<std::int64_t> delivered;
    Error first;
    for (std::size_t i = 0; i < letters.size(); ++i) {
      if (outcomes[i].ok()) {
        delivered.push_back(letters[i].id);
      } else if (first.ok()) {
        // The first failure is kept with its code, and the loop goes on so that letters delivered
        // after it are marked too.
        first = Error(fmt::format("dead letter {}: {}", letters[i].id, outcomes[i].message()),
                      outcomes[i].code());
      }
    }
    if (Error marked = Mark(database, quoted, delivered); !marked.ok()) {
      // This batch is not in `sent`; its ids are listed because the rows still count as not
      // replayed.
      return {sent,
              Error(fmt::format("{} dead letters sent but not marked replayed ({}): {}",
                                delivered.size(), fmt::join(delivered, ","), marked.message()))};
    }
    sent += static_cast<std::int64_t>(delivered.size());
    if (!first.ok()) return {sent, first};
    // Reached only when the whole batch was delivered and marked.
    after = letters.back().id;
  }
}

}  // namespace cr::replay
