#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace RdKafka {
class Producer;
}  // namespace RdKafka

namespace cr::kafka {

// Asks the cluster for partitions' high watermarks on a client of its own, which joins no group
// and fetches nothing, so that a thread beside the consumer loop can ask while the loop's client
// is busy, paused or closing. The client's log lines are dropped.
// Thread safety: safe from any thread.
class WatermarkReader {
 public:
  // Creates the client; makes no connection yet. Fails when no broker is given or a setting is
  // rejected.
  static Result<std::unique_ptr<WatermarkReader>> Create(const std::vector<std::string>& brokers);

  WatermarkReader(const WatermarkReader&) = delete;
  WatermarkReader& operator=(const WatermarkReader&) = delete;
  ~WatermarkReader();

  // The partition's high watermark (the offset the next produced message will get) as its
  // leader tells it now. Fails when no answer comes within `timeout` (leader unreachable, no
  // such partition). Blocks.
  Result<std::int64_t> High(const std::string& topic, std::int32_t partition,
                            std::chrono::milliseconds timeout) const;

 private:
  class Callbacks;
  WatermarkReader() = default;

  std::unique_ptr<Callbacks> callbacks_;  // outlives client_, which calls it
  std::unique_ptr<RdKafka::Producer> client_;
};

}  // namespace cr::kafka
