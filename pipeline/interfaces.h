#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/kafka/consumer.h"

// What the consumer loops, their handlers, their recording workers and their observers tell each
// other. Plain values and interfaces; nothing here reads the process-wide configuration.
namespace cr::pipeline {

using Clock = std::chrono::steady_clock;

// The longest a loop waits in the client before looking at its own timers again; the stop is seen
// at once through Wake.
inline constexpr std::chrono::milliseconds kMaxWait{100};

// What became of messages, by reason, so that every road reports the same figures: summed over
// one handler call (HandleResult) or over one partition's messages in a batch (PartitionOutcome).
struct Counts {
  std::int64_t received = 0;      // messages handed to the handler or to the batch writer
  std::int64_t rows = 0;          // rows written
  std::int64_t undecodable = 0;   // acknowledged without a row: not a create-room object
  std::int64_t refused = 0;       // acknowledged without a row: the row refused for its content
  std::int64_t dead_letters = 0;  // of those, kept in the dead-letter table
  // Messages whose write failed, by the failure's class; a refusal acknowledged without a row is
  // a failure of class refused too, and a privilege the server denied has a class of its own.
  std::int64_t failed_transient = 0;
  std::int64_t failed_refused = 0;
  std::int64_t failed_permanent = 0;
  std::int64_t failed_privilege = 0;
  // Messages given back after a failure, to be handed over again (worker roads; the one-row
  // loop gives back each message whose handler gives (no mark, error)).
  std::int64_t redelivered = 0;

  // Counts `messages` failed writes of the class of `err`.
  void Failed(const Error& err, std::int64_t messages = 1) {
    if (err.privilege()) {
      failed_privilege += messages;
      return;
    }
    switch (err.kind()) {
      case ErrorKind::kTransient:
        failed_transient += messages;
        break;
      case ErrorKind::kRefused:
        failed_refused += messages;
        break;
      case ErrorKind::kPermanent:
        failed_permanent += messages;
        break;
    }
  }
  Counts& operator+=(const Counts& o) {
    received += o.received;
    rows += o.rows;
    undecodable += o.undecodable;
    refused += o.refused;
    dead_letters += o.dead_letters;
    failed_transient += o.failed_transient;
    failed_refused += o.failed_refused;
    failed_permanent += o.failed_permanent;
    failed_privilege += o.failed_privilege;
    redelivered += o.redelivered;
    return *this;
  }
  friend bool operator==(const Counts&, const Counts&) = default;
};

// What a message handler gives back: whether to record the message as consumed, and an error to
// log (none on success). The two are independent. `wrote`: the handler wrote to the database (a
// row or a dead letter), so that partitions waiting for it to answer again may go on. `counts`:
// what became of the message, for monitoring.
struct HandleResult {
  bool mark = false;
  Error err{};
  bool wrote = false;
  Counts counts{};
};
using MessageHandler = std::function<HandleResult(const kafka::ConsumedMessage&)>;

// What a recording worker made of one partition's messages in a batch.
struct PartitionOutcome {
  std::string topic;
  std::int32_t partition = 0;
  // The messages up to this offset were handled (recorded, or acknowledged without a row) and
  // are marked; -1: none was.
  std::int64_t handled = -1;
  // The partition's next message to hand over again (the ones after it in the batch were
  // dropped); -1: none.
  std::int64_t again = -1;
  // With `again`: true after a failure, so the partition waits for its backoff first; false to
  // read on at once from `again` (a position another member moved the partition to).
  bool backoff = true;
  // With `again` after a failure: the failure was transient (the database may be down).
  bool outage = false;
  // The batch wrote to the database: partitions waiting for an outage to end may go on.
  bool wrote = false;
  // What became of this partition's messages in the batch (for monitoring).
  Counts counts{};
  // With `again` after a failure: the failure (for monitoring).
  Error err{};
};

// What the consumer loop reports as it runs, for monitoring. The calls come from the loop's
// thread unless said otherwise, in the order of the events, and must not block.
class ConsumerObserver {
 public:
  virtual ~ConsumerObserver() = default;
  // Once per turn of the loop, before it waits for the next event; `client` may be asked for
  // what it knows without asking the cluster (HighWatermark).
  virtual void Turned(kafka::ConsumerGroup& client) = 0;
  // A step of a group rebalance, once the client has taken or given up the partitions.
  virtual void Rebalanced(const kafka::RebalanceNotification& note) = 0;
  // The handler's result for a message and the time the handler took.
  virtual void Handled(const kafka::ConsumedMessage& msg, const HandleResult& result,
                       std::chrono::steady_clock::duration took) = 0;
  // What a recording worker made of a partition's messages in a batch (StartKafkaRecorder),
  // once the loop has applied it.
  virtual void Applied(const PartitionOutcome& outcome) = 0;
  // A batch of `rows` rows was written in one statement. From any recording thread.
  virtual void BatchWritten(std::size_t rows) = 0;
  // A recording worker's write of `messages` messages took `took`, failures included. From any
  // recording thread.
  virtual void Wrote(std::size_t messages, std::chrono::steady_clock::duration took) = 0;
};

// Writes one batch, given in the order the client handed the messages over (order within each
// partition kept), and tells per partition of the batch what became of its messages. Runs on a
// worker's thread; one batch at a time per worker, batches of different workers at once.
using BatchWriter =
    std::function<std::vector<PartitionOutcome>(std::span<const kafka::ConsumedMessage> batch)>;

// A batch made ready for its write ahead of it (BatchPreparer), opaque to the pipeline.
class PreparedBatch {
 public:
  virtual ~PreparedBatch() = default;
};

// Makes a batch ready for its write (decoding it, building its statement's values) with no
// other effect: no line, no statement. Runs on a worker's second thread while the worker's batch
// before is being written, so that the two overlap.
using BatchPreparer =
    std::function<std::unique_ptr<PreparedBatch>(std::span<const kafka::ConsumedMessage> batch)>;
// Writes a batch as BatchWriter does, with what the preparer made of the same messages, which
// stay in place from the preparation to the write.
using PreparedWriter = std::function<std::vector<PartitionOutcome>(
    std::span<const kafka::ConsumedMessage> batch, std::unique_ptr<PreparedBatch> prepared)>;

// How a consumer loop ended.
struct LoopEnd {
  enum Kind {
    kNoClient,     // no client was made (a setting that cannot work, or a stop while connecting):
                   // nothing to commit
    kClosed,       // stopped; the client closed: marked offsets committed, group left
    kCloseFailed,  // stopped, but the close failed (`err`): the marked offsets may be uncommitted
    kFatal,        // the client raised a fatal error (`err`); nothing was committed
  };
  Kind kind = kNoClient;
  Error err;
};

// How the creation of a loop's client ended: a client, or none because the stop context was
// cancelled while it was being tried (stopped), or none because the failure is not worth
// retrying (its line is logged by the factory).
struct Connection {
  std::unique_ptr<kafka::ConsumerGroup> client;
  bool stopped = false;
};

// Creates a loop's client with the client options `base` (callbacks and start offsets; the
// factory sets brokers, group and topics), trying again while the cluster is unreachable, until
// `ctx` is cancelled. Blocks; called once, on the loop's thread.
using ClientFactory = std::function<Connection(const Context& ctx, const kafka::Options& base)>;

struct RecordingOptions {
  std::size_t workers = 1;
  // A batch is written as soon as it holds `batch_rows` messages or `batch_bytes` bytes of
  // values, its first message has waited `batch_wait`, or the client has nothing more to hand
  // over right now.
  std::size_t batch_rows = 500;
  std::size_t batch_bytes = 1 << 20;
  std::chrono::milliseconds batch_wait{20};
  BatchWriter write;
  // When both are given, each worker prepares its next batch with `prepare` while it writes the
  // one before with `write_prepared` (and `write` is not used).
  BatchPreparer prepare;
  PreparedWriter write_prepared;
  // Creates the client (required).
  ClientFactory connect;
  // When given: the offsets assigned partitions start at (see kafka::Options::start_offsets).
  std::function<kafka::StartOffsets(const kafka::PartitionMap&, const kafka::CommittedOffsets&)>
      start_offsets;
  // When given: hears of the loop's turns, rebalances and the batches' outcomes; must outlive
  // the call.
  ConsumerObserver* observer = nullptr;
};

}  // namespace cr::pipeline
