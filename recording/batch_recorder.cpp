#include "recording/batch_recorder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "logs/logs.h"
#include "models/create_room.h"
#include "models/message_lines.h"

namespace cr::recording {
namespace {

using pipeline::PartitionOutcome;

// Per row, what the statement carries beside the values' bytes (lengths, types, separators).
constexpr std::size_t kRowOverhead = 128;

// Failures that say the account may not use the offsets table.
bool Denied(const Error& err) {
  switch (err.code()) {
    case 1044:  // access denied to the database
    case 1142:  // a command denied on the table
    case 1143:  // a command denied on a column
      return true;
    default:
      return false;
  }
}

constexpr int kDuplicateKey = 1062;
constexpr int kParseError = 1064;
// What SIGNAL SQLSTATE '45000' raises: advance_and_commit_ found the position moved.
constexpr int kSignalled = 1644;

// For a batch's failure line: what a lock wait that ran out or a deadlock was (another session
// holds the rows in an open transaction, such as a member stopped in mid-batch); else empty.
std::string LockWaitNote(const Error& err) {
  switch (err.code()) {
    case 1205:
      return fmt::format(
          " (a lock wait: rows held by another session's open transaction for more than {} s; "
          "the batch is tried again)",
          kLockWait.count());
    case 1213:
      return " (a deadlock with another session's transaction; the batch is tried again)";
    default:
      return "";
  }
}

Error Exec(sql::Lease& tx, std::string_view query, std::span<const sql::Value> args = {}) {
  return tx->Exec(query, args).err;
}

}  // namespace

struct BatchRecorder::Row {
  const kafka::ConsumedMessage* msg;
  std::size_t bytes;  // the row's values and their overhead in the statement
  bool refused = false;
};

class BatchRecorder::Prepared : public pipeline::PreparedBatch {
 public:
  std::vector<sql::Value> args;  // the rows' values, row after row
  std::vector<Row> rows;         // the messages that decoded, in batch order
  std::vector<std::pair<const kafka::ConsumedMessage*, Error>> undecodable;
};

std::unique_ptr<pipeline::PreparedBatch> BatchRecorder::Prepare(
    std::span<const kafka::ConsumedMessage> batch) const {
  auto prepared = std::make_unique<Prepared>();
  std::vector<sql::Value>& args = prepared->args;
  args.reserve(batch.size() * models::kRowColumns);
  prepared->rows.reserve(batch.size());
  for (const kafka::ConsumedMessage& msg : batch) {
    auto [room, err] = models::DecodeCreateRoom(msg.value);
    if (!err.ok()) {
      prepared->undecodable.emplace_back(&msg, std::move(err));
      continue;
    }
    const std::size_t first = args.size();
    std::move(room).AppendRow(args);
    std::size_t bytes = kRowOverhead;
    for (std::size_t i = first; i < args.size(); ++i) {
      if (const auto* text = args[i].get_if<std::string>()) bytes += text->size();
    }
    prepared->rows.push_back({&msg, bytes});
  }
  return prepared;
}

BatchRecorder::BatchRecorder(std::shared_ptr<sql::Pool> pool, Settings settings,
                             std::shared_ptr<RefusalGuard> guard)
    : pool_(std::move(pool)),
      settings_(std::move(settings)),
      guard_(std::move(guard)),
      single_row_(models::InsertRowsStatement(1)),
      update_position_(fmt::format(
          "UPDATE {} SET next_offset=?, updated_at=CURRENT_TIMESTAMP(6) WHERE consumer_group=? "
          "AND topic=? AND kafka_partition=? AND next_offset=?",
          settings_.offsets_table)),
      advance_and_commit_(
          fmt::format("BEGIN NOT ATOMIC {}; IF ROW_COUNT() <> 1 THEN SIGNAL SQLSTATE '45000' SET "
                      "MESSAGE_TEXT = 'the position has moved'; END IF; COMMIT; END",
                      update_position_)),
      insert_position_(fmt::format(
          "INSERT INTO {} (consumer_group, topic, kafka_partition, next_offset, updated_at) "
          "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP(6))",
          settings_.offsets_table)),
      select_position_(fmt::format("SELECT next_offset FROM {} WHERE consumer_group=? AND "
                                   "topic=? AND kafka_partition=?",
                                   settings_.offsets_table)),
      select_positions_(fmt::format("SELECT kafka_partition, next_offset FROM {} WHERE "
                                    "consumer_group=? AND topic=?",
                                    settings_.offsets_table)) {}

std::vector<PartitionOutcome> BatchRecorder::Write(std::span<const kafka::ConsumedMessage> batch) {
  return Write(batch, nullptr);
}

std::vector<PartitionOutcome> BatchRecorder::Write(
    std::span<const kafka::ConsumedMessage> batch,
    std::unique_ptr<pipeline::PreparedBatch> batch_rows) {
  if (!batch_rows) batch_rows = Prepare(batch);
  // Made by Prepare, the one maker of this recorder's prepared batches.
  auto* prepared = static_cast<Prepared*>(batch_rows.get());
  std::vector<Span> spans;
  for (const kafka::ConsumedMessage& msg : batch) {
    auto it = std::find_if(spans.begin(), spans.end(), [&](const Span& s) {
      return s.key.second == msg.partition && s.key.first == msg.topic;
    });
    if (it == spans.end()) {
      spans.push_back({{msg.topic, msg.partition}, msg.offset, msg.offset});
    } else {
      it->last = msg.offset;
    }
  }
  const auto outcomes = [&](auto&& each) {
    std::vector<PartitionOutcome> out;
    for (const Span& s : spans) {
      PartitionOutcome o{s.key.first, s.key.second};
      o.counts.received = std::count_if(batch.begin(), batch.end(), [&](const auto& m) {
        return m.partition == s.key.second && m.topic == s.key.first;
      });
      each(s, o);
      out.push_back(std::move(o));
    }
    return out;
  };

  std::vector<sql::Value>& args = prepared->args;
  std::vector<Row>& rows = prepared->rows;
  const auto& undecodable = prepared->undecodable;
  // Said only once committed: a batch rolled back tries these messages again.
  const auto say_acknowledged = [&] {
    for (const auto& [msg, why] : undecodable) {
      logs::Error{models::UndecodableLine(msg->value, why)};
    }
    for (const Row& r : rows) {
      if (r.refused) logs::Error{models::RefusedLine(r.msg->value)};
    }
  };

  const bool keeps_letters = !settings_.dead_letter_table.empty();
  if (rows.empty() && (undecodable.empty() || !keeps_letters) && !settings_.exactly_once) {
    say_acknowledged();
    return outcomes([](const Span& s, PartitionOutcome& o) {
      o.handled = s.last;
      o.counts.undecodable = o.counts.received;
    });
  }

  Result<sql::Lease> tx{sql::Lease(), Error()};
  Error err;
  const Span* mismatch = nullptr;
  Step step = Step::kFailed;
  // A batch that is one INSERT with nothing else to write beside it commits itself: one round
  // trip where a transaction takes three.
  const bool alone =
      !settings_.exactly_once && (undecodable.empty() || !keeps_letters) && OneStatement(rows);
  if (alone) {
    tx = pool_->Take();
    if (tx.err.ok()) {
      tx.err = InsertAlone(tx.value, rows, args);
      // A connection lost before the statement left is replaced once.
      if (!tx.err.ok() && tx.err.transient() &&
          tx.value->health() == sql::driver::Health::kBrokenBeforeSend) {
        tx = pool_->Take(true);
        if (tx.err.ok()) tx.err = InsertAlone(tx.value, rows, args);
      }
    }
    err = tx.err;
    if (err.ok()) step = Step::kDone;
    if (models::RejectsContent(err)) tx.err = Error();
  }
  // A refused statement that committed itself was undone whole (InnoDB undoes a failed statement
  // entirely, the rows it wrote before the refused one included), so the batch is written again
  // in a transaction, where the refused rows are split out.
  if (!alone || models::RejectsContent(err)) {
    // Exactly-once batches take connections with autocommit off: the first statement opens the
    // transaction, a round trip fewer than BEGIN. A connection found dead by BEGIN, which changes
    // nothing, is replaced once (as the pool replaces one found dead by the switch).
    bool manual = settings_.exactly_once && manual_.load(std::memory_order_relaxed);
    const auto take = [&](bool fresh) {
      tx = pool_->Take(fresh, !manual);
      if (manual && tx.err.code() == sql::driver::kNoAutocommit) {
        manual = false;
        manual_.store(false, std::memory_order_relaxed);
        tx = pool_->Take(fresh);
      }
      if (tx.err.ok() && !manual) tx.err = Exec(tx.value, "BEGIN");
    };
    if (tx.value) {
      tx.err = Exec(tx.value, "BEGIN");  // after a refused INSERT that was to commit itself
    } else {
      take(false);
    }
    if (!tx.err.ok() && tx.err.transient() && tx.value) take(true);
    const auto write_rows = [&] {
      Error e = tx.err;
      for (const auto& [msg, why] : undecodable) {
        if (!e.ok()) break;
        e = KeepDeadLetter(tx.value, *msg, DeadLetterReason::kUndecodable, why);
      }
      if (e.ok()) e = InsertRows(tx.value, rows, args, 0);
      return e;
    };
    err = write_rows();
    // With no BEGIN before them, the rows' statements are the first to find a connection lost
    // while idle: when one broke before it left, the transaction went with the connection, and
    // the batch starts over once on a new one.
    if (manual && !err.ok() && tx.value &&
        tx.value->health() == sql::driver::Health::kBrokenBeforeSend) {
      for (Row& r : rows) r.refused = false;
      take(true);
      err = write_rows();
    }
    bool committed = false;
    if (err.ok()) {
      step = settings_.exactly_once ? AdvancePositions(tx.value, spans, err, mismatch, committed)
                                    : Step::kDone;
    }
    if (step == Step::kDone && !committed) {
      err = Exec(tx.value, "COMMIT");
      if (!err.ok()) step = Step::kFailed;
    }
  }
  if (step == Step::kDone) {
    if (settings_.exactly_once) {
      for (const Span& s : spans) SetKnown(s.key, {Known::kAt, s.last + 1, s.last + 1});
    }
    say_acknowledged();
    return outcomes([&](const Span& s, PartitionOutcome& o) {
      o.handled = s.last;
      o.wrote = true;
      std::int64_t decoded = 0;
      for (const Row& r : rows) {
        if (r.msg->partition != s.key.second || r.msg->topic != s.key.first) continue;
        ++decoded;
        ++(r.refused ? o.counts.refused : o.counts.rows);
      }
      o.counts.undecodable = o.counts.received - decoded;
      o.counts.failed_refused = o.counts.refused;
      if (keeps_letters) o.counts.dead_letters = o.counts.undecodable + o.counts.refused;
    });
  }

  if (tx.value && tx.value->health() == sql::driver::Health::kUsable) {
    (void)Exec(tx.value, "ROLLBACK");
  }
  tx.value.Release();
  if (step == Step::kFailed) {
    logs::Errorf("larkspur insert err :%v%s", err, LockWaitNote(err));
    return outcomes([&](const Span& s, PartitionOutcome& o) {
      o.again = s.first;
      o.outage = err.transient();
      o.counts.Failed(err, o.counts.received);
      o.counts.redelivered = o.counts.received;
      o.err = err;
    });
  }
  const PartitionKey mismatch_key = mismatch->key;
  const std::int64_t again = Mismatched(*mismatch);
  return outcomes([&](const Span& s, PartitionOutcome& o) {
    o.again = s.key == mismatch_key ? again : s.first;
    o.backoff = false;
  });
}

std::int64_t BatchRecorder::Mismatched(const Span& mismatch) {
  const Known before = GetKnown(mismatch.key);
  auto [stored, read_err] = StoredPosition(mismatch.key);
  const auto& [topic, partition] = mismatch.key;
  if (!read_err.ok() || !stored) {
    // Read again in the partition's next transaction.
    SetKnown(mismatch.key, read_err.ok() ? Known{Known::kNoRow} : Known{});
    logs::Info(fmt::format(
        "[{}] partition {} was moved by another member of the group; batch of offsets {} to {} "
        "dropped, reading on from the table",
        topic, partition, mismatch.first, mismatch.last));
    return mismatch.first;
  }
  // The stored position as this member left it: the batch itself does not follow, and the
  // partition is read again from where this member reads it (the later of the stored and the
  // group's committed offset at the assignment).
  const bool own = before.state == Known::kAt && before.stored == *stored;
  const std::int64_t again = own ? before.from : *stored;
  SetKnown(mismatch.key,
           {Known::kAt, *stored, again, mismatch.first > again ? mismatch.first : -1});
  if (own) {
    logs::Info(fmt::format(
        "[{}] partition {}: batch of offsets {} to {} does not follow the partition's position; "
        "dropped, reading on from offset {}",
        topic, partition, mismatch.first, mismatch.last, again));
  } else {
    logs::Info(fmt::format(
        "[{}] partition {} was moved by another member of the group; batch of offsets {} to {} "
        "dropped, reading on from offset {}",
        topic, partition, mismatch.first, mismatch.last, again));
  }
  return again;
}

Error BatchRecorder::InsertRows(sql::Lease& tx, std::span<Row> rows,
                                std::span<const sql::Value> args, std::size_t first_arg) {
  // Statements within the packet limit; a single row beyond it goes alone (and may fail).
  std::size_t begin = 0;
  while (begin < rows.size()) {
    std::size_t end = begin + 1;
    std::size_t bytes = rows[begin].bytes;
    while (end < rows.size() && bytes + rows[end].bytes <= settings_.statement_bytes) {
      bytes += rows[end].bytes;
      ++end;
    }
    if (Error err = InsertChunk(tx, rows.subspan(begin, end - begin), args,
                                first_arg + begin * models::kRowColumns);
        !err.ok()) {
      return err;
    }
    begin = end;
  }
  return Error();
}

Error BatchRecorder::InsertStatement(sql::Lease& tx, std::size_t rows,
                                     std::span<const sql::Value> values) {
  if (bulk_.load(std::memory_order_relaxed)) {
    Error err = tx->ExecRows(single_row_, values, rows).err;
    if (err.code() != sql::driver::kNoBulk) return err;
    bulk_.store(false, std::memory_order_relaxed);
  }
  return Exec(tx, models::InsertRowsStatement(rows), values);
}

bool BatchRecorder::OneStatement(std::span<const Row> rows) const {
  std::size_t bytes = 0;
  for (const Row& r : rows) bytes += r.bytes;
  return rows.size() == 1 || bytes <= settings_.statement_bytes;
}

Error BatchRecorder::InsertAccepted(sql::Lease& tx, std::size_t rows,
                                    std::span<const sql::Value> values) {
  Error err = InsertStatement(tx, rows, values);
  if (err.ok() && guard_) {
    // An accepted statement ends a run of refusals, whatever becomes of its transaction.
    if (const std::string line = guard_->Accepted(); !line.empty()) logs::Info{line};
  }
  return err;
}

Error BatchRecorder::InsertAlone(sql::Lease& tx, std::span<const Row> rows,
                                 std::span<const sql::Value> args) {
  return InsertAccepted(tx, rows.size(), args.first(rows.size() * models::kRowColumns));
}

Error BatchRecorder::InsertChunk(sql::Lease& tx, std::span<Row> rows,
                                 std::span<const sql::Value> args, std::size_t first_arg) {
  const auto values = args.subspan(first_arg, rows.size() * models::kRowColumns);
  Error err = InsertAccepted(tx, rows.size(), values);
  if (err.ok() || !models::RejectsContent(err)) return err;
  // The statement was undone alone; the transaction goes on.
  if (rows.size() == 1) {
    if (guard_) {
      const auto verdict = guard_->Refused(RefusalGuard::Clock::now(), err);
      if (verdict.hold) {
        // Taken as the table's fault: the batch waits like one that lost its connection (and
        // its failure line is the insert's).
        if (!verdict.line.empty()) logs::Error{verdict.line};
        return Error::Transient(err.message(), err.code());
      }
    }
    logs::Errorf("larkspur insert err :%v", err);
    if (Error kept = KeepDeadLetter(tx, *rows[0].msg, DeadLetterReason::kRefused, err);
        !kept.ok()) {
      return kept;
    }
    rows[0].refused = true;
    return Error();
  }
  const std::size_t half = rows.size() / 2;
  if (err = InsertChunk(tx, rows.first(half), args, first_arg); !err.ok()) return err;
  return InsertChunk(tx, rows.subspan(half), args, first_arg + half * models::kRowColumns);
}

Error BatchRecorder::KeepDeadLetter(sql::Lease& tx, const kafka::ConsumedMessage& msg,
                                    DeadLetterReason reason, const Error& why) {
  if (settings_.dead_letter_table.empty()) return Error();
  return WriteDeadLetter(*tx, settings_.dead_letter_table,
                         {settings_.group, msg, reason, why.message()});
}

BatchRecorder::Step BatchRecorder::AdvancePositions(sql::Lease& tx, const std::vector<Span>& spans,
                                                    Error& err, const Span*& mismatch,
                                                    bool& committed) {
  const auto failed = [&](const Span& s, const Error& e) {
    if (Denied(e)) {
      logs::Errorf(
          "offsets table %s: the database account needs SELECT, INSERT and UPDATE on "
          "it: %v",
          settings_.offsets_table, e);
    }
    err =
        e.WithMessage(fmt::format("offsets table {}: the position of [{}] partition {}: {}",
                                  settings_.offsets_table, s.key.first, s.key.second, e.message()));
    return Step::kFailed;
  };
  for (const Span& s : spans) {
    const Known known = GetKnown(s.key);
    const std::int64_t next = s.last + 1;
    if (known.state == Known::kAt && s.first != known.from && s.first != known.resumed) {
      mismatch = &s;
      return Step::kMismatch;
    }
    if (known.state != Known::kNoRow) {
      const sql::Value update[] = {next, settings_.group, s.key.first, s.key.second,
                                   known.state == Known::kAt ? known.stored : s.first};
      if (spans.size() == 1 && known.state == Known::kAt &&
          compound_.load(std::memory_order_relaxed)) {
        const Error e = Exec(tx, advance_and_commit_, update);
        if (e.ok()) {
          committed = true;
          return Step::kDone;
        }
        if (e.code() == kSignalled) {
          mismatch = &s;
          return Step::kMismatch;
        }
        if (e.code() != kParseError) return failed(s, e);
        compound_.store(false, std::memory_order_relaxed);
      }
      auto [result, e] = tx->Exec(update_position_, update);
      if (!e.ok()) return failed(s, e);
      auto [changed, count_err] = result.RowsAffected();
      if (!count_err.ok()) return failed(s, count_err);
      if (changed == 1) continue;
      if (known.state == Known::kAt) {
        mismatch = &s;
        return Step::kMismatch;
      }
    }
    const sql::Value insert[] = {settings_.group, s.key.first, s.key.second, next};
    auto [result, e] = tx->Exec(insert_position_, insert);
    if (e.ok()) continue;
    // Only a duplicate key says that another member wrote the first position.
    if (e.code() != kDuplicateKey) return failed(s, e);
    mismatch = &s;
    return Step::kMismatch;
  }
  return Step::kDone;
}

Result<std::optional<std::int64_t>> BatchRecorder::StoredPosition(const PartitionKey& key) {
  const sql::Value args[] = {settings_.group, key.first, key.second};
  std::int64_t next = 0;
  Error err = pool_->QueryRow(select_position_, args).Scan(next);
  if (err.ok()) return {next, Error()};
  if (err.message() == "sql: no rows in result set") return {std::nullopt, Error()};
  return {std::nullopt, err};
}

kafka::StartOffsets BatchRecorder::Positions(const kafka::PartitionMap& assigned,
                                             const kafka::CommittedOffsets& committed) {
  kafka::StartOffsets starts;
  MutexLock lk(mu_);
  known_.clear();
  for (const auto& [topic, partitions] : assigned) {
    if (!committed.err.ok()) {
      logs::Errorf(
          "[%s] reading the group's committed offsets failed, reading on from the "
          "stored positions: %v",
          topic, committed.err);
    }
    const sql::Value args[] = {settings_.group, topic};
    auto [rows, err] = pool_->Query(select_positions_, args);
    std::map<std::int32_t, std::int64_t> stored;
    while (err.ok() && rows.Next()) {
      std::int64_t partition = 0, next = 0;
      err = rows.Scan(partition, next);
      stored[static_cast<std::int32_t>(partition)] = next;
    }
    if (err.ok()) err = rows.Err();
    if (!err.ok()) {
      if (Denied(err)) {
        logs::Errorf(
            "offsets table %s: the database account needs SELECT, INSERT and UPDATE "
            "on it: %v",
            settings_.offsets_table, err);
      } else {
        logs::Errorf("offsets table %s: reading the positions failed: %v", settings_.offsets_table,
                     err);
      }
      continue;
    }
    std::vector<std::string> differ;
    for (std::int32_t p : partitions) {
      auto it = stored.find(p);
      if (it == stored.end()) {
        known_[{topic, p}] = {Known::kNoRow};
        continue;
      }
      std::int64_t from = it->second;
      if (auto c = committed.value.find({topic, p}); c != committed.value.end()) {
        if (c->second != it->second) {
          from = std::max(from, c->second);
          differ.push_back(fmt::format("partition {} from offset {} (stored {}, committed {})", p,
                                       from, it->second, c->second));
        }
      }
      known_[{topic, p}] = {Known::kAt, it->second, from};
      starts[{topic, p}] = from;
    }
    if (!differ.empty()) {
      logs::Info(fmt::format(
          "[{}] the offsets table {} and the group's committed offsets differ; reading on from "
          "the later of the two: {}",
          topic, settings_.offsets_table, fmt::join(differ, ", ")));
    }
  }
  return starts;
}

BatchRecorder::Known BatchRecorder::GetKnown(const PartitionKey& key) {
  MutexLock lk(mu_);
  auto it = known_.find(key);
  return it == known_.end() ? Known{} : it->second;
}

void BatchRecorder::SetKnown(const PartitionKey& key, Known known) {
  MutexLock lk(mu_);
  known_[key] = known;
}

std::string SessionSetup(std::chrono::seconds idle_transaction) {
  // The part in the versioned comment is run by MariaDB 10.3 and later only.
  return fmt::format(
      "SET SESSION innodb_lock_wait_timeout={} /*M!100300 , idle_write_transaction_timeout={} */",
      kLockWait.count(), idle_transaction.count());
}

Result<std::int64_t> MaxAllowedPacket(sql::Pool& pool) {
  std::int64_t bytes = 0;
  Error err = pool.QueryRow("SELECT @@max_allowed_packet").Scan(bytes);
  return {bytes, err};
}

}  // namespace cr::recording
