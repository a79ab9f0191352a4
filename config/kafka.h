#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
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
void StartKafkaConsumer(const std::string& consumerName, const std::string& topic,
                        const Context& ctx, const MessageHandler& msgHandle);

// Builds the client for `kafka.brokers`, `kafka.groupid` and `topic`. On failure there is no
// client and the error's text is the full creation-error log line; the error is transient when
// trying again may succeed (cluster unreachable). Blocks up to 30 s for the reachability probe,
// less when `ctx` is cancelled.
Result<std::unique_ptr<kafka::ConsumerGroup>> getKafkaConsumer(
    const std::string& topic, const Context& ctx = Context::Background());

// StartKafkaConsumer on a task of its own, so that the process's stop can wait, with a bound, for
// the consumer's close (the commit of its marked offsets) without being held up by it for ever.
// The task is detached: a process that ends while it still runs cuts it short. Copyable handle;
// WaitFor is safe from any thread.
class KafkaConsumerTask {
 public:
  // A handle to no task: WaitFor returns true at once.
  KafkaConsumerTask() = default;

  // Starts the task and returns at once. `msgHandle` and what it refers to must outlive the task.
  static KafkaConsumerTask Start(std::string consumerName, std::string topic, Context ctx,
                                 MessageHandler msgHandle);

  // Blocks until StartKafkaConsumer has returned or `timeout` has passed; true when it returned.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  explicit KafkaConsumerTask(Context done) : done_(std::move(done)) {}
  std::optional<Context> done_;  // cancelled when the task's loop returns
};

}  // namespace cr::config
