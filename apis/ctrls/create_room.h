#pragma once

#include "pipeline/interfaces.h"
#include "pipeline/task.h"
#include "platform/base/context.h"
#include "platform/base/waitgroup.h"
#include "platform/kafka/consumer.h"
#include "recording/refusal_guard.h"

// The create-room recorder: every message of the topic `kafka.topic_withdrawal` becomes one row
// of create_room in the game-record database.
namespace cr::ctrls {

// Starts the consumer of `kafka.topic_withdrawal` (consumer name and topic alike) on a task of its
// own with handleCreateRoom counted in `wg` and one refusal guard of the `recorder` settings, and
// returns at once. The consumer runs until `ctx` is
// cancelled; the returned handle lets the caller wait, with a bound, for its close (the commit of
// the marked offsets). `wg`, and `observer` when given, must outlive the task. Reads
// config::conf: call after Init, and after MySQLZhanJi is set when the recorder section asks for
// batches.
//
// The road follows the recorder section: absent, or at-least-once with one worker, every message
// is handled by handleCreateRoom on the consumer's task (StartKafkaConsumer); at-least-once with
// more workers, handleCreateRoom runs on the workers of pipeline::StartKafkaRecorder; batched and
// exactly-once write the workers' batches through recording::BatchRecorder, batch_bytes lowered
// to what the server's max_allowed_packet allows (read here, once).
//
// `observer` hears of the consumer loop's turns, rebalances and results
// (pipeline::ConsumerObserver).
pipeline::KafkaConsumerTask StartCreateRoom(const Context& ctx, WaitGroup& wg,
                                            pipeline::ConsumerObserver* observer = nullptr);

// Handles one message, counted in `wg` from its start to its return:
//   - a value that does not decode as a create-room object (the JSON literal null included):
//     the decode-failure line; (mark, no error), no row;
//   - an insert the database refuses for the row's own content (models::RejectsContent) that
//     `guard` lets pass: the insert-failure line and a line with the whole value; (mark, the
//     error), no row;
//   - such an insert that `guard` holds (a run of refusals): the insert-failure line, and the
//     guard's line when the hold starts; (no mark, the error made transient), so that the
//     consumer hands the message over again later;
//   - with `recorder.dead_letter_table` set, an undecodable value and a refusal `guard` lets
//     pass first write their dead letter (recording/dead_letter.h); when that fails the line of the
//     refusal is not written and the outcome is (no mark, the write's transient error): the
//     message is handed over again; when it succeeds the outcome also says `wrote`;
//   - any other insert failure: the insert-failure line; (no mark, the error), so that the
//     consumer hands the message over again later;
//   - otherwise one row; (mark, no error, wrote), and the guard's line when that ends a hold.
// Blocks for one insert. Runs on the consumer's task; safe from any thread.
pipeline::HandleResult handleCreateRoom(WaitGroup& wg, recording::RefusalGuard& guard,
                                        const kafka::ConsumedMessage& msg);

}  // namespace cr::ctrls
