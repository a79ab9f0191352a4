#include "apis/ctrls/create_room.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/apiconf.h"
#include "config/dbconf.h"
#include "config/kafka.h"
#include "logs/logs.h"
#include "models/create_room.h"
#include "models/message_lines.h"
#include "pipeline/recording_loop.h"
#include "pipeline/task.h"
#include "platform/base/printf.h"
#include "recording/batch_recorder.h"
#include "recording/dead_letter.h"

namespace cr::ctrls {
namespace {

// True when `recorder.dead_letter_table` names a table.
bool KeepsDeadLetters() { return !config::GetRecorder().DeadLetterTable.empty(); }

// Keeps the message in the dead-letter table, when one is configured, before it is acknowledged
// without a row. A failure is transient: the message is handed over again, never passed over.
Error KeepDeadLetter(const kafka::ConsumedMessage& msg, recording::DeadLetterReason reason,
                     const Error& why) {
  const std::string& table = config::GetRecorder().DeadLetterTable;
  if (table.empty()) return Error();
  const std::shared_ptr<db::Database>& database = config::MySQLZhanJi;
  if (!database) return Error::Transient("dead letter not written: db: no pool");
  return recording::WriteDeadLetter(*database, table,
                                    {config::GetKafka().GroupID, msg, reason, why.message()});
}

// The handler's result with what became of its message counted: on (no mark, error) a failed
// write of the error's class; else a row, or without one for `reason` (a refusal also as a failed
// write of class refused), its dead letter kept when the table is set.
pipeline::HandleResult Counted(bool mark, Error err, bool wrote,
                               std::optional<recording::DeadLetterReason> reason = std::nullopt) {
  pipeline::HandleResult r{mark, std::move(err), wrote};
  r.counts.received = 1;
  if (!mark || !reason) {
    if (mark) r.counts.rows = 1;
    if (!r.err.ok()) r.counts.Failed(r.err);
    return r;
  }
  if (*reason == recording::DeadLetterReason::kUndecodable) {
    r.counts.undecodable = 1;
  } else {
    r.counts.refused = 1;
    r.counts.Failed(r.err);
  }
  r.counts.dead_letters = KeepsDeadLetters() ? 1 : 0;
  return r;
}

// What the statement of one packet may hold beside its rows.
constexpr std::int64_t kPacketMargin = 4096;

pipeline::RecordingOptions RecordingOptions(WaitGroup& wg,
                                            const std::shared_ptr<recording::RefusalGuard>& guard,
                                            const std::string& topic,
                                            pipeline::ConsumerObserver* observer) {
  const config::EntityRecorder& r = config::GetRecorder();
  pipeline::RecordingOptions options;
  options.workers = static_cast<std::size_t>(r.Workers);
  options.batch_rows = static_cast<std::size_t>(r.BatchRows);
  options.batch_bytes = static_cast<std::size_t>(r.BatchBytes);
  options.batch_wait = std::chrono::milliseconds(r.BatchWaitMs);
  options.observer = observer;
  options.connect = [topic](const Context& ctx, const kafka::Options& base) {
    return config::ConnectKafkaConsumer(topic, ctx, base);
  };
  if (!r.Batched()) {
    options.write = [&wg, guard, topic](std::span<const kafka::ConsumedMessage> batch) {
      return pipeline::HandleEach(
          [&](const kafka::ConsumedMessage& msg) { return handleCreateRoom(wg, *guard, msg); },
          topic, batch);
    };
    return options;
  }
  const std::shared_ptr<sql::Pool>& pool = config::MySQLZhanJi->DB;
  auto [packet, packet_err] = recording::MaxAllowedPacket(*pool);
  if (!packet_err.ok()) {
    logs::Errorf("[%s] reading max_allowed_packet failed, batch_bytes kept: %v", topic, packet_err);
  } else if (packet - kPacketMargin < r.BatchBytes) {
    options.batch_bytes =
        static_cast<std::size_t>(std::max<std::int64_t>(packet - kPacketMargin, 1));
    logs::Info(Sprintf("[%s] batch_bytes lowered to %d, below the server's max_allowed_packet %d",
                       topic, options.batch_bytes, packet));
  }
  pool->SetSessionSetup(recording::SessionSetup(
      std::chrono::duration_cast<std::chrono::seconds>(kafka::kSessionTimeout)));
  // The batched roads empty the client's queue a batch at a time: a prefetch sized for them. They
  // also start each assigned partition at once, without the client's wait for a partition that
  // has no committed offset.
  const kafka::Prefetch prefetch = kafka::BatchPrefetch(options.batch_bytes, options.workers);
  options.connect = [topic, prefetch](const Context& ctx, const kafka::Options& base) {
    kafka::Options sized = base;
    sized.prefetch = prefetch;
    sized.start_at_committed = true;
    return config::ConnectKafkaConsumer(topic, ctx, sized);
  };
  recording::Settings settings;
  settings.exactly_once = r.ExactlyOnce();
  settings.group = config::GetKafka().GroupID;
  settings.offsets_table = r.OffsetsTable;
  settings.statement_bytes = options.batch_bytes;
  settings.dead_letter_table = r.DeadLetterTable;
  auto batches = std::make_shared<recording::BatchRecorder>(pool, std::move(settings), guard);
  // Each worker decodes its next batch while the batch before is being written.
  options.prepare = [batches](std::span<const kafka::ConsumedMessage> batch) {
    return batches->Prepare(batch);
  };
  options.write_prepared = [batches, observer](std::span<const kafka::ConsumedMessage> batch,
                                               std::unique_ptr<pipeline::PreparedBatch> prepared) {
    std::vector<pipeline::PartitionOutcome> outcomes = batches->Write(batch, std::move(prepared));
    std::int64_t rows = 0;
    for (const pipeline::PartitionOutcome& o : outcomes) rows += o.counts.rows;
    if (observer && rows > 0) observer->BatchWritten(static_cast<std::size_t>(rows));
    return outcomes;
  };
  if (r.ExactlyOnce()) {
    options.start_offsets = [batches](const kafka::PartitionMap& assigned,
                                      const kafka::CommittedOffsets& committed) {
      return batches->Positions(assigned, committed);
    };
  }
  return options;
}

}  // namespace

pipeline::KafkaConsumerTask StartCreateRoom(const Context& ctx, WaitGroup& wg,
                                            pipeline::ConsumerObserver* observer) {
  const std::string& topic = config::GetKafka().TopicWithdrawal;
  const config::EntityRecorder& r = config::GetRecorder();
  // Shared by every copy of the handler, which the consumer's task may make, and every worker.
  auto guard = std::make_shared<recording::RefusalGuard>(
      recording::RefusalSettings::Of(r.RefusalRun, r.RefusalWindowMs));
  if (r.Batched() || r.Workers > 1) {
    return pipeline::KafkaConsumerTask::Start(
        [topic, ctx, options = RecordingOptions(wg, guard, topic, observer), &wg] {
          return pipeline::StartKafkaRecorder(topic, ctx, options, wg);
        });
  }
  return pipeline::KafkaConsumerTask::Start([topic, ctx, &wg, guard, observer] {
    return config::StartKafkaConsumer(
        topic, topic, ctx,
        [&wg, guard](const kafka::ConsumedMessage& msg) {
          return handleCreateRoom(wg, *guard, msg);
        },
        observer);
  });
}

pipeline::HandleResult handleCreateRoom(WaitGroup& wg, recording::RefusalGuard& guard,
                                        const kafka::ConsumedMessage& msg) {
  const WaitGroupGuard counted(wg);
  auto [room, decode_err] = models::DecodeCreateRoom(msg.value);
  if (!decode_err.ok()) {
    logs::Error{models::UndecodableLine(msg.value, decode_err)};
    Error kept = KeepDeadLetter(msg, recording::DeadLetterReason::kUndecodable, decode_err);
    if (!kept.ok()) return Counted(false, std::move(kept), false);
    return Counted(true, Error(), KeepsDeadLetters(), recording::DeadLetterReason::kUndecodable);
  }
  const auto [id, err] = std::move(room).InsertData();
  if (err.ok()) {
    if (const std::string line = guard.Accepted(); !line.empty()) logs::Info{line};
    return Counted(true, Error(), true);
  }
  logs::Errorf("larkspur insert err :%v", err);
  if (models::RejectsContent(err)) {
    const auto verdict = guard.Refused(recording::RefusalGuard::Clock::now(), err);
    if (verdict.hold) {
      // Taken as the table's fault: the row is kept and tried again like a lost connection.
      if (!verdict.line.empty()) logs::Error{verdict.line};
      return Counted(false, Error::Transient(err.message(), err.code()), false);
    }
    // Only a refusal the guard lets pass is the row's own: it is kept as a dead letter.
    Error kept = KeepDeadLetter(msg, recording::DeadLetterReason::kRefused, err);
    if (!kept.ok()) return Counted(false, std::move(kept), false);
    // Trying again can never write this row: keep the message in the log and go on.
    logs::Error{models::RefusedLine(msg.value)};
    return Counted(true, err, KeepsDeadLetters(), recording::DeadLetterReason::kRefused);
  }
  return Counted(false, err, false);
}

}  // namespace cr::ctrls
