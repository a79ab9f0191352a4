#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pipeline/interfaces.h"
#include "pipeline/partitions.h"
#include "pipeline/redelivery.h"
#include "pipeline/workers.h"
#include "platform/base/error.h"
#include "platform/kafka/consumer.h"

namespace cr::pipeline {

// Applies the workers' outcomes on the consumer thread: marks, rewinds with or without backoff.
// Borrows the client, the redelivery and `report` (which hears every failed client call), which
// must outlive it. Thread safety: not thread-safe; the loop's thread calls every member.
class Outcomes {
 public:
  Outcomes(Partitions& client, Redelivery& redelivery,
           const std::function<void(const Error&)>& report, ConsumerObserver* observer)
      : client_(client), redelivery_(redelivery), report_(report), observer_(observer) {}

  std::uint64_t Generation(const std::string& topic, std::int32_t partition) {
    return generations_[{topic, partition}];
  }

  void Apply(const std::vector<PartitionOutcome>& outcomes) {
    for (const PartitionOutcome& o : outcomes) {
      if (observer_) observer_->Applied(o);
      if (o.handled >= 0) {
        report_(client_.Mark(o.topic, o.partition, o.handled));
        redelivery_.Handled(o.topic, o.partition, o.wrote, Clock::now());
      }
      if (o.again < 0 || !client_.Holds(o.topic, o.partition)) continue;
      ++generations_[{o.topic, o.partition}];
      if (o.backoff) {
        report_(
            redelivery_.GiveBack(client_, o.topic, o.partition, o.again, Clock::now(), o.outage));
      } else {
        report_(client_.Rewind(o.topic, o.partition, o.again));
      }
    }
  }

 private:
  Partitions& client_;
  Redelivery& redelivery_;
  const std::function<void(const Error&)>& report_;
  ConsumerObserver* const observer_;  // may be null
  std::map<PartitionKey, std::uint64_t> generations_;
};

}  // namespace cr::pipeline
