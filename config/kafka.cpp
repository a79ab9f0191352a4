#include "config/kafka.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "config/apiconf.h"
#include "logs/logs.h"
#include "platform/base/printf.h"
#include "platform/base/textform.h"

namespace cr::config {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest the loop waits in the client before looking at its own timers again; the stop is
// seen at once through Wake.
constexpr milliseconds kMaxWait{100};
constexpr milliseconds kFirstRetry{100};
constexpr milliseconds kMaxRetry{30000};
constexpr milliseconds kProbePause{1000};
constexpr std::chrono::seconds kFirstCreateRetry{1};
constexpr std::chrono::seconds kMaxCreateRetry{30};
constexpr std::chrono::seconds kProbeTimeout{30};

// Partitions whose message the handler gave back, each paused until its backoff has passed.
//
// A partition given back for a failure that trying again later may mend (a lost connection, a
// server down: the error is transient) waits for the outage to end, not only for its backoff:
// the first message handled with a write resumes every such partition at once, and while none
// of them is being tried, the one due first is tried after kProbePause, so that the end of an
// outage is seen within about that however long the backoffs have grown.
class Redelivery {
 public:
  // Rewinds the message's partition to it and pauses the partition for the next backoff.
  Error GiveBack(kafka::ConsumerGroup& client, const kafka::ConsumedMessage& msg,
                 Clock::time_point now, bool outage) {
    return GiveBack(client, msg.topic, msg.partition, msg.offset, now, outage);
  }
  Error GiveBack(kafka::ConsumerGroup& client, const std::string& topic, std::int32_t partition,
                 std::int64_t offset, Clock::time_point now, bool outage) {
    auto [it, fresh] = pending_.try_emplace({topic, partition});
    Retry& retry = it->second;
    retry.backoff = fresh ? kFirstRetry : std::min(retry.backoff * 2, kMaxRetry);
    retry.due = now + retry.backoff;
    retry.paused = true;
    retry.outage = outage;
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
    pending_.erase({topic, partition});
    if (!wrote) return;
    for (auto& [key, retry] : pending_) {
      if (retry.outage) retry.due = std::min(retry.due, now);
    }
    probe_due_ = {};
  }

  // After the outcome of a rebalance: drops the retries of partitions no longer held. (Between a
  // rebalance's start and its outcome nothing is held, and the retries wait for the outcome.)
  void Keep(const kafka::ConsumerGroup& client) {
    std::erase_if(pending_,
                  [&](const auto& e) { return !client.Holds(e.first.first, e.first.second); });
  }

  // Resumes the held partitions whose backoff has passed, and the probe's; gives the time until
  // the next one is due (at most `cap`) and the first failure to resume.
  std::pair<milliseconds, Error> ResumeDue(kafka::ConsumerGroup& client, Clock::time_point now,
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

  // When the probe is due and every partition waiting for an outage is paused, makes the one due
  // first due now; the next probe is due kProbePause later either way, so that a partition being
  // tried (resumed, its message not yet back) never makes the loop spin. No probe is due while no
  // partition waits for an outage.
  void Probe(const kafka::ConsumerGroup& client, Clock::time_point now) {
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

using PartitionKey = std::pair<std::string, std::int32_t>;

// The recording threads of StartKafkaRecorder. The consumer thread hands messages over with
// Add, each to the worker its partition was given to, tagged with the partition's generation;
// a worker drops messages of a partition older than the generation it waits for after giving
// the partition back, so that nothing handed over before the rewind is written.
// Thread safety: Add, Full, Idle, Assign, Drain, Stop and Take are called by the consumer
// thread only; the workers share the queues and the outcomes under their locks.
class Workers {
 public:
  Workers(const RecordingOptions& options, WaitGroup& wg, std::function<void()> notify)
      : options_(options), wg_(wg), notify_(std::move(notify)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(options.workers, 1); ++i) {
      workers_.push_back(std::make_unique<Worker>());
    }
    for (auto& w : workers_) w->thread = std::jthread([this, &w = *w] { Run(w); });
  }
  ~Workers() { Stop(); }

  // Gives each held partition to a worker, round robin in partition order. Call while drained.
  void Assign(const kafka::PartitionMap& held) {
    owner_.clear();
    std::size_t next = 0;
    for (const auto& [topic, partitions] : held) {
      for (std::int32_t p : partitions) owner_[{topic, p}] = next++ % workers_.size();
    }
  }

  void Add(kafka::ConsumedMessage msg, std::uint64_t generation) {
    auto it = owner_.find({msg.topic, msg.partition});
    Worker& w =
        *workers_[it != owner_.end() ? it->second
                                     : static_cast<std::size_t>(msg.partition) % workers_.size()];
    std::lock_guard lk(w.mu);
    if (w.queue.empty()) w.first_at = Clock::now();
    w.bytes += msg.value.size();
    w.queue.push_back({std::move(msg), generation});
    if (w.queue.size() >= options_.batch_rows || w.bytes >= options_.batch_bytes) {
      w.cv.notify_one();
    }
  }

  // True when the workers hold two batches' worth of bytes each, or eight batches' worth of
  // messages each, in all: the consumer waits before reading on. The bound is on the total, so
  // that a long run of one partition (the client hands fetches over partition by partition)
  // does not stop the others' workers.
  bool Full() const {
    std::size_t rows = 0, bytes = 0;
    for (const auto& w : workers_) {
      std::lock_guard lk(w->mu);
      rows += w->queue.size();
      bytes += w->bytes;
    }
    const std::size_t n = workers_.size();
    return rows >= 8 * options_.batch_rows * n || bytes >= 2 * options_.batch_bytes * n;
  }

  // The client has nothing more to hand over right now: each worker writes what it holds.
  void Idle() {
    for (auto& w : workers_) {
      std::lock_guard lk(w->mu);
      if (w->queue.empty()) continue;
      w->flush = true;
      w->cv.notify_one();
    }
  }

  // Returns once every worker has written everything handed to it.
  void Drain() {
    for (auto& w : workers_) {
      std::unique_lock lk(w->mu);
      w->flush = true;
      w->cv.notify_one();
      w->idle.wait(lk, [&] { return w->queue.empty() && !w->busy; });
    }
  }

  // Drains and ends the threads. Idempotent.
  void Stop() {
    for (auto& w : workers_) {
      {
        std::lock_guard lk(w->mu);
        w->stop = true;
        w->cv.notify_one();
      }
      if (w->thread.joinable()) w->thread.join();
    }
  }

  // Outcomes of the batches written since the last call, in the order they were written.
  std::vector<PartitionOutcome> Take() {
    std::lock_guard lk(outcomes_mu_);
    return std::exchange(outcomes_, {});
  }

  // Waits up to `timeout` for a worker to finish a batch (consumer thread, while Full).
  void WaitForProgress(milliseconds timeout) {
    std::unique_lock lk(outcomes_mu_);
    progress_.wait_for(lk, timeout, [&] { return progressed_; });
    progressed_ = false;
  }

 private:
  struct Handed {
    kafka::ConsumedMessage msg;
    std::uint64_t generation = 0;
  };
  struct Worker {
    mutable std::mutex mu;
    std::condition_variable cv;    // work arrived, a flush or the stop
    std::condition_variable idle;  // the queue ran empty with no batch in flight
    std::deque<Handed> queue;      // guarded by mu
    std::size_t bytes = 0;         // guarded by mu: value bytes in queue
    Clock::time_point first_at;    // guarded by mu: when the oldest queued message came
    bool flush = false;            // guarded by mu: write what is held without waiting
    bool stop = false;             // guarded by mu
    bool busy = false;             // guarded by mu: a batch is being written
    // The generation each given-back partition waits for; worker thread only.
    std::map<PartitionKey, std::uint64_t> wanted;
    std::jthread thread;
  };

  bool Ready(const Worker& w, Clock::time_point now) const {
    return !w.queue.empty() &&
           (w.flush || w.stop || w.queue.size() >= options_.batch_rows ||
            w.bytes >= options_.batch_bytes || now - w.first_at >= options_.batch_wait);
  }

  void Run(Worker& w) {
    std::vector<kafka::ConsumedMessage> batch;
    std::map<PartitionKey, std::uint64_t> generations;
    std::unique_lock lk(w.mu);
    for (;;) {
      if (!Ready(w, Clock::now())) {
        if (w.stop && w.queue.empty()) return;
        if (w.queue.empty()) {
          w.flush = false;
          w.cv.wait(lk);
        } else {
          w.cv.wait_until(lk, w.first_at + options_.batch_wait);
        }
        continue;
      }
      batch.clear();
      generations.clear();
      std::size_t bytes = 0;
      while (!w.queue.empty() && batch.size() < options_.batch_rows &&
             (batch.empty() || bytes + w.queue.front().msg.value.size() <= options_.batch_bytes)) {
        Handed h = std::move(w.queue.front());
        w.queue.pop_front();
        w.bytes -= h.msg.value.size();
        PartitionKey key{h.msg.topic, h.msg.partition};
        if (auto it = w.wanted.find(key); it != w.wanted.end()) {
          if (h.generation < it->second) continue;
          w.wanted.erase(it);
        }
        bytes += h.msg.value.size();
        generations[key] = h.generation;
        batch.push_back(std::move(h.msg));
      }
      if (w.queue.empty()) {
        w.flush = false;
      } else {
        w.first_at = Clock::now();
      }
      w.busy = true;
      lk.unlock();
      std::vector<PartitionOutcome> outcomes;
      if (!batch.empty()) {
        const WaitGroupGuard counted(wg_);
        outcomes = options_.write(batch);
      }
      lk.lock();
      w.busy = false;
      for (const PartitionOutcome& o : outcomes) {
        if (o.again < 0) continue;
        auto it = generations.find({o.topic, o.partition});
        if (it != generations.end()) w.wanted[it->first] = it->second + 1;
      }
      {
        std::lock_guard olk(outcomes_mu_);
        for (PartitionOutcome& o : outcomes) outcomes_.push_back(std::move(o));
        progressed_ = true;
      }
      progress_.notify_all();
      if (!outcomes.empty()) notify_();
      if (w.queue.empty()) w.idle.notify_all();
    }
  }

  const RecordingOptions& options_;
  WaitGroup& wg_;
  const std::function<void()> notify_;  // wakes the consumer thread
  std::vector<std::unique_ptr<Worker>> workers_;
  std::map<PartitionKey, std::size_t> owner_;  // consumer thread only

  std::mutex outcomes_mu_;
  std::condition_variable progress_;
  std::vector<PartitionOutcome> outcomes_;  // guarded by outcomes_mu_
  bool progressed_ = false;                 // guarded by outcomes_mu_
};

// Applies the workers' outcomes on the consumer thread: marks, rewinds with or without backoff.
class Outcomes {
 public:
  Outcomes(kafka::ConsumerGroup& client, Redelivery& redelivery,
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
  kafka::ConsumerGroup& client_;
  Redelivery& redelivery_;
  const std::function<void(const Error&)>& report_;
  ConsumerObserver* const observer_;  // may be null
  std::map<PartitionKey, std::uint64_t> generations_;
};

// How the creation ended: a client, or none because `ctx` was cancelled while it was being tried
// (stopped), or none because the failure is not worth retrying.
struct Connection {
  std::unique_ptr<kafka::ConsumerGroup> client;
  bool stopped = false;
};

// Creates the client, trying again while the cluster is unreachable.
Connection Connect(const std::string& topic, const Context& ctx, const kafka::Options& base = {}) {
  auto pause = std::chrono::duration_cast<milliseconds>(kFirstCreateRetry);
  for (;;) {
    auto [client, err] = getKafkaConsumer(topic, ctx, base);
    if (err.ok()) return {std::move(client)};
    // A failure that trying again cannot mend ends the task, whether or not a stop came
    // meanwhile; only a stop during the retries ends it as stopped.
    if (!err.transient()) {
      logs::Error(err.message());
      return {};
    }
    if (ctx.Done()) return {nullptr, true};
    logs::Error(err.message());
    if (ctx.WaitFor(pause)) return {nullptr, true};
    pause = std::min(pause * 2, std::chrono::duration_cast<milliseconds>(kMaxCreateRetry));
  }
}

}  // namespace

Result<std::unique_ptr<kafka::ConsumerGroup>> getKafkaConsumer(const std::string& topic,
                                                               const Context& ctx) {
  return getKafkaConsumer(topic, ctx, {});
}

Result<std::unique_ptr<kafka::ConsumerGroup>> getKafkaConsumer(const std::string& topic,
                                                               const Context& ctx,
                                                               kafka::Options options) {
  const KafkaConfig& kc = GetKafka();
  options.brokers = kc.Brokers;
  options.group_id = kc.GroupID;
  options.topics = {topic};
  options.probe_timeout = kProbeTimeout;
  options.instance_id = GetRecorder().InstanceID;
  auto [client, err] = kafka::ConsumerGroup::Create(options, ctx);
  if (err.ok()) return {std::move(client), Error()};
  if (err.code() == kafka::kInvalidConfig) {
    return {nullptr, Error(Sprintf("kafka consumer config invalidate. config: %v. err: %v",
                                   kafka::SettingsText(options), err.message()),
                           err.code())};
  }
  return {nullptr, Error(Sprintf("create kafka consumer error: %s, config: %v", err.message(), kc),
                         err.code(), err.kind())};
}

void StartKafkaConsumer(const std::string& consumerName, const std::string& topic,
                        const Context& ctx, const MessageHandler& msgHandle,
                        ConsumerObserver* observer) {
  logs::Info(Sprintf("[%s] starts up kafka consumer...", consumerName));
  auto [client, stopped] = Connect(topic, ctx);
  if (!client) {
    if (stopped) logs::Info(Sprintf("[%s] stop kafka consumer...", consumerName));
    return;
  }
  for (const std::string& missing : client->MissingTopics()) {
    logs::Error(
        Sprintf("[%s] kafka topic %s not found at start: it is read once it exists and "
                "the client's next metadata refresh (up to 10 minutes) has seen it",
                consumerName, missing));
  }

  auto report = [&](const Error& err) {
    if (!err.ok()) {
      logs::Error(Sprintf("[%s] kafka consumer error: %s", consumerName, err.message()));
    }
  };
  Redelivery redelivery;
  {
    auto wake = ctx.OnCancel([&client] { client->Wake(); });
    while (!ctx.Done()) {
      auto [wait, resume_err] = redelivery.ResumeDue(*client, Clock::now(), kMaxWait);
      report(resume_err);
      if (observer) observer->Turned(*client);
      kafka::Event event = client->Poll(wait);
      if (auto* msg = std::get_if<kafka::ConsumedMessage>(&event)) {
        const auto start = observer ? Clock::now() : Clock::time_point();
        const HandleResult result = msgHandle(*msg);
        if (observer) observer->Handled(*msg, result, Clock::now() - start);
        const auto& [mark, err, wrote] = result;
        if (!err.ok()) {
          logs::Error(Sprintf("[%v] handle error: %s", client->Describe(), err.message()));
        }
        if (mark) report(client->Mark(msg->topic, msg->partition, msg->offset));
        if (!mark && !err.ok()) {
          report(redelivery.GiveBack(*client, *msg, Clock::now(), err.transient()));
        } else {
          redelivery.Handled(*msg, wrote, Clock::now());
        }
      } else if (auto* err = std::get_if<Error>(&event)) {
        report(*err);
      } else if (auto* note = std::get_if<kafka::RebalanceNotification>(&event)) {
        logs::Info(Sprintf("[%s] kafka consumer rebalance: %v", consumerName, note));
        if (note->kind != kafka::RebalanceNotification::kStart) redelivery.Keep(*client);
        if (observer) observer->Rebalanced(*note);
      }
    }
  }

  logs::Info(Sprintf("[%s] stop kafka consumer...", consumerName));
  if (Error err = client->Close(); !err.ok()) {
    logs::Errorf("[%s] stop kafka consumer error: %s", consumerName, err.message());
  }
}

void StartKafkaRecorder(const std::string& consumerName, const std::string& topic,
                        const Context& ctx, const RecordingOptions& options, WaitGroup& wg) {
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
  auto [client, stopped] = Connect(topic, ctx, base);
  if (!client) {
    if (stopped) logs::Info(Sprintf("[%s] stop kafka consumer...", consumerName));
    return;
  }

  const std::function<void(const Error&)> report = [&](const Error& err) {
    if (!err.ok()) {
      logs::Error(Sprintf("[%s] kafka consumer error: %s", consumerName, err.message()));
    }
  };
  Redelivery redelivery;
  Outcomes applied(*client, redelivery, report, options.observer);
  {
    Workers pool(options, wg, [&client] { client->Wake(); });
    workers = &pool;
    outcomes = &applied;
    auto wake = ctx.OnCancel([&client] { client->Wake(); });
    bool handed = false;  // a message was handed over since the workers were told of an idle client
    while (!ctx.Done()) {
      applied.Apply(pool.Take());
      auto [wait, resume_err] = redelivery.ResumeDue(*client, Clock::now(), kMaxWait);
      report(resume_err);
      if (options.observer) options.observer->Turned(*client);
      if (pool.Full()) {
        pool.WaitForProgress(wait);
        continue;
      }
      kafka::Event event = client->Poll(handed ? milliseconds(0) : wait);
      if (auto* msg = std::get_if<kafka::ConsumedMessage>(&event)) {
        const std::uint64_t generation = applied.Generation(msg->topic, msg->partition);
        pool.Add(std::move(*msg), generation);
        handed = true;
      } else if (auto* err = std::get_if<Error>(&event)) {
        report(*err);
      } else if (auto* note = std::get_if<kafka::RebalanceNotification>(&event)) {
        logs::Info(Sprintf("[%s] kafka consumer rebalance: %v", consumerName, note));
        if (note->kind != kafka::RebalanceNotification::kStart) {
          redelivery.Keep(*client);
          pool.Assign(note->current);
        }
        if (options.observer) options.observer->Rebalanced(*note);
      } else if (handed) {
        pool.Idle();
        handed = false;
      }
    }
    pool.Stop();
    applied.Apply(pool.Take());
    workers = nullptr;
  }

  logs::Info(Sprintf("[%s] stop kafka consumer...", consumerName));
  if (Error err = client->Close(); !err.ok()) {
    logs::Errorf("[%s] stop kafka consumer error: %s", consumerName, err.message());
  }
}

KafkaConsumerTask KafkaConsumerTask::Start(std::string consumerName, std::string topic, Context ctx,
                                           MessageHandler msgHandle, ConsumerObserver* observer) {
  auto [done, finish] = Context::WithCancel(Context::Background());
  // Detached on purpose: the process ends when its main returns, and a close that is still
  // running then must not hold it; WaitFor is how the stop waits for it, with a bound.
  std::thread([consumerName = std::move(consumerName), topic = std::move(topic),
               ctx = std::move(ctx), msgHandle = std::move(msgHandle), finish = std::move(finish),
               observer] {
    StartKafkaConsumer(consumerName, topic, ctx, msgHandle, observer);
    finish();
  }).detach();
  return KafkaConsumerTask(done);
}

KafkaConsumerTask KafkaConsumerTask::StartRecorder(std::string consumerName, std::string topic,
                                                   Context ctx, RecordingOptions options,
                                                   WaitGroup& wg) {
  auto [done, finish] = Context::WithCancel(Context::Background());
  std::thread([consumerName = std::move(consumerName), topic = std::move(topic),
               ctx = std::move(ctx), options = std::move(options), &wg,
               finish = std::move(finish)] {
    StartKafkaRecorder(consumerName, topic, ctx, options, wg);
    finish();
  }).detach();
  return KafkaConsumerTask(done);
}

bool KafkaConsumerTask::WaitFor(std::chrono::nanoseconds timeout) const {
  return !done_ || done_->WaitFor(timeout);
}

}  // namespace cr::config
