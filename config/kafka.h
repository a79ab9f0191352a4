#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/waitgroup.h"
#include "platform/kafka/consumer.h"

namespace cr::config {

// What a message handler gives back: whether to record the message as consumed, and an error to
// log (none on success). The two are independent. `wrote`: the handler wrote to the database, so
// that partitions waiting for it to answer again may go on.
struct HandleResult {
  bool mark = false;
  Error err;
  bool wrote = false;
};
using MessageHandler = std::function<HandleResult(const kafka::ConsumedMessage&)>;

struct PartitionOutcome;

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
};

// Runs one consumer of the group `kafka.groupid` on `topic` on the calling thread until `ctx` is
// cancelled, handing every message to `msgHandle`, one at a time, and recording the messages it
// marks. Writes the client's errors and the group's rebalances to the log, each line headed by
// "[consumerName]".
//
// A message whose handler gives (no mark, error) is not passed over: its partition is rewound to
// it and paused for a backoff (100 ms, doubling up to 30 s, reset once a message of the partition
// is handled without that outcome), then the message is handed over again; other partitions keep
// flowing meanwhile, and a partition lost in a rebalance drops its retry. A partition paused for
// a transient error is resumed at once when a message of any partition is handled with `wrote`;
// while every such partition is paused, the one due first is tried again after at most 1 s.
//
// When the cluster can't be reached the creation is retried after a pause (1 s, doubling up to
// 30 s) until `ctx` is cancelled; an empty broker list or a rejected setting ends the call after
// its log line. Returns after the client has been closed: marked offsets committed, group left.
// `observer`, when given, hears of the loop's turns, rebalances and results, and must outlive
// the call.
void StartKafkaConsumer(const std::string& consumerName, const std::string& topic,
                        const Context& ctx, const MessageHandler& msgHandle,
                        ConsumerObserver* observer = nullptr);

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
  // Rows the batch wrote for this partition (for monitoring).
  std::int64_t rows = 0;
};

// Writes one batch, given in the order the client handed the messages over (order within each
// partition kept), and tells per partition of the batch what became of its messages. Runs on a
// worker's thread; one batch at a time per worker, batches of different workers at once.
using BatchWriter =
    std::function<std::vector<PartitionOutcome>(std::span<const kafka::ConsumedMessage> batch)>;

struct RecordingOptions {
  std::size_t workers = 1;
  // A batch is written as soon as it holds `batch_rows` messages or `batch_bytes` bytes of
  // values, its first message has waited `batch_wait`, or the client has nothing more to hand
  // over right now.
  std::size_t batch_rows = 500;
  std::size_t batch_bytes = 1 << 20;
  std::chrono::milliseconds batch_wait{20};
  BatchWriter write;
  // When given: the offsets assigned partitions start at (see kafka::Options::start_offsets).
  std::function<kafka::StartOffsets(const kafka::PartitionMap&)> start_offsets;
  // When given: hears of the loop's turns, rebalances and the batches' outcomes; must outlive
  // the call.
  ConsumerObserver* observer = nullptr;
};

// Like StartKafkaConsumer, with the messages recorded in batches by `options.workers` threads
// of their own: each held partition is given to one worker at each assignment, and each worker
// writes its messages in order in batches through `options.write`. Handled messages are marked
// after their batch has been written; a partition given `again` is rewound there (and paused for
// its backoff) while the other partitions keep flowing. Before a rebalance gives partitions up,
// and before the client is closed at the stop, every worker writes what it holds and the
// outcomes are applied; nothing is written for a partition after it was given up. Batches are
// counted in `wg` while they are written.
void StartKafkaRecorder(const std::string& consumerName, const std::string& topic,
                        const Context& ctx, const RecordingOptions& options, WaitGroup& wg);

// Builds the client for `kafka.brokers`, `kafka.groupid`, `recorder.instance_id` and `topic`.
// On failure there is no client and the error's text is the full creation-error log line; the
// error is transient when trying again may succeed (cluster unreachable). Blocks up to 30 s for
// the reachability probe, less when `ctx` is cancelled.
Result<std::unique_ptr<kafka::ConsumerGroup>> getKafkaConsumer(
    const std::string& topic, const Context& ctx = Context::Background());
// The same with the client options `base` (its brokers, group and topics are the
// configuration's).
Result<std::unique_ptr<kafka::ConsumerGroup>> getKafkaConsumer(const std::string& topic,
                                                               const Context& ctx,
                                                               kafka::Options base);

// StartKafkaConsumer on a task of its own, so that the process's stop can wait, with a bound, for
// the consumer's close (the commit of its marked offsets) without being held up by it for ever.
// The task is detached: a process that ends while it still runs cuts it short. Copyable handle;
// WaitFor is safe from any thread.
class KafkaConsumerTask {
 public:
  // A handle to no task: WaitFor returns true at once.
  KafkaConsumerTask() = default;

  // Starts the task and returns at once. `msgHandle` and what it refers to, and `observer` when
  // given, must outlive the task.
  static KafkaConsumerTask Start(std::string consumerName, std::string topic, Context ctx,
                                 MessageHandler msgHandle, ConsumerObserver* observer = nullptr);
  // The same for StartKafkaRecorder; `wg` must outlive the task.
  static KafkaConsumerTask StartRecorder(std::string consumerName, std::string topic, Context ctx,
                                         RecordingOptions options, WaitGroup& wg);

  // Blocks until StartKafkaConsumer has returned or `timeout` has passed; true when it returned.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  explicit KafkaConsumerTask(Context done) : done_(std::move(done)) {}
  std::optional<Context> done_;  // cancelled when the task's loop returns
};

}  // namespace cr::config
