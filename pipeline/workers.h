#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/interfaces.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/waitgroup.h"
#include "platform/kafka/consumer.h"

namespace cr::pipeline {

using std::chrono::milliseconds;

using PartitionKey = std::pair<std::string, std::int32_t>;

// The recording threads of StartKafkaRecorder. The consumer thread hands messages over with
// Add, each to the worker its partition was given to, tagged with the partition's generation;
// a worker drops messages of a partition older than the generation it waits for after giving
// the partition back, so that nothing handed over before the rewind is written.
// With a preparer (RecordingOptions::prepare), each worker has a second thread that takes the
// next batch from the queue and prepares it while the batch before is being written; the writer
// drops from a prepared batch what a give-back of the batch before made stale (and prepares the
// rest again), so the rule above holds for it too. At most one batch waits prepared per worker.
// Thread safety: Add, OtherStarves, Full, Idle, Assign, Drain, Stop and Take are called by the
// consumer thread only; the workers share the queues and the outcomes under their locks.
class Workers {
 public:
  Workers(const RecordingOptions& options, WaitGroup& wg, std::function<void()> notify)
      : options_(options),
        prepares_(options.prepare && options.write_prepared),
        wg_(wg),
        notify_(std::move(notify)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(options.workers, 1); ++i) {
      workers_.push_back(std::make_unique<Worker>());
    }
    for (auto& w : workers_) {
      if (prepares_) w->preparer = std::jthread([this, &w = *w] { RunPreparer(w); });
      w->thread = std::jthread([this, &w = *w] { Run(w); });
    }
  }
  ~Workers() { Stop(); }

  // Gives each held partition to a worker, round robin in partition order. Call while drained.
  void Assign(const kafka::PartitionMap& held) {
    const Clock::time_point now = Clock::now();
    for (auto& w : workers_) {
      MutexLock lk(w->mu);
      w->emptied_at = now;  // it has waited for its new partitions' messages since now
    }
    owner_.clear();
    std::size_t next = 0;
    for (const auto& [topic, partitions] : held) {
      for (std::int32_t p : partitions) owner_[{topic, p}] = next++ % workers_.size();
    }
  }

  // Hands `msg` to its partition's worker. True when that worker now holds its bound (eight
  // batches' worth of messages or two of bytes): the caller should stop reading the partition
  // until HasRoom.
  bool Add(kafka::ConsumedMessage msg, std::uint64_t generation) {
    Worker& w = Of(msg.topic, msg.partition);
    MutexLock lk(w.mu);
    const bool first = w.queue.empty();
    const Clock::time_point now = Clock::now();
    if (first) w.first_at = now;
    w.bytes += msg.value.size();
    w.queue.push_back({std::move(msg), generation, now});
    // The first message starts the batch's wait bound, which the worker must be awake to keep.
    if (first || w.queue.size() >= options_.batch_rows || w.bytes >= options_.batch_bytes) {
      w.cv.notify_one();
    }
    return w.queue.size() >= 8 * options_.batch_rows || w.bytes >= 2 * options_.batch_bytes;
  }

  // Whether a worker other than the partition's has had nothing queued for longer than a batch
  // may wait while `waiting` says one of its partitions has messages to hand over: pausing the
  // partition (its worker at its bound) would let those through. False with one worker: pausing
  // lets nothing else in.
  bool OtherStarves(const std::string& topic, std::int32_t partition,
                    const std::function<bool(const PartitionKey&)>& waiting) const {
    const Worker* mine = &Of(topic, partition);
    const Clock::time_point now = Clock::now();
    for (const auto& [key, index] : owner_) {
      const Worker& w = *workers_[index];
      if (&w == mine) continue;
      {
        MutexLock lk(w.mu);
        if (!w.queue.empty() || w.ready || now - w.emptied_at < options_.batch_wait) continue;
      }
      if (waiting(key)) return true;
    }
    return false;
  }

  // Whether the worker of the partition is down to half its bound.
  bool HasRoom(const std::string& topic, std::int32_t partition) const {
    const Worker& w = Of(topic, partition);
    MutexLock lk(w.mu);
    return w.queue.size() < 4 * options_.batch_rows && w.bytes < options_.batch_bytes;
  }

  // True when the workers hold two batches' worth of bytes each, or eight batches' worth of
  // messages each, in all: the consumer waits before reading on. The bound is on the total, so
  // that a long run of one partition (the client hands fetches over partition by partition)
  // does not stop the others' workers.
  bool Full() const {
    std::size_t rows = 0, bytes = 0;
    for (const auto& w : workers_) {
      MutexLock lk(w->mu);
      rows += w->queue.size();
      bytes += w->bytes;
    }
    const std::size_t n = workers_.size();
    return rows >= 8 * options_.batch_rows * n || bytes >= 2 * options_.batch_bytes * n;
  }

  // The client has nothing more to hand over right now: each worker writes what it holds.
  void Idle() {
    for (auto& w : workers_) {
      MutexLock lk(w->mu);
      if (w->queue.empty()) continue;
      w->flush = true;
      w->cv.notify_one();
    }
  }

  // Returns once every worker has written everything handed to it.
  void Drain() {
    for (auto& w : workers_) {
      MutexLock lk(w->mu);
      w->flush = true;
      w->cv.notify_one();
      while (!w->queue.empty() || w->busy || w->preparing || w->ready) lk.Wait(w->idle);
      w->flush = false;  // done: what comes next waits for its batch's bounds again
    }
  }

  // Ends the threads once each has finished the batch it is writing; what they hold besides is
  // dropped. Idempotent.
  void Stop() {
    for (auto& w : workers_) {
      {
        MutexLock lk(w->mu);
        w->stop = true;
        w->cv.notify_one();
        w->ready_cv.notify_one();
      }
      if (w->thread.joinable()) w->thread.join();
      if (w->preparer.joinable()) w->preparer.join();
    }
  }

  // Outcomes of the batches written since the last call, in the order they were written.
  std::vector<PartitionOutcome> Take() {
    MutexLock lk(outcomes_mu_);
    return std::exchange(outcomes_, {});
  }

  // Waits up to `timeout` for a worker to finish a batch (consumer thread, while Full).
  void WaitForProgress(milliseconds timeout) {
    MutexLock lk(outcomes_mu_);
    const Clock::time_point deadline = DeadlineAfter(timeout);
    while (!progressed_ && lk.WaitUntil(progress_, deadline)) {
    }
    progressed_ = false;
  }

 private:
  struct Handed {
    kafka::ConsumedMessage msg;
    std::uint64_t generation = 0;
    Clock::time_point at;  // when it was handed over
  };
  // A batch taken from a worker's queue: its messages and the generation each was handed with.
  struct Taken {
    std::vector<kafka::ConsumedMessage> batch;
    std::vector<std::uint64_t> generations;
    std::unique_ptr<PreparedBatch> prepared;  // with a preparer: made of `batch`
  };
  struct Worker {
    mutable Mutex mu;
    // Work arrived, a flush or the stop; with a preparer: also the prepared batch was taken.
    std::condition_variable cv;
    std::condition_variable ready_cv;  // a batch was prepared, or the stop (writer, with preparer)
    std::condition_variable idle;      // the queue ran empty with no batch in flight
    std::deque<Handed> queue CR_GUARDED_BY(mu);
    std::size_t bytes CR_GUARDED_BY(mu) = 0;       // value bytes in queue
    Clock::time_point first_at CR_GUARDED_BY(mu);  // when the oldest queued message came
    // When the queue last ran empty, or the partitions were last assigned.
    Clock::time_point emptied_at CR_GUARDED_BY(mu) = Clock::now();
    bool flush CR_GUARDED_BY(mu) = false;  // write what is held without waiting
    bool stop CR_GUARDED_BY(mu) = false;
    bool busy CR_GUARDED_BY(mu) = false;           // a batch is being written
    bool preparing CR_GUARDED_BY(mu) = false;      // a batch is being prepared
    std::optional<Taken> ready CR_GUARDED_BY(mu);  // the batch prepared next
    // The generation each given-back partition waits for.
    std::map<PartitionKey, std::uint64_t> wanted CR_GUARDED_BY(mu);
    std::jthread thread;    // writes the batches
    std::jthread preparer;  // with a preparer: prepares them
  };

  Worker& Of(const std::string& topic, std::int32_t partition) const {
    auto it = owner_.find({topic, partition});
    return *workers_[it != owner_.end() ? it->second
                                        : static_cast<std::size_t>(partition) % workers_.size()];
  }

  bool Ready(const Worker& w, Clock::time_point now) const CR_REQUIRES(w.mu) {
    return !w.queue.empty() &&
           (w.flush || w.queue.size() >= options_.batch_rows || w.bytes >= options_.batch_bytes ||
            now - w.first_at >= options_.batch_wait);
  }

  // Whether a message handed over with `generation` was made stale by a give-back of its
  // partition (and so is not written); a newer one ends the partition's wait.
  static bool Stale(Worker& w, const kafka::ConsumedMessage& msg, std::uint64_t generation)
      CR_REQUIRES(w.mu) {
    if (w.wanted.empty()) return false;  // nothing given back: no key to build per message
    auto it = w.wanted.find({msg.topic, msg.partition});
    if (it == w.wanted.end()) return false;
    if (generation < it->second) return true;
    w.wanted.erase(it);
    return false;
  }

  // Takes the next batch from the queue (called once Ready), leaving out stale messages.
  Taken TakeBatch(Worker& w) CR_REQUIRES(w.mu) {
    Taken t;
    std::size_t bytes = 0;
    while (!w.queue.empty() && t.batch.size() < options_.batch_rows &&
           (t.batch.empty() || bytes + w.queue.front().msg.value.size() <= options_.batch_bytes)) {
      Handed h = std::move(w.queue.front());
      w.queue.pop_front();
      w.bytes -= h.msg.value.size();
      if (Stale(w, h.msg, h.generation)) continue;
      bytes += h.msg.value.size();
      t.generations.push_back(h.generation);
      t.batch.push_back(std::move(h.msg));
    }
    if (w.queue.empty()) {
      w.flush = false;
      w.emptied_at = Clock::now();
    } else {
      w.first_at = w.queue.front().at;  // the wait bound runs from the oldest message held
    }
    return t;
  }

  // Waits until the worker should stop (true) or a batch is Ready (false); with a preparer, also
  // until the batch prepared before has been taken.
  bool AwaitBatch(Worker& w, MutexLock& lk) CR_REQUIRES(w.mu) {
    for (;;) {
      if (w.stop) return true;
      if (!w.ready && Ready(w, Clock::now())) return false;
      if (w.queue.empty() || w.ready) {
        if (w.queue.empty()) w.flush = false;
        lk.Wait(w.cv);
      } else {
        lk.WaitUntil(w.cv, w.first_at + options_.batch_wait);
      }
    }
  }

  // Drops what the worker holds at the stop.
  static void DropHeld(Worker& w) CR_REQUIRES(w.mu) {
    w.queue.clear();
    w.bytes = 0;
    w.ready.reset();
    w.idle.notify_all();
  }

  // Writes `t`'s batch (with no lock held).
  std::vector<PartitionOutcome> WriteBatch(Taken& t) {
    if (t.batch.empty()) return {};
    const WaitGroupGuard counted(wg_);
    const Clock::time_point start = Clock::now();
    std::vector<PartitionOutcome> outcomes =
        prepares_ ? options_.write_prepared(t.batch, std::move(t.prepared))
                  : options_.write(t.batch);
    if (options_.observer) options_.observer->Wrote(t.batch.size(), Clock::now() - start);
    return outcomes;
  }

  // Hands the outcomes of `t`'s batch to the consumer thread; a partition given back waits for
  // the generation after the one its messages had.
  void Written(Worker& w, const Taken& t, std::vector<PartitionOutcome> outcomes)
      CR_REQUIRES(w.mu) {
    w.busy = false;
    for (const PartitionOutcome& o : outcomes) {
      if (o.again < 0) continue;
      for (std::size_t i = t.batch.size(); i-- > 0;) {
        if (t.batch[i].partition != o.partition || t.batch[i].topic != o.topic) continue;
        w.wanted[{o.topic, o.partition}] = t.generations[i] + 1;
        break;
      }
    }
    {
      MutexLock olk(outcomes_mu_);
      for (PartitionOutcome& o : outcomes) outcomes_.push_back(std::move(o));
      progressed_ = true;
    }
    progress_.notify_all();
    if (!outcomes.empty()) notify_();
    if (w.queue.empty() && !w.ready && !w.preparing) w.idle.notify_all();
  }

  // With a preparer: takes the next batch and prepares it while the writer writes the one before.
  void RunPreparer(Worker& w) {
    MutexLock lk(w.mu);
    while (!AwaitBatch(w, lk)) {
      Taken t = TakeBatch(w);
      w.preparing = true;
      lk.Unlock();
      if (!t.batch.empty()) t.prepared = options_.prepare(t.batch);
      lk.Lock();
      w.preparing = false;
      if (w.stop) break;
      w.ready = std::move(t);
      w.ready_cv.notify_one();
    }
    w.idle.notify_all();
  }

  // Leaves out of a prepared batch what a give-back since its preparation made stale; true when
  // something was left out, and the rest must be prepared again.
  static bool DropStale(Worker& w, Taken& t) CR_REQUIRES(w.mu) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < t.batch.size(); ++i) {
      if (Stale(w, t.batch[i], t.generations[i])) continue;
      if (kept != i) {
        t.batch[kept] = std::move(t.batch[i]);
        t.generations[kept] = t.generations[i];
      }
      ++kept;
    }
    if (kept == t.batch.size()) return false;
    t.batch.resize(kept);
    t.generations.resize(kept);
    t.prepared.reset();  // it points into the messages as they were
    return true;
  }

  // Writes the worker's batches: each as it is taken from the queue, or with a preparer each
  // once it is prepared.
  void Run(Worker& w) {
    MutexLock lk(w.mu);
    for (;;) {
      Taken t;
      if (!prepares_) {
        if (AwaitBatch(w, lk)) break;
        t = TakeBatch(w);
      } else {
        if (w.stop) break;
        if (!w.ready) {
          lk.Wait(w.ready_cv);
          continue;
        }
        t = std::move(*w.ready);
        w.ready.reset();
        w.cv.notify_one();  // the preparer may take the next batch
      }
      const bool again = prepares_ && DropStale(w, t);
      w.busy = true;
      lk.Unlock();
      if (again && !t.batch.empty()) t.prepared = options_.prepare(t.batch);
      std::vector<PartitionOutcome> outcomes = WriteBatch(t);
      lk.Lock();
      Written(w, t, std::move(outcomes));
    }
    DropHeld(w);
  }

  const RecordingOptions& options_;
  const bool prepares_;  // each worker prepares its next batch on a second thread
  WaitGroup& wg_;
  const std::function<void()> notify_;  // wakes the consumer thread
  std::vector<std::unique_ptr<Worker>> workers_;
  std::map<PartitionKey, std::size_t> owner_;  // consumer thread only

  Mutex outcomes_mu_;
  std::condition_variable progress_;
  std::vector<PartitionOutcome> outcomes_ CR_GUARDED_BY(outcomes_mu_);
  bool progressed_ CR_GUARDED_BY(outcomes_mu_) = false;
};

}  // namespace cr::pipeline
