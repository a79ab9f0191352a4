#include "apis/ctrls/create_room.h"

#include <span>
#include <string>

#include "config/apiconf.h"
#include "logs/logs.h"
#include "models/create_room.h"

namespace cr::ctrls {
namespace {

std::span<const unsigned char> Bytes(const std::string& value) {
  return {reinterpret_cast<const unsigned char*>(value.data()), value.size()};
}

}  // namespace

config::KafkaConsumerTask StartCreateRoom(const Context& ctx, WaitGroup& wg) {
  const std::string& topic = config::GetKafka().TopicWithdrawal;
  return config::KafkaConsumerTask::Start(topic, topic, ctx, [&wg](const kafka::ConsumedMessage& msg) {
    return handleCreateRoom(wg, msg);
  });
}

config::HandleResult handleCreateRoom(WaitGroup& wg, const kafka::ConsumedMessage& msg) {
  const WaitGroupGuard counted(wg);
  const auto [room, decode_err] = models::DecodeCreateRoom(msg.value);
  if (!decode_err.ok()) {
    logs::Errorf("msg json data: %s err %v  byte:%v ", msg.value, decode_err, Bytes(msg.value));
    return {true, Error()};
  }
  const auto [id, err] = room.InsertData();
  if (err.ok()) return {true, Error()};
  logs::Errorf("larkspur insert err :%v", err);
  if (models::RejectsContent(err)) {
    // Trying again can never write this row: keep the message in the log and go on.
    logs::Errorf("msg rejected by the database, acknowledged without a row. data: %s", msg.value);
    return {true, err};
  }
  return {false, err};
}

}  // namespace cr::ctrls
