#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/interfaces.h"
#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/kafka/consumer.h"
#include "platform/sql/sql.h"
#include "recording/dead_letter.h"
#include "recording/refusal_guard.h"

// Batch recording of create-room messages: many rows per statement, one transaction per batch
// (or none, for a batch that is one statement with nothing beside it), and, for exactly-once
// delivery, each partition's position kept in a table of its own in the same transaction.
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

  // Writes one batch in one transaction on one leased connection (pipeline::BatchWriter); a
  // batch of at-least-once delivery that is one INSERT and needs no dead letter is sent as that
  // statement alone, which commits itself, and written again in a transaction only when the
  // server refuses it for a row's content (a refused statement is undone whole). Exactly-once
  // batches run on connections with autocommit off, where their first statement opens the
  // transaction (elsewhere BEGIN does):
  //   - a message that does not decode: acknowledged without a row; its decode-failure line is
  //     written once the batch is committed (never for a batch that is rolled back);
  //   - with a dead-letter table, each message acknowledged without a row is written there in
  //     the same transaction (a failure fails the batch like a lost connection);
  //   - rows go in multi-row INSERTs; a statement the server refuses for a row's content is
  //     split in halves until the refused rows stand alone; each refused row: the insert-failure
  //     line, and once committed a line with its value; acknowledged without a row (unless the
  //     guard holds it). Every statement the server accepts tells the guard that rows are
  //     accepted, so refusals spread through a batch never make a run;
  //   - exactly-once: each partition's position moves to the batch's last offset + 1 by a
  //     compare-and-set: the batch must begin where this member reads the partition from, and
  //     the stored position must still be the one last known. When it is not (another member
  //     moved it, or the batch skips or repeats messages), the batch is rolled back and dropped
  //     and the partition is handed over again at once from the stored position. A refused
  //     position (other than a duplicate key, which is another member's) fails the batch;
  //   - any other failure (connection, server, locks, missing table, privileges): the batch is
  //     rolled back, its failure logged once (a lock wait that ran out is named as such), and
  //     every partition of it handed over again from its first offset after its backoff.
  // Handled offsets are reported only after the COMMIT succeeded. Each outcome counts what became
  // of its partition's messages: after the COMMIT its rows, undecodable and refused messages and
  // their dead letters; after a failure every message as failed (by the failure's class) and
  // redelivered. Blocks for the statements.
  std::vector<pipeline::PartitionOutcome> Write(std::span<const kafka::ConsumedMessage> batch);

  // Decodes `batch` into the rows and values of its statement ahead of its write
  // (pipeline::BatchPreparer), with no other effect: no line is written, no statement sent. Any
  // thread, at any time. What it returns points into the messages, which must stay in place
  // until they are written.
  std::unique_ptr<pipeline::PreparedBatch> Prepare(
      std::span<const kafka::ConsumedMessage> batch) const;
  // Write, with the decoding done beforehand by this recorder's Prepare(batch).
  std::vector<pipeline::PartitionOutcome> Write(std::span<const kafka::ConsumedMessage> batch,
                                                std::unique_ptr<pipeline::PreparedBatch> prepared);

  // Exactly-once, at an assignment: reads the stored positions of `assigned` and returns as
  // each partition's starting offset the later of its stored position and its offset in
  // `committed` (the group's, which the one-row road and an operator's reset move too), with one
  // info line per topic naming the partitions where the two differ. A partition without a
  // stored position starts at the group's committed offset. On a failure to read the table
  // (logged) none is returned and the positions are taken from the table in the partitions'
  // first transactions instead; without the committed offsets (logged) the stored ones are used.
  kafka::StartOffsets Positions(const kafka::PartitionMap& assigned,
                                const kafka::CommittedOffsets& committed);

 private:
  using PartitionKey = std::pair<std::string, std::int32_t>;
  // What this member knows of a partition's stored position: nothing (read in the transaction),
  // that there is none, or its next offset.
  struct Known {
    enum State { kUnknown, kNoRow, kAt } state = kUnknown;
    std::int64_t stored = 0;  // kAt: the stored next offset, which the compare-and-set expects
    std::int64_t from = 0;    // kAt: the first offset of the partition's next batch
    // kAt: after a dropped batch that began beyond `from`, that batch's first offset: the next
    // batch may begin there, the client having been rewound to `from` meanwhile (offsets are not
    // always contiguous: transaction markers take offsets of their own); -1: none.
    std::int64_t resumed = -1;
  };
  struct Span {
    PartitionKey key;
    std::int64_t first = 0;
    std::int64_t last = 0;
  };
  struct Row;
  class Prepared;
  enum class Step { kDone, kFailed, kMismatch };

  Error KeepDeadLetter(sql::Lease& tx, const kafka::ConsumedMessage& msg, DeadLetterReason reason,
                       const Error& why);
  Error InsertRows(sql::Lease& tx, std::span<Row> rows, std::span<const sql::Value> args,
                   std::size_t first_arg);
  // One statement of `rows` rows: the one-row INSERT sent for all rows together where the
  // connection can, else a multi-row INSERT.
  Error InsertStatement(sql::Lease& tx, std::size_t rows, std::span<const sql::Value> values);
  Error InsertChunk(sql::Lease& tx, std::span<Row> rows, std::span<const sql::Value> args,
                    std::size_t first_arg);
  // InsertStatement, telling the guard when the server accepts it.
  Error InsertAccepted(sql::Lease& tx, std::size_t rows, std::span<const sql::Value> values);
  // Whether `rows` go in one statement within the packet limit.
  bool OneStatement(std::span<const Row> rows) const;
  // All of `rows` in one statement outside a transaction, committed by the server on success.
  Error InsertAlone(sql::Lease& tx, std::span<const Row> rows, std::span<const sql::Value> args);
  // Moves each partition's position; kMismatch names the partition whose batch does not follow
  // its position. Sets `committed` when it committed the transaction too: a batch of one
  // partition whose stored position is known moves it and commits in one statement where the
  // server runs compound statements (a round trip fewer than the UPDATE and COMMIT apart).
  Step AdvancePositions(sql::Lease& tx, const std::vector<Span>& spans, Error& err,
                        const Span*& mismatch, bool& committed);
  // Drops the batch of `mismatch`'s partition: rereads its stored position, logs, and gives the
  // offset to read on from.
  std::int64_t Mismatched(const Span& mismatch);
  Result<std::optional<std::int64_t>> StoredPosition(const PartitionKey& key);
  Known GetKnown(const PartitionKey& key);
  void SetKnown(const PartitionKey& key, Known known);

  // Immutable after construction.
  const std::shared_ptr<sql::Pool> pool_;
  const Settings settings_;
  const std::shared_ptr<RefusalGuard> guard_;
  const std::string single_row_;  // the one-row INSERT
  const std::string update_position_;
  // update_position_, the check that it moved the position, and COMMIT, as one statement.
  const std::string advance_and_commit_;
  const std::string insert_position_;
  const std::string select_position_;
  const std::string select_positions_;

  // False once a connection could not send rows together; then multi-row INSERTs are sent.
  std::atomic<bool> bulk_{true};
  // False once the server could not parse advance_and_commit_ (a server without compound
  // statements); then the UPDATE and COMMIT are sent apart.
  std::atomic<bool> compound_{true};
  // False once the driver could not turn autocommit off; then exactly-once batches open their
  // transactions with BEGIN.
  std::atomic<bool> manual_{true};

  Mutex mu_;
  std::map<PartitionKey, Known> known_ CR_GUARDED_BY(mu_);
};

// How long a statement of the recorder waits for a row lock before it fails with 1205 (well below
// the connection's read time-out, so that a lock wait is told apart from a server gone away).
inline constexpr std::chrono::seconds kLockWait{2};

// The session setting of the recorder's connections (sql::Pool::SetSessionSetup): lock waits
// bounded by kLockWait on any server, and on MariaDB a transaction left idle for
// `idle_transaction` (a member stopped between its statements) ended by the server, which
// releases its row locks for the member that took its partitions over.
std::string SessionSetup(std::chrono::seconds idle_transaction);

// The server's max_allowed_packet, read through `pool`.
Result<std::int64_t> MaxAllowedPacket(sql::Pool& pool);

}  // namespace cr::recording
