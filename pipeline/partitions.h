#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/kafka/consumer.h"

namespace cr::pipeline {

// The consumer-group operations that redelivery and the applying of outcomes use: marking a
// partition's messages, rewinding, pausing and resuming it, whether the member holds it and how
// many it holds (see
// kafka::ConsumerGroup for what each does and returns). GroupPartitions forwards them to a
// kafka::ConsumerGroup; tests stand a fake group in. Thread safety: as the implementation; the
// pipeline calls it from the loop's thread only.
class Partitions {
 public:
  virtual ~Partitions() = default;
  virtual Error Mark(const std::string& topic, std::int32_t partition, std::int64_t offset) = 0;
  virtual Error Rewind(const std::string& topic, std::int32_t partition, std::int64_t offset) = 0;
  virtual Error Pause(const std::string& topic, std::int32_t partition) = 0;
  virtual Error Resume(const std::string& topic, std::int32_t partition) = 0;
  virtual bool Holds(const std::string& topic, std::int32_t partition) const = 0;
  virtual std::size_t HeldCount() const = 0;
};

// The Partitions of a kafka::ConsumerGroup, which it borrows and which must outlive it.
class GroupPartitions final : public Partitions {
 public:
  explicit GroupPartitions(kafka::ConsumerGroup& group) : group_(group) {}

  Error Mark(const std::string& topic, std::int32_t partition, std::int64_t offset) override {
    return group_.Mark(topic, partition, offset);
  }
  Error Rewind(const std::string& topic, std::int32_t partition, std::int64_t offset) override {
    return group_.Rewind(topic, partition, offset);
  }
  Error Pause(const std::string& topic, std::int32_t partition) override {
    return group_.Pause(topic, partition);
  }
  Error Resume(const std::string& topic, std::int32_t partition) override {
    return group_.Resume(topic, partition);
  }
  bool Holds(const std::string& topic, std::int32_t partition) const override {
    return group_.Holds(topic, partition);
  }
  std::size_t HeldCount() const override { return group_.HeldCount(); }

 private:
  kafka::ConsumerGroup& group_;
};

}  // namespace cr::pipeline
