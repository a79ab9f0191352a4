#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace RdKafka {
class Producer;
}  // namespace RdKafka

namespace cr::kafka {

// Lets the client choose the partition (by the key's hash, or any when there is no key).
inline constexpr std::int32_t kAnyPartition = -1;

// One message to send. Borrows its bytes for the duration of Send.
struct OutgoingMessage {
  std::string_view value;
  std::optional<std::string_view> key;  // none: the message has no key
  std::int32_t partition = kAnyPartition;
};

struct ProducerOptions {
  std::vector<std::string> brokers;  // host:port each
  std::string client_id = "create-room";
  // How long the client keeps trying to deliver one message before reporting it failed.
  std::chrono::milliseconds delivery_timeout{30000};
};

// A Kafka producer on librdkafka. Idempotent: the messages of one Send that go to one partition
// are written there in the order given, each once, also when the client has to send them again.
// The client's own log lines are dropped. Not synchronised: one thread at a time.
class Producer {
 public:
  // Creates the client; makes no connection yet. Fails when a setting is rejected or no broker
  // is given.
  static Result<std::unique_ptr<Producer>> Create(const ProducerOptions& options);

  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  // Messages still queued are dropped, not sent.
  ~Producer();

  // Sends `messages` to `topic` in order and waits for the outcome of each (at most about the
  // delivery timeout). Returns one error per message, in order, none for a delivered one. Once a
  // message cannot be queued, the later ones are not queued either (their order would be
  // broken) and fail with that message's error. A failed message may still have reached the
  // broker (its acknowledgement was lost). Blocks.
  std::vector<Error> Send(const std::string& topic, std::span<const OutgoingMessage> messages);

  // The client, for requests this class does not wrap (metadata, administration).
  RdKafka::Producer& client() { return *client_; }

 private:
  class Callbacks;
  Producer() = default;

  ProducerOptions options_;
  std::unique_ptr<Callbacks> callbacks_;  // outlives client_, which calls it
  std::unique_ptr<RdKafka::Producer> client_;
};

}  // namespace cr::kafka
