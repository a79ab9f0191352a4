#pragma once

#include <memory>
#include <string>

#include "pipeline/interfaces.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/kafka/consumer.h"

namespace cr::config {

// Runs one consumer of the group `kafka.groupid` on `topic` on the calling thread until `ctx` is
// cancelled, handing every message to `msgHandle`, one at a time, and recording the messages it
// marks. Writes the client's errors and the group's rebalances to the log, each line headed by
// "[consumerName]".
//
// A message whose handler gives (no mark, error) is not passed over: its partition is rewound to
// it and paused for a backoff (pipeline::Redelivery: 100 ms, doubling up to 30 s, reset once a
// message of the partition is handled without that outcome), then the message is handed over
// again; other partitions keep flowing meanwhile, and a partition lost in a rebalance drops its
// retry. A partition paused for a transient error is resumed at once when a message of any
// partition is handled with `wrote`; while every such partition is paused, the one due first is
// tried again after at most 1 s.
//
// When the cluster can't be reached the creation is retried after a pause (1 s, doubling up to
// 30 s) until `ctx` is cancelled; an empty broker list or a rejected setting ends the call after
// its log line. A failed commit of the marked offsets is logged once for a run of failures, and
// the first commit that succeeds after it in one line. Returns after the client has been closed
// (marked offsets committed, group left; kClosed, or kCloseFailed after the stop-error line),
// kNoClient at once when no client was made, or kFatal at once, after one error line, when the
// client raised a fatal error (a fenced static member). `observer`, when given, hears of the
// loop's turns, rebalances and results, and must outlive the call.
pipeline::LoopEnd StartKafkaConsumer(const std::string& consumerName, const std::string& topic,
                                     const Context& ctx, const pipeline::MessageHandler& msgHandle,
                                     pipeline::ConsumerObserver* observer = nullptr);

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

// The client of StartKafkaConsumer made with the options `base` and the same creation retries and
// log lines: the client factory (pipeline::ClientFactory) of the recording loop, bound to `topic`.
// Blocks until a client exists, the failure is not worth retrying, or `ctx` is cancelled.
pipeline::Connection ConnectKafkaConsumer(const std::string& topic, const Context& ctx,
                                          const kafka::Options& base);

}  // namespace cr::config
