#include "apis/ctrls/create_room.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/apiconf.h"
#include "config/dbconf.h"
#include "logs/logs.h"
#include "models/create_room.h"
#include "models/dead_letter.h"
#include "models/message_lines.h"
#include "platform/base/printf.h"
#include "recorder/recorder.h"

namespace cr::ctrls {
namespace {

// True when `recorder.dead_letter_table` names a table.
bool KeepsDeadLetters() { return !config::GetRecorder().DeadLetterTable.empty(); }

// Keeps the message in the dead-letter table, when one is configured, before it is acknowledged
// without a row. A failure is transient: the message is handed over again, never passed over.
Error KeepDeadLetter(const kafka::ConsumedMessage& msg, models::DeadLetterReason reason,
                     const Error& why) {
  const std::string& table = config::GetRecorder().DeadLetterTable;
  if (table.empty()) return Error();
  const std::shared_ptr<db::Database>& database = config::MySQLZhanJi;
  if (!database) return Error::Transient("dead letter not written: db: no pool");
  return models::WriteDeadLetter(*database, table,
                                 {config::GetKafka().GroupID, msg, reason, why.message()});
}

// What the statement of one packet may hold beside its rows.
constexpr std::int64_t kPacketMargin = 4096;

// Hands the messages of a batch to handleCreateRoom one at a time, in order; a partition whose
// message is given back is handed over again from it, and its later messages are dropped.
std::vector<config::PartitionOutcome> HandleEach(WaitGroup& wg, config::RefusalGuard& guard,
                                                 const std::string& topic,
                                                 std::span<const kafka::ConsumedMessage> batch) {
  std::vector<config::PartitionOutcome> out;
  for (const kafka::ConsumedMessage& msg : batch) {
    auto it = std::find_if(out.begin(), out.end(), [&](const config::PartitionOutcome& o) {
      return o.partition == msg.partition && o.topic == msg.topic;
    });
    if (it == out.end()) it = out.insert(out.end(), {msg.topic, msg.partition});
    if (it->again >= 0) continue;
    auto [mark, err, wrote] = handleCreateRoom(wg, guard, msg);
    if (!err.ok()) logs::Error(Sprintf("[%s] handle error: %s", topic, err.message()));
    if (!mark && !err.ok()) {
      it->again = msg.offset;
      it->outage = err.transient();
    } else {
      it->handled = msg.offset;
      it->wrote = it->wrote || wrote;
      it->rows += wrote ? 1 : 0;
    }
  }
  return out;
}

config::RecordingOptions RecordingOptions(WaitGroup& wg,
                                          const std::shared_ptr<config::RefusalGuard>& guard,
                                          const std::string& topic,
                                          config::ConsumerObserver* observer) {
  const config::EntityRecorder& r = config::GetRecorder();
  config::RecordingOptions options;
  options.workers = static_cast<std::size_t>(r.Workers);
  options.batch_rows = static_cast<std::size_t>(r.BatchRows);
  options.batch_bytes = static_cast<std::size_t>(r.BatchBytes);
  options.batch_wait = std::chrono::milliseconds(r.BatchWaitMs);
  options.observer = observer;
  if (!r.Batched()) {
    options.write = [&wg, guard, topic](std::span<const kafka::ConsumedMessage> batch) {
      return HandleEach(wg, *guard, topic, batch);
    };
    return options;
  }
  const std::shared_ptr<sql::Pool>& pool = config::MySQLZhanJi->DB;
  auto [packet, packet_err] = recorder::MaxAllowedPacket(*pool);
  if (!packet_err.ok()) {
    logs::Errorf("[%s] reading max_allowed_packet failed, batch_bytes kept: %v", topic, packet_err);
  } else if (packet - kPacketMargin < r.BatchBytes) {
    options.batch_bytes =
        static_cast<std::size_t>(std::max<std::int64_t>(packet - kPacketMargin, 1));
    logs::Info(Sprintf("[%s] batch_bytes lowered to %d, below the server's max_allowed_packet %d",
                       topic, options.batch_bytes, packet));
  }
  recorder::Settings settings;
  settings.exactly_once = r.ExactlyOnce();
  settings.group = config::GetKafka().GroupID;
  settings.offsets_table = r.OffsetsTable;
  settings.statement_bytes = options.batch_bytes;
  settings.dead_letter_table = r.DeadLetterTable;
  auto batches = std::make_shared<recorder::BatchRecorder>(pool, std::move(settings), guard);
  options.write = [batches, observer](std::span<const kafka::ConsumedMessage> batch) {
    std::vector<config::PartitionOutcome> outcomes = batches->Write(batch);
    std::int64_t rows = 0;
    for (const config::PartitionOutcome& o : outcomes) rows += o.rows;
    if (observer && rows > 0) observer->BatchWritten(static_cast<std::size_t>(rows));
    return outcomes;
  };
  if (r.ExactlyOnce()) {
    options.start_offsets = [batches](const kafka::PartitionMap& assigned) {
      return batches->Positions(assigned);
    };
  }
  return options;
}

}  // namespace

config::KafkaConsumerTask StartCreateRoom(const Context& ctx, WaitGroup& wg,
                                          config::ConsumerObserver* observer) {
  const std::string& topic = config::GetKafka().TopicWithdrawal;
  const config::EntityRecorder& r = config::GetRecorder();
  // Shared by every copy of the handler, which the consumer's task may make, and every worker.
  auto guard = std::make_shared<config::RefusalGuard>(
      config::RefusalSettings::Of(r.RefusalRun, r.RefusalWindowMs));
  if (r.Batched() || r.Workers > 1) {
    return config::KafkaConsumerTask::StartRecorder(
        topic, topic, ctx, RecordingOptions(wg, guard, topic, observer), wg);
  }
  return config::KafkaConsumerTask::Start(
      topic, topic, ctx,
      [&wg, guard](const kafka::ConsumedMessage& msg) { return handleCreateRoom(wg, *guard, msg); },
      observer);
}

config::HandleResult handleCreateRoom(WaitGroup& wg, config::RefusalGuard& guard,
                                      const kafka::ConsumedMessage& msg) {
  const WaitGroupGuard counted(wg);
  const auto [room, decode_err] = models::DecodeCreateRoom(msg.value);
  if (!decode_err.ok()) {
    logs::Error{models::UndecodableLine(msg.value, decode_err)};
    Error kept = KeepDeadLetter(msg, models::DeadLetterReason::kUndecodable, decode_err);
    if (!kept.ok()) return {false, std::move(kept)};
    return {true, Error(), KeepsDeadLetters()};
  }
  const auto [id, err] = room.InsertData();
  if (err.ok()) {
    if (const std::string line = guard.Accepted(); !line.empty()) logs::Info{line};
    return {true, Error(), true};
  }
  logs::Errorf("larkspur insert err :%v", err);
  if (models::RejectsContent(err)) {
    const auto verdict = guard.Refused(config::RefusalGuard::Clock::now(), err);
    if (verdict.hold) {
      // Taken as the table's fault: the row is kept and tried again like a lost connection.
      if (!verdict.line.empty()) logs::Error{verdict.line};
      return {false, Error::Transient(err.message(), err.code())};
    }
    // Only a refusal the guard lets pass is the row's own: it is kept as a dead letter.
    Error kept = KeepDeadLetter(msg, models::DeadLetterReason::kRefused, err);
    if (!kept.ok()) return {false, std::move(kept)};
    // Trying again can never write this row: keep the message in the log and go on.
    logs::Error{models::RefusedLine(msg.value)};
    return {true, err, KeepsDeadLetters()};
  }
  return {false, err};
}

}  // namespace cr::ctrls
