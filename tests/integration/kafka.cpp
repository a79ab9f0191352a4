/*
 * Drives the Kafka broker named in a StackEnv for the integration tests: it reads metadata,
 * creates topics, sends messages and commits group offsets. Every public call ends up building a
 * client of its own and dropping it on return, so calls share no state. Topic creation borrows the
 * C handle of a C++ producer for the admin request, then polls the same metadata helper that the
 * public fetch uses. Sending goes through kafka::Producer instead. Failures come back as Error
 * values.
 */
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include <thread>

#include "platform/kafka/producer.h"
#include "tests/integration/stack.h"

namespace cr::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline gives a negative duration, and librdkafka's poll reads -1 as waiting forever.
// The clamp turns -20 ms into 0, an immediate return.
int Millis(std::chrono::milliseconds d) { return static_cast<int>(std::max<long>(0, d.count())); }

// Goes negative once the deadline has passed, and truncates, so 0.9 ms left gives 0. Callers clamp
// the result.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// A client on the stack's broker for admin and metadata requests.
Result<std::unique_ptr<RdKafka::Producer>> MakeProducer(const StackEnv& env) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  // The chain stops at the first setting refused, so errstr describes that one.
  if (conf->set("bootstrap.servers", env.kafka_brokers, errstr) != RdKafka::Conf::CONF_OK ||
      conf->set("client.id", "cr-testing", errstr) != RdKafka::Conf::CONF_OK ||
      conf->set("linger.ms", "0", errstr) != RdKafka::Conf::CONF_OK) {
    return {nullptr, Error("kafka config: " + errstr)};
  }
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), errstr));
  if (!producer) return {nullptr, Error("kafka producer: " + errstr)};
  return {std::move(producer), {}};
}

Result<KafkaMetadata> Metadata(RdKafka::Handle& handle, std::chrono::milliseconds timeout) {
  RdKafka::Metadata* raw = nullptr;
  RdKafka::ErrorCode code = handle.metadata(true, nullptr, &raw, Millis(timeout));
  // The caller owns what metadata() hands out; taking it before the code is checked frees it on
  // every path.
  std::unique_ptr<RdKafka::Metadata> metadata(raw);
  if (code != RdKafka::ERR_NO_ERROR) {
    return {{},
            Error::Transient("kafka metadata: " + RdKafka::err2str(code), static_cast<int>(code))};
  }
  KafkaMetadata out;
  for (const auto* broker : *metadata->brokers()) {
    out.brokers.push_back(broker->host() + ":" + std::to_string(broker->port()));
  }
  for (const auto* topic : *metadata->topics()) {
    // A topic that reports an error is left out of the result and doesn't fail the whole fetch.
    if (topic->err() != RdKafka::ERR_NO_ERROR) continue;
    int led = 0;
    for (const auto* partition : *topic->partitions()) {
      if (partition->err() == RdKafka::ERR_NO_ERROR && partition->leader() >= 0) ++led;
    }
    // A topic counts only once every partition has a leader: until then it cannot be used.
    if (led == static_cast<int>(topic->partitions()->size())) out.topics[topic->topic()] = led;
  }
  return {std::move(out), {}};
}

}  // namespace

Result<KafkaMetadata> FetchKafkaMetadata(const StackEnv& env, std::chrono::milliseconds timeout) {
  auto [producer, err] = MakeProducer(env);
  if (!err.ok()) return {{}, err};
  return Metadata(*producer, timeout);
}

Error CreateTopic(const StackEnv& env, const std::string& topic, int partitions,
                  std::chrono::milliseconds timeout) {
  // Taken before the client is built, so the wait for the answer and the wait for metadata share
  // one timeout.
  const auto deadline = Clock::now() + timeout;
  auto [producer, err] = MakeProducer(env);
  if (!err.ok()) return err;
  // Borrowed from the producer. The options, queue and event below are declared later and so
  // destroyed earlier, while this handle is still alive.
  rd_kafka_t* rk = producer->c_ptr();

  char errstr[512];
  using NewTopic = std::unique_ptr<rd_kafka_NewTopic_t, decltype(&rd_kafka_NewTopic_destroy)>;
  // The 1 is the replication factor, which a single broker can satisfy. Arguments the library
  // refuses give null and a reason in errstr.
  NewTopic new_topic(rd_kafka_NewTopic_new(topic.c_str(), partitions, 1, errstr, sizeof errstr),
                     &rd_kafka_NewTopic_destroy);
  if (!new_topic) return Error("new topic " + topic + ": " + errstr);
  std::unique_ptr<rd_kafka_AdminOptions_t, decltype(&rd_kafka_AdminOptions_destroy)> options(
      rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS),
      &rd_kafka_AdminOptions_destroy);
  rd_kafka_AdminOptions_set_request_timeout(options.get(), Millis(timeout), errstr, sizeof errstr);
  rd_kafka_AdminOptions_set_operation_timeout(options.get(), Millis(timeout), errstr,
                                              sizeof errstr);
  std::unique_ptr<rd_kafka_queue_t, decltype(&rd_kafka_queue_destroy)> queue(
      rd_kafka_queue_new(rk), &rd_kafka_queue_destroy);
  rd_kafka_NewTopic_t* topics[] = {new_topic.get()};
  // Only starts the request; the outcome arrives as an event on the queue.
  rd_kafka_CreateTopics(rk, topics, 1, options.get(), queue.get());

  std::unique_ptr<rd_kafka_event_t, decltype(&rd_kafka_event_destroy)> event(
      rd_kafka_queue_poll(queue.get(), Millis(Left(deadline))), &rd_kafka_event_destroy);
  if (!event) return Error::Transient("create topic " + topic + ": no answer in time");
  // This error concerns the request as a whole. Errors of the topic itself, such as one that
  // already exists, show up only in the per-topic results below.
  if (rd_kafka_event_error(event.get())) {
    return Error("create topic " + topic + ": " + rd_kafka_event_error_string(event.get()),
                 rd_kafka_event_error(event.get()));
  }
  size_t count = 0;
  // The results belong to the event and are valid only while it lives.
  const rd_kafka_topic_result_t** results =
      rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(event.get()), &count);
  for (size_t i = 0; i < count; ++i) {
    if (rd_kafka_resp_err_t code = rd_kafka_topic_result_error(results[i])) {
      const char* message = rd_kafka_topic_result_error_string(results[i]);
      return Error("create topic " + topic + ": " + (message ? message : rd_kafka_err2str(code)),
                   code);
    }
  }

  // The controller has the topic; wait until the broker's metadata serves it with its leaders.
  Error last;
  while (Clock::now() < deadline) {
    // The deadline can pass between the loop's check and this call, so the timeout is kept at 1 ms
    // or more.
    auto [metadata, merr] =
        Metadata(*producer, std::max(Left(deadline), std::chrono::milliseconds(1)));
    if (merr.ok()) {
      if (auto it = metadata.topics.find(topic);
          it != metadata.topics.end() && it->second == partitions) {
        return {};
      }
    } else {
      // A failed fetch doesn't end the wait; its error is kept for the timeout message.
      last = merr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error::Transient("topic " + topic + " not in metadata in time" +
                          (last.ok() ? "" : " (" + last.message() + ")"));
}

Error Produce(const StackEnv& env, const std::string& topic,
              const std::vector<KafkaMessage>& messages, std::chrono::milliseconds timeout) {
  auto [producer, err] = kafka::Producer::Create({{env.kafka_brokers}, "cr-testing", timeout});
  if (!err.ok()) return err;
  std::vector<kafka::OutgoingMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    // An empty key is sent as no key at all. The key view points into messages, which must stay
    // unchanged until Send returns.
    out.push_back({m.value, m.key.empty() ? std::nullopt : std::optional<std::string_view>(m.key),
                   m.partition});
  }
  // Send reports an error per message, and the first failure is returned, so other messages of the
  // batch may still have been written.
  for (const Error& e : producer->Send(topic, out)) {
    if (!e.ok()) return e;
  }
  return {};
}

// Commits without subscribing, so the group needs no running member. The offset is the next one to
// read: committing 3 makes the group resume at offset 3, past 0 to 2.
Error CommitGroupOffset(const StackEnv& env, const std::string& group, const std::string& topic,
                        int partition, std::int64_t offset, std::chrono::milliseconds timeout) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  if (conf->set("bootstrap.servers", env.kafka_brokers, errstr) != RdKafka::Conf::CONF_OK ||
      conf->set("group.id", group, errstr) != RdKafka::Conf::CONF_OK ||
      conf->set("enable.auto.commit", "false", errstr) != RdKafka::Conf::CONF_OK ||
      conf->set("socket.timeout.ms", std::to_string(Millis(timeout)), errstr) !=
          RdKafka::Conf::CONF_OK) {
    return Error("kafka config: " + errstr);
  }
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(
      RdKafka::KafkaConsumer::create(conf.get(), errstr));
  if (!consumer) return Error("kafka consumer: " + errstr);
  std::vector<RdKafka::TopicPartition*> offsets = {
      RdKafka::TopicPartition::create(topic, partition, offset)};
  RdKafka::ErrorCode code = consumer->commitSync(offsets);
  // The commit can succeed as a whole while the partition carries its own error, which must be
  // read before the list is destroyed.
  if (code == RdKafka::ERR_NO_ERROR) code = offsets[0]->err();
  RdKafka::TopicPartition::destroy(offsets);
  consumer->close();
  if (code != RdKafka::ERR_NO_ERROR) {
    return Error("commit of " + group + ": " + RdKafka::err2str(code), static_cast<int>(code));
  }
  return {};
}

Error ProduceValues(const StackEnv& env, const std::string& topic,
                    const std::vector<std::string>& values, std::chrono::milliseconds timeout) {
  std::vector<KafkaMessage> messages;
  messages.reserve(values.size());
  // Kafka numbers partitions from 0, so -1 names no particular one.
  for (const auto& v : values) messages.push_back({v, {}, -1});
  return Produce(env, topic, messages, timeout);
}

}  // namespace cr::testing
