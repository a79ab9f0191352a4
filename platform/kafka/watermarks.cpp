/*
 * Asks a partition's leader for its high watermark through a librdkafka producer handle that sends
 * no messages. Create checks the broker list, applies the settings and attaches a callback that
 * discards events; High then makes one blocking query per call and keeps no figure between calls.
 */
#include "platform/kafka/watermarks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <librdkafka/rdkafkacpp.h>

namespace cr::kafka {

// Log and error events of the client are dropped: the figures it gives are best effort.
class WatermarkReader::Callbacks : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event&) override {}
};

// The callbacks come before the client, which holds a plain pointer to them. Any failure returns a
// null reader with the reason, and what was built so far is freed.
Result<std::unique_ptr<WatermarkReader>> WatermarkReader::Create(
    const std::vector<std::string>& brokers) {
  using R = Result<std::unique_ptr<WatermarkReader>>;
  if (brokers.empty()) return R{nullptr, Error("kafka watermark reader: no brokers")};
  std::unique_ptr<WatermarkReader> reader(new WatermarkReader());
  reader->callbacks_ = std::make_unique<Callbacks>();
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  const std::pair<std::string, std::string> settings[] = {
      {"bootstrap.servers", fmt::format("{}", fmt::join(brokers, ","))},
      {"client.id", "create-room-watermarks"},
  };
  std::string errstr;
  for (const auto& [name, value] : settings) {
    if (conf->set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
      return R{nullptr, Error(fmt::format("kafka watermark reader setting {}: {}", name, errstr))};
    }
  }
  if (conf->set("event_cb", static_cast<RdKafka::EventCb*>(reader->callbacks_.get()), errstr) !=
      RdKafka::Conf::CONF_OK) {
    return R{nullptr, Error("kafka watermark reader callbacks: " + errstr)};
  }
  reader->client_.reset(RdKafka::Producer::create(conf.get(), errstr));
  if (!reader->client_) return R{nullptr, Error("kafka watermark reader: " + errstr)};
  return R{std::move(reader), Error()};
}

// Defined here because the header only declares Callbacks and the client type, and unique_ptr
// needs the complete types to delete them.
WatermarkReader::~WatermarkReader() = default;

Result<std::int64_t> WatermarkReader::High(const std::string& topic, std::int32_t partition,
                                           std::chrono::milliseconds timeout) const {
  // Serves (and so drops) the error events queued meanwhile, which would otherwise pile up.
  client_->poll(0);
  // The query fills in both ends of the partition; the low one is not used.
  std::int64_t low = -1;
  std::int64_t high = -1;
  const RdKafka::ErrorCode code = client_->query_watermark_offsets(
      topic, partition, &low, &high, static_cast<int>(timeout.count()));
  if (code != RdKafka::ERR_NO_ERROR) {
    // Any failure is reported as transient, whatever its cause, with the client's code kept for
    // callers that must tell causes apart. The -1 is no offset, so check the error first.
    return {-1, Error::Transient(fmt::format("watermarks of {} [{}]: {}", topic, partition,
                                             RdKafka::err2str(code)),
                                 static_cast<int>(code))};
  }
  return {high, Error()};
}

}  // namespace cr::kafka
