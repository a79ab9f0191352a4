/*
 * Sends batches of messages through librdkafka and turns its asynchronous delivery reports into
 * one outcome per message. Create builds the settings and hands the client a callback object; Send
 * queues the messages, then polls until their reports have come or a deadline passes. The two meet
 * in Callbacks, whose results pointer is set just while a Send runs, and whose generation number
 * tells that Send's reports from older ones.
 */
#include "platform/kafka/producer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <cstdint>

namespace cr::kafka {
namespace {

using Clock = std::chrono::steady_clock;

// Beyond the delivery timeout, how long Send waits for the client's last reports.
constexpr std::chrono::seconds kReportGrace{10};

// The time left in whole milliseconds, held between 0 and `cap`: with a cap of 100, 30 ms left
// gives 30, 5 s left gives 100 and a passed deadline gives 0. A negative value must not reach
// poll, which may take it as waiting without limit.
int Millis(Clock::time_point deadline, int cap) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, cap));
}

}  // namespace

// Delivery reports are served inside the client's poll, flush and purge calls, on the caller's
// thread; log events come from the client's threads and are dropped.
class Producer::Callbacks : public RdKafka::DeliveryReportCb, public RdKafka::EventCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    // The tag is the Send's generation above the message's index: a late report of an earlier
    // Send is ignored.
    const auto tag = reinterpret_cast<std::uintptr_t>(message.msg_opaque());
    // Generation 3 and index 5 travel as 0x300000005; the low 32 bits give the index back. This
    // needs pointers of 64 bits.
    const std::size_t index = tag & 0xFFFFFFFFu;
    if (results == nullptr || (tag >> 32) != generation || index >= results->size()) return;
    // Failed deliveries count too: Send waits for this to reach the number of messages it queued.
    ++reported;
    if (message.err() == RdKafka::ERR_NO_ERROR) {
      (*results)[index] = Error();
      return;
    }
    (*results)[index] = Error(fmt::format("delivery to {} [{}]: {}", message.topic_name(),
                                          message.partition(), message.errstr()),
                              static_cast<int>(message.err()));
  }
  void event_cb(RdKafka::Event&) override {}

  std::vector<Error>* results = nullptr;  // the outcomes of the Send in progress
  std::size_t reported = 0;
  std::uintptr_t generation = 0;
};

// The callbacks are made before the client because the configuration keeps plain pointers to them.
// On a failure the half-built producer is destroyed on return, so its destructor must cope with a
// null client.
Result<std::unique_ptr<Producer>> Producer::Create(const ProducerOptions& options) {
  if (options.brokers.empty()) return {nullptr, Error("kafka producer: no brokers")};
  std::unique_ptr<Producer> producer(new Producer());
  producer->options_ = options;
  producer->callbacks_ = std::make_unique<Callbacks>();
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  const std::pair<std::string, std::string> settings[] = {
      {"bootstrap.servers", fmt::format("{}", fmt::join(options.brokers, ","))},
      {"client.id", options.client_id},
      {"enable.idempotence", "true"},
      {"linger.ms", "5"},
      {"message.timeout.ms", std::to_string(options.delivery_timeout.count())},
  };
  std::string errstr;
  for (const auto& [name, value] : settings) {
    if (conf->set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
      return {nullptr, Error(fmt::format("kafka producer setting {}: {}", name, errstr))};
    }
  }
  // The casts choose the overload of set: Callbacks derives from both callback types, so its own
  // pointer type would be ambiguous.
  if (conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(producer->callbacks_.get()),
                errstr) != RdKafka::Conf::CONF_OK ||
      conf->set("event_cb", static_cast<RdKafka::EventCb*>(producer->callbacks_.get()), errstr) !=
          RdKafka::Conf::CONF_OK) {
    return {nullptr, Error("kafka producer callbacks: " + errstr)};
  }
  producer->client_.reset(RdKafka::Producer::create(conf.get(), errstr));
  if (!producer->client_) return {nullptr, Error("kafka producer: " + errstr)};
  return {std::move(producer), Error()};
}

Producer::~Producer() {
  if (!client_) return;
  // Purging spares the destructor a wait for deliveries. The poll then serves the reports of the
  // purged messages, which dr_cb ignores as no Send is in progress.
  client_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
  client_->poll(0);
}

std::vector<Error> Producer::Send(const std::string& topic,
                                  std::span<const OutgoingMessage> messages) {
  // The outcome assumed until a report replaces it.
  std::vector<Error> results(messages.size(), Error::Transient("no delivery report in time"));
  callbacks_->results = &results;
  callbacks_->reported = 0;
  // Masked to the 32 bits a tag can carry, so that the comparison in dr_cb still holds once the
  // counter wraps to 0.
  const std::uintptr_t generation = ++callbacks_->generation & 0xFFFFFFFFu;
  callbacks_->generation = generation;
  // With the default timeout this is 30 s + 10 s = 40 s from now, shared by queueing and waiting.
  const auto deadline = Clock::now() + options_.delivery_timeout + kReportGrace;
  std::size_t queued = 0;
  for (; queued < messages.size(); ++queued) {
    const OutgoingMessage& m = messages[queued];
    RdKafka::ErrorCode code;
    for (;;) {
      code = client_->produce(
          topic, m.partition < 0 ? RdKafka::Topic::PARTITION_UA : m.partition,
          RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(m.value.data()), m.value.size(),
          m.key ? m.key->data() : nullptr, m.key ? m.key->size() : 0, 0,
          // NOLINTNEXTLINE(performance-no-int-to-ptr): the client carries an opaque number
          reinterpret_cast<void*>(generation << 32 | static_cast<std::uintptr_t>(queued)));
      // A full local queue is the one error worth waiting out: polling serves reports, and that
      // makes room.
      if (code != RdKafka::ERR__QUEUE_FULL || Clock::now() >= deadline) break;
      client_->poll(10);
    }
    if (code != RdKafka::ERR_NO_ERROR) {
      const Error err(fmt::format("produce to {}: {}", topic, RdKafka::err2str(code)),
                      static_cast<int>(code));
      // If message 2 of 5 cannot be queued, results 2 to 4 get its error and `queued` stays 2, so
      // the loop below waits for just the two before it.
      std::fill(results.begin() + static_cast<std::ptrdiff_t>(queued), results.end(), err);
      break;
    }
    client_->poll(0);
  }
  while (callbacks_->reported < queued && Clock::now() < deadline) {
    // Waits in slices of at most 100 ms, checking the count and the deadline in between.
    client_->poll(Millis(deadline, 100));
  }
  if (callbacks_->reported < queued) {
    // Nothing may go out after its failure has been reported.
    client_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    // Serves the purge's own reports while `results` is still set, so they replace the assumed
    // outcome.
    client_->poll(0);
  }
  // The vector leaves this call; a report served later must not write through the old pointer.
  callbacks_->results = nullptr;
  return results;
}

}  // namespace cr::kafka
