#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "pipeline/interfaces.h"
#include "pipeline/partitions.h"
#include "platform/base/error.h"
#include "platform/kafka/consumer.h"

// Redelivery of the messages a handler or a recording worker gave back: each partition rewound
// to its message and paused for a backoff (100 ms, doubling up to 30 s, reset once a message of
// the partition is handled), with the prompt resume of partitions waiting for an outage to end.
namespace cr::pipeline {

using std::chrono::milliseconds;

inline constexpr milliseconds kFirstRetry{100};
inline constexpr milliseconds kMaxRetry{30000};
inline constexpr milliseconds kProbePause{1000};

// Partitions whose message the handler gave back, each paused until its backoff has passed.
//
// A partition given back for a failure that trying again later may mend (a lost connection, a
// server down: the error is transient) waits for the outage to end, not only for its backoff:
// the first message handled with a write resumes every such partition at once, and while none
// of them is being tried, the one due first is tried after kProbePause, so that the end of an
// outage is seen within about that however long the backoffs have grown. A failure of any other
// class that leaves every held partition waiting (a missing table, a missing privilege) is not
// one message's: it is waited out the same way.
//
// Thread safety: not thread-safe; one loop's thread calls every member, with the client it owns.
class Redelivery {
 public:
  // Rewinds the message's partition to it and pauses the partition for the next backoff.
  Error GiveBack(Partitions& client, const kafka::ConsumedMessage& msg, Clock::time_point now,
                 bool outage) {
    return GiveBack(client, msg.topic, msg.partition, msg.offset, now, outage);
  }
  Error GiveBack(Partitions& client, const std::string& topic, std::int32_t partition,
                 std::int64_t offset, Clock::time_point now, bool outage) {
    auto [it, fresh] = pending_.try_emplace({topic, partition});
    Retry& retry = it->second;
    retry.backoff = fresh ? kFirstRetry : std::min(retry.backoff * 2, kMaxRetry);
    retry.due = now + retry.backoff;
    retry.paused = true;
    retry.outage = outage;
    if (!outage && WaitsForAll(client)) {
      for (auto& [key, other] : pending_) other.outage = true;
      outage = true;
    }
    if (outage && probe_due_ == Clock::time_point{}) probe_due_ = now + kProbePause;
    if (Error err = client.Rewind(topic, partition, offset); !err.ok()) return err;
    return client.Pause(topic, partition);
  }

  // The message was handled: the partition's backoff starts afresh. `wrote`: the handler wrote
  // to the database, so every partition waiting for an outage to end is due now.
  void Handled(const kafka::ConsumedMessage& msg, bool wrote, Clock::time_point now) {
    Handled(msg.topic, msg.partition, wrote, now);
  }
  void Handled(const std::string& topic, std::int32_t partition, bool wrote,
               Clock::time_point now) {
    // Nothing given back (the usual case): no key to build.
    if (!pending_.empty()) pending_.erase({topic, partition});
    if (!wrote) return;
    for (auto& [key, retry] : pending_) {
      if (retry.outage) retry.due = std::min(retry.due, now);
    }
    probe_due_ = {};
  }

  // Whether the partition is paused for its backoff.
  bool Paused(const std::string& topic, std::int32_t partition) const {
    auto it = pending_.find({topic, partition});
    return it != pending_.end() && it->second.paused;
  }

  // After the outcome of a rebalance: drops the retries of partitions no longer held. (Between a
  // rebalance's start and its outcome nothing is held, and the retries wait for the outcome.)
  void Keep(const Partitions& client) {
    std::erase_if(pending_,
                  [&](const auto& e) { return !client.Holds(e.first.first, e.first.second); });
  }

  // Resumes the held partitions whose backoff has passed, and the probe's; gives the time until
  // the next one is due (at most `cap`) and the first failure to resume.
  std::pair<milliseconds, Error> ResumeDue(Partitions& client, Clock::time_point now,
                                           milliseconds cap) {
    Probe(client, now);
    Error first;
    milliseconds wait = cap;
    for (auto& [key, retry] : pending_) {
      if (!retry.paused || !client.Holds(key.first, key.second)) continue;
      if (retry.due <= now) {
        retry.paused = false;
        if (Error err = client.Resume(key.first, key.second); !err.ok() && first.ok()) first = err;
      } else {
        wait = std::min(wait, std::chrono::ceil<milliseconds>(retry.due - now));
      }
    }
    if (probe_due_ != Clock::time_point{}) {
      wait = std::min(wait,
                      std::max(milliseconds(0), std::chrono::ceil<milliseconds>(probe_due_ - now)));
    }
    return {wait, first};
  }

 private:
  struct Retry {
    milliseconds backoff{0};
    Clock::time_point due;
    bool paused = false;  // false once resumed and waiting for the message again
    bool outage = false;  // given back for a transient failure
  };

  // Whether every held partition has a message given back.
  bool WaitsForAll(const Partitions& client) const {
    std::size_t waiting = 0;
    for (const auto& [key, retry] : pending_) waiting += client.Holds(key.first, key.second);
    return waiting > 0 && waiting == client.HeldCount();
  }

  // When the probe is due and every partition waiting for an outage is paused, makes the one due
  // first due now; the next probe is due kProbePause later either way, so that a partition being
  // tried (resumed, its message not yet back) never makes the loop spin. No probe is due while no
  // partition waits for an outage.
  void Probe(const Partitions& client, Clock::time_point now) {
    if (probe_due_ == Clock::time_point{} || now < probe_due_) return;
    Retry* earliest = nullptr;
    bool waiting = false, trying = false;
    for (auto& [key, retry] : pending_) {
      if (!retry.outage || !client.Holds(key.first, key.second)) continue;
      waiting = true;
      if (!retry.paused) {
        trying = true;
      } else if (!earliest || retry.due < earliest->due) {
        earliest = &retry;
      }
    }
    probe_due_ = waiting ? now + kProbePause : Clock::time_point{};
    if (earliest && !trying) earliest->due = std::min(earliest->due, now);
  }

  std::map<std::pair<std::string, std::int32_t>, Retry> pending_;
  Clock::time_point probe_due_;  // the next probe; none while no partition waits for an outage
};

}  // namespace cr::pipeline
