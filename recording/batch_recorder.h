#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/interfaces.h"
#include "platform/base/error.h"
#include "platform/kafka/consumer.h"
#include "platform/sql/sql.h"
#include "recording/dead_letter.h"
#include "recording/refusal_guard.h"

// Batch recording of create-room messages: many rows per statement, one transaction per batch,
// and, for exactly-once delivery, each partition's position kept in a table of its own in the
// same transaction.
namespace cr::recording {

struct Settings {
  // Keep each partition's next offset in `offsets_table`, advanced in every batch's transaction
  // by a compare-and-set; without it, batches are recorded at least once.
  bool exactly_once = false;
  std::string group;          // the consumer group, part of the positions' key
  std::string offsets_table;  // a plain identifier (checked by the configuration)
  // The most bytes of row values one INSERT may carry (below the server's packet limit).
  std::size_t statement_bytes = 1 << 20;
  // The dead-letter table (recording/dead_letter.h); empty: none. Every message acknowledged
  // without a row is written there in its batch's transaction.
  std::string dead_letter_table;
};

// Writes batches of messages as rows of create_room through a pool. One instance serves every
// worker: a partition is written by one worker at a time, and the positions it knows are kept
// under a lock. Thread safety: Write may run on several threads at once; Positions runs on the
// consumer thread while no batch is being written.
class BatchRecorder {
 public:
  // `guard`, when given, judges every refused row (recording/refusal_guard.h): a row it holds fails
  // its batch like a lost connection.
  BatchRecorder(std::shared_ptr<sql::Pool> pool, Settings settings,
                std::shared_ptr<RefusalGuard> guard = nullptr);

  // Writes one batch in one transaction on one leased connection (pipeline::BatchWriter):
  //   - a message that does not decode: the decode-failure line; acknowledged without a row;
  //   - with a dead-letter table, each message acknowledged without a row is written there in
  //     the same transaction (a failure fails the batch like a lost connection);
  //   - rows go in multi-row INSERTs; a statement the server refuses for a row's content is
  //     split in halves until the refused rows stand alone; each refused row: the insert-failure
  //     line and a line with its value; acknowledged without a row (unless the guard holds it);
  //   - exactly-once: each partition's position moves from the one last known to the batch's
  //     last offset + 1; when another member has moved it, the batch is rolled back and dropped
  //     and the partition is handed over again at once from the stored position;
  //   - any other failure (connection, server, locks, missing table, privileges): the batch is
  //     rolled back, its failure logged once, and every partition of it handed over again from
  //     its first offset after its backoff.
  // Handled offsets are reported only after the COMMIT succeeded. Blocks for the statements.
  std::vector<pipeline::PartitionOutcome> Write(std::span<const kafka::ConsumedMessage> batch);

  // Exactly-once, at an assignment: reads the stored positions of `assigned` and returns them
  // as starting offsets; a partition without one starts at the group's committed offset. On a
  // failure (logged) none is returned and the positions are taken from the table in the
  // partitions' first transactions instead.
  kafka::StartOffsets Positions(const kafka::PartitionMap& assigned,
                                const kafka::CommittedOffsets& committed);

 private:
  using PartitionKey = std::pair<std::string, std::int32_t>;
  // What this member knows of a partition's stored position: nothing (read in the transaction),
  // that there is none, or its next offset.
  struct Known {
    enum State { kUnknown, kNoRow, kAt } state = kUnknown;
    std::int64_t next = 0;
  };
  struct Span {
    PartitionKey key;
    std::int64_t first = 0;
    std::int64_t last = 0;
  };
  struct Row;
  enum class Step { kDone, kFailed, kMoved };

  Error KeepDeadLetter(sql::Lease& tx, const kafka::ConsumedMessage& msg, DeadLetterReason reason,
                       const Error& why);
  Error InsertRows(sql::Lease& tx, std::span<Row> rows, std::span<const sql::Value> args,
                   std::size_t first_arg);
  // One statement of `rows` rows: the one-row INSERT sent for all rows together where the
  // connection can, else a multi-row INSERT.
  Error InsertStatement(sql::Lease& tx, std::size_t rows, std::span<const sql::Value> values);
  Error InsertChunk(sql::Lease& tx, std::span<Row> rows, std::span<const sql::Value> args,
                    std::size_t first_arg);
  // Moves each partition's position; kMoved names the partition another member moved.
  Step AdvancePositions(sql::Lease& tx, const std::vector<Span>& spans, Error& err,
                        const Span*& moved);
  Result<std::optional<std::int64_t>> StoredPosition(const PartitionKey& key);
  Known GetKnown(const PartitionKey& key);
  void SetKnown(const PartitionKey& key, Known known);

  // Immutable after construction.
  const std::shared_ptr<sql::Pool> pool_;
  const Settings settings_;
  const std::shared_ptr<RefusalGuard> guard_;
  const std::string single_row_;  // the one-row INSERT
  const std::string update_position_;
  const std::string insert_position_;
  const std::string select_position_;
  const std::string select_positions_;

  // False once a connection could not send rows together; then multi-row INSERTs are sent.
  std::atomic<bool> bulk_{true};

  std::mutex mu_;
  std::map<PartitionKey, Known> known_;  // guarded by mu_
};

// The server's max_allowed_packet, read through `pool`.
Result<std::int64_t> MaxAllowedPacket(sql::Pool& pool);

}  // namespace cr::recording
