#include "pipeline/recording_loop.h"

#include <algorithm>

#include "logs/logs.h"
#include "pipeline/backpressure.h"
#include "pipeline/client_lines.h"
#include "pipeline/outcomes.h"
#include "pipeline/partitions.h"
#include "pipeline/redelivery.h"
#include "pipeline/workers.h"
#include "platform/base/printf.h"
#include "platform/base/textform.h"

namespace cr::pipeline {

LoopEnd StartKafkaRecorder(const std::string& consumerName, const Context& ctx,
                           const RecordingOptions& options, WaitGroup& wg) {
  logs::Info(Sprintf("[%s] starts up kafka consumer...", consumerName));
  // The client calls back into these inside Poll and Close; they are set once it exists.
  Workers* workers = nullptr;
  Outcomes* outcomes = nullptr;
  kafka::Options base;
  base.before_revoke = [&] {
    if (!workers) return;
    workers->Drain();
    outcomes->Apply(workers->Take());
  };
  base.start_offsets = options.start_offsets;
  auto [client, stopped] = options.connect(ctx, base);
  if (!client) {
    if (stopped) logs::Info(Sprintf("[%s] stop kafka consumer...", consumerName));
    return {};
  }

  const std::function<void(const Error&)> report = [&](const Error& err) {
    if (!err.ok()) {
      logs::Error(Sprintf("[%s] kafka consumer error: %s", consumerName, err.message()));
    }
  };
  Redelivery redelivery;
  Backpressure crowded;
  GroupPartitions partitions(*client);
  Outcomes applied(partitions, redelivery, report, options.observer);
  {
    Workers pool(options, wg, [&client] { client->Wake(); });
    workers = &pool;
    outcomes = &applied;
    auto wake = ctx.OnCancel([&client] { client->Wake(); });
    bool handed = false;  // a message was handed over since the workers were told of an idle client
    while (!ctx.Done() && client->Fatal().ok()) {
      applied.Apply(pool.Take());
      auto [wait, resume_err] = redelivery.ResumeDue(partitions, Clock::now(), kMaxWait);
      report(resume_err);
      report(crowded.Release(*client, pool, redelivery));
      if (options.observer) options.observer->Turned(*client);
      if (pool.Full()) {
        pool.WaitForProgress(wait);
        continue;
      }
      kafka::Event event = client->Poll(handed ? milliseconds(0) : wait);
      if (auto* msg = std::get_if<kafka::ConsumedMessage>(&event)) {
        const std::uint64_t generation = applied.Generation(msg->topic, msg->partition);
        const std::int32_t partition = msg->partition;
        const std::int64_t next = msg->offset + 1;
        std::string topic = msg->topic;
        // A partition whose worker is at its bound is paused only when that lets another
        // worker's messages through: a pause drops the client's prefetch of the partition.
        if (pool.Add(std::move(*msg), generation) &&
            pool.OtherStarves(topic, partition, [&client](const PartitionKey& key) {
              return client->Behind(key.first, key.second);
            })) {
          report(crowded.Hold(*client, topic, partition, next));
        }
        handed = true;
      } else if (auto* err = std::get_if<Error>(&event)) {
        if (client->Fatal().ok()) report(*err);
      } else if (auto* resumed = std::get_if<kafka::CommitsResumed>(&event)) {
        LogCommitsResumed(consumerName, *resumed);
      } else if (auto* note = std::get_if<kafka::RebalanceNotification>(&event)) {
        logs::Info(Sprintf("[%s] kafka consumer rebalance: %v", consumerName, note));
        if (note->kind != kafka::RebalanceNotification::kStart) {
          redelivery.Keep(partitions);
          crowded.Keep(*client);
          pool.Assign(note->current);
        }
        if (options.observer) options.observer->Rebalanced(*note);
      } else if (handed && std::holds_alternative<std::monostate>(event)) {
        pool.Idle();
        // The client's queue is empty: a fetcher asleep after reaching its prefetch bound would
        // otherwise leave the workers idle for up to a second.
        client->WakeFetcher();
        handed = false;
      }
    }
    // Only the batches in flight are finished; what the workers hold besides is dropped, unmarked,
    // and read again by the next owner of its partitions.
    pool.Stop();
    applied.Apply(pool.Take());
    workers = nullptr;
  }

  if (const Error& fatal = client->Fatal(); !fatal.ok()) return EndOnFatal(consumerName, fatal);
  logs::Info(Sprintf("[%s] stop kafka consumer...", consumerName));
  if (Error err = client->Close(); !err.ok()) {
    logs::Errorf("[%s] stop kafka consumer error: %s", consumerName, err.message());
    return {LoopEnd::kCloseFailed, err};
  }
  return {LoopEnd::kClosed, Error()};
}

std::vector<PartitionOutcome> HandleEach(const MessageHandler& handle, const std::string& topic,
                                         std::span<const kafka::ConsumedMessage> batch) {
  std::vector<PartitionOutcome> out;
  for (const kafka::ConsumedMessage& msg : batch) {
    auto it = std::find_if(out.begin(), out.end(), [&](const PartitionOutcome& o) {
      return o.partition == msg.partition && o.topic == msg.topic;
    });
    if (it == out.end()) it = out.insert(out.end(), {msg.topic, msg.partition});
    if (it->again >= 0) continue;
    auto [mark, err, wrote, counts] = handle(msg);
    if (!err.ok()) logs::Error(Sprintf("[%s] handle error: %s", topic, err.message()));
    it->counts += counts;
    if (!mark && !err.ok()) {
      it->again = msg.offset;
      it->outage = err.transient();
      it->counts.redelivered += 1;
      it->err = std::move(err);
    } else {
      it->handled = msg.offset;
      it->wrote = it->wrote || wrote;
    }
  }
  return out;
}

}  // namespace cr::pipeline
