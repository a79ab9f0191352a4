#pragma once

#include <span>
#include <string>
#include <vector>

#include "pipeline/interfaces.h"
#include "platform/base/context.h"
#include "platform/base/waitgroup.h"
#include "platform/kafka/consumer.h"

// The recording loop: a consumer of the group whose messages are written by worker threads.
namespace cr::pipeline {

// Runs one consumer on the calling thread until `ctx` is cancelled, with the client made by
// `options.connect`, the messages recorded in batches by `options.workers` threads of their own:
// each held partition is given to one worker at each assignment, and each worker writes its
// messages in order in batches through `options.write`. Handled messages are marked after their
// batch has been written; a partition given `again` is rewound there (and paused for its backoff,
// see Redelivery) while the other partitions keep flowing. Before a rebalance gives partitions
// up every worker writes what it holds and the outcomes are applied; nothing is written for a
// partition after it was given up. At the stop only the batches in flight are finished and
// applied before the client is closed; the rest is dropped unmarked (read again later). Batches
// are counted in `wg` while they are written. Writes the client's errors, failed commits (once
// per run) and the group's rebalances to the log, each line headed by "[consumerName]". Returns
// how it ended (see StartKafkaConsumer): after the client has been closed, at once when
// `options.connect` gave none, or, after a fatal client error, once the batches in flight are
// done.
LoopEnd StartKafkaRecorder(const std::string& consumerName, const Context& ctx,
                           const RecordingOptions& options, WaitGroup& wg);

// Hands the messages of a batch to `handle` one at a time, in order, on the calling thread; a
// partition whose message is given back is handed over again from it, and its later messages are
// dropped. The outcomes sum the handlers' counts, and count each given-back message as
// redelivered. A handler's error is logged as "[topic] handle error: ...". Blocks for the handler.
std::vector<PartitionOutcome> HandleEach(const MessageHandler& handle, const std::string& topic,
                                         std::span<const kafka::ConsumedMessage> batch);

}  // namespace cr::pipeline
