#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "pipeline/redelivery.h"
#include "pipeline/workers.h"
#include "platform/base/error.h"
#include "platform/kafka/consumer.h"

namespace cr::pipeline {

// Partitions paused because the worker they go to holds its bound while another worker has
// nothing to do (Workers::OtherStarves). The client hands messages over in long runs of one
// partition (its prefetch), so a partition with a backlog would otherwise hold back every other
// partition's messages behind its own; paused, its prefetched messages are dropped by the client
// and read again from where it was paused, and the other partitions' messages come at once.
// Where no other worker waits the pause is not made: it would only cost the dropped prefetch,
// and the bound of all workers together (Workers::Full) holds the loop back instead.
//
// Thread safety: not thread-safe; the recording loop's thread calls every member, with the client
// it owns.
class Backpressure {
 public:
  // Pauses the partition, its next message to read being `next` (the one after the last handed
  // over), unless it is paused here already.
  Error Hold(kafka::ConsumerGroup& client, const std::string& topic, std::int32_t partition,
             std::int64_t next) {
    if (!held_.emplace(topic, partition).second) return Error();
    if (Error err = client.Rewind(topic, partition, next); !err.ok()) return err;
    return client.Pause(topic, partition);
  }

  // Resumes the held partitions whose worker has room again. A partition paused for a
  // redelivery meanwhile (which resumes it in its time) is let go. A partition the client does not
  // hold now is kept: between a rebalance's start and its outcome nothing is held, and the
  // client's pause outlives a rebalance that keeps the partition (Keep lets go of the others).
  // Returns the first failure to resume.
  Error Release(kafka::ConsumerGroup& client, const Workers& pool, const Redelivery& redelivery) {
    Error first;
    for (auto it = held_.begin(); it != held_.end();) {
      const auto& [topic, partition] = *it;
      if (!client.Holds(topic, partition)) {
        ++it;
        continue;
      }
      if (!redelivery.Paused(topic, partition)) {
        if (!pool.HasRoom(topic, partition)) {
          ++it;
          continue;
        }
        if (Error err = client.Resume(topic, partition); !err.ok() && first.ok()) first = err;
      }
      it = held_.erase(it);
    }
    return first;
  }

  // After the outcome of a rebalance: lets go of the partitions no longer held.
  void Keep(const kafka::ConsumerGroup& client) {
    std::erase_if(held_, [&](const auto& key) { return !client.Holds(key.first, key.second); });
  }

 private:
  std::set<std::pair<std::string, std::int32_t>> held_;
};

}  // namespace cr::pipeline
