#include "apis/ctrls/create_room.h"

#include <memory>
#include <span>
#include <string>

#include "config/apiconf.h"
#include "config/dbconf.h"
#include "logs/logs.h"
#include "models/create_room.h"
#include "models/dead_letter.h"

namespace cr::ctrls {
namespace {

std::span<const unsigned char> Bytes(const std::string& value) {
  return {reinterpret_cast<const unsigned char*>(value.data()), value.size()};
}

// Keeps the message in the dead-letter table, when one is configured, before it is acknowledged
// without a row. A failure is transient: the message is handed over again, never passed over.
bool keepsDeadLetters() { return !config::conf.Recorder.DeadLetterTable.empty(); }

Error keepDeadLetter(const kafka::ConsumedMessage& msg, models::DeadLetterReason reason,
                     const Error& why) {
  const std::string& table = config::conf.Recorder.DeadLetterTable;
  if (table.empty()) return Error();
  const std::shared_ptr<db::Database>& database = config::MySQLZhanJi;
  if (!database) return Error::Transient("dead letter not written: db: no pool");
  return models::WriteDeadLetter(*database, table,
                                 {config::GetKafka().GroupID, msg, reason, why.message()});
}

}  // namespace

config::KafkaConsumerTask StartCreateRoom(const Context& ctx, WaitGroup& wg) {
  const std::string& topic = config::GetKafka().TopicWithdrawal;
  const config::EntityRecorder& r = config::conf.Recorder;
  // Shared by every copy of the handler, which the consumer's task may make.
  auto guard = std::make_shared<config::RefusalGuard>(
      config::RefusalSettings::Of(r.RefusalRun, r.RefusalWindowMs));
  return config::KafkaConsumerTask::Start(topic, topic, ctx,
                                          [&wg, guard](const kafka::ConsumedMessage& msg) {
                                            return handleCreateRoom(wg, *guard, msg);
                                          });
}

config::HandleResult handleCreateRoom(WaitGroup& wg, config::RefusalGuard& guard,
                                      const kafka::ConsumedMessage& msg) {
  const WaitGroupGuard counted(wg);
  const auto [room, decode_err] = models::DecodeCreateRoom(msg.value);
  if (!decode_err.ok()) {
    logs::Errorf("msg json data: %s err %v  byte:%v ", msg.value, decode_err, Bytes(msg.value));
    Error kept = keepDeadLetter(msg, models::DeadLetterReason::kUndecodable, decode_err);
    if (!kept.ok()) return {false, std::move(kept)};
    return {true, Error(), keepsDeadLetters()};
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
    Error kept = keepDeadLetter(msg, models::DeadLetterReason::kRefused, err);
    if (!kept.ok()) return {false, std::move(kept)};
    // Trying again can never write this row: keep the message in the log and go on.
    logs::Errorf("msg rejected by the database, acknowledged without a row. data: %s", msg.value);
    return {true, err, keepsDeadLetters()};
  }
  return {false, err};
}

}  // namespace cr::ctrls
