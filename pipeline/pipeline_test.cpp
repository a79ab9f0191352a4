// The pipeline's state machines on a consumer group in memory: the redelivery's backoffs and
// outage probe, the applying of the workers' outcomes, and the workers' batches.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/interfaces.h"
#include "pipeline/outcomes.h"
#include "pipeline/partitions.h"
#include "pipeline/redelivery.h"
#include "pipeline/workers.h"

namespace cr::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kCap{60000};
const std::string kTopic = "rooms";

// A consumer group in memory: the partitions of kTopic it holds, and every call, in order, as
// "mark 0 9", "rewind 1 4", "pause 1", "resume 1". A call on a partition listed in `failing`
// fails.
class FakeGroup final : public Partitions {
 public:
  explicit FakeGroup(std::set<std::int32_t> held) : held(std::move(held)) {}

  Error Mark(const std::string& topic, std::int32_t partition, std::int64_t offset) override {
    return Call(fmt::format("mark {} {}", partition, offset), topic, partition);
  }
  Error Rewind(const std::string& topic, std::int32_t partition, std::int64_t offset) override {
    return Call(fmt::format("rewind {} {}", partition, offset), topic, partition);
  }
  Error Pause(const std::string& topic, std::int32_t partition) override {
    return Call(fmt::format("pause {}", partition), topic, partition);
  }
  Error Resume(const std::string& topic, std::int32_t partition) override {
    return Call(fmt::format("resume {}", partition), topic, partition);
  }
  bool Holds(const std::string& topic, std::int32_t partition) const override {
    return topic == kTopic && held.contains(partition);
  }
  std::size_t HeldCount() const override { return held.size(); }

  // The calls since the last Take.
  std::vector<std::string> Take() { return std::exchange(calls, {}); }

  std::set<std::int32_t> held;
  std::set<std::int32_t> failing;
  std::vector<std::string> calls;

 private:
  Error Call(std::string call, const std::string& topic, std::int32_t partition) {
    EXPECT_EQ(topic, kTopic);
    calls.push_back(std::move(call));
    if (failing.contains(partition)) return Error::Transient("broker down");
    return {};
  }
};

TEST(Redelivery, BackoffDoublesToItsCapAndStartsAfreshOnceHandled) {
  FakeGroup group({0, 1});  // partition 1 flows: the failure holds only partition 0
  Redelivery r;
  const Clock::time_point t0 = Clock::now();
  Clock::time_point now = t0;
  for (const std::chrono::milliseconds want :
       {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 30000ms, 30000ms}) {
    SCOPED_TRACE(want.count());
    ASSERT_TRUE(r.GiveBack(group, kTopic, 0, 5, now, false).ok());
    EXPECT_THAT(group.Take(), ElementsAre("rewind 0 5", "pause 0"));
    // Paused until its backoff has passed, and no longer.
    auto [wait, err] = r.ResumeDue(group, now + want - 1ms, kCap);
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(wait, 1ms);
    EXPECT_THAT(group.Take(), IsEmpty());
    std::tie(wait, err) = r.ResumeDue(group, now + want, kCap);
    EXPECT_THAT(group.Take(), ElementsAre("resume 0"));
    EXPECT_EQ(wait, kCap);
    now += want;
  }
  r.Handled(kTopic, 0, false, now);
  ASSERT_TRUE(r.GiveBack(group, kTopic, 0, 6, now, false).ok());
  EXPECT_EQ(r.ResumeDue(group, now, kCap).first, 100ms);
}

TEST(Redelivery, AWriteResumesAtOnceEveryPartitionWaitingForAnOutage) {
  FakeGroup group({0, 1, 2, 3});
  Redelivery r;
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(r.GiveBack(group, kTopic, 0, 10, t0, true).ok());
  ASSERT_TRUE(r.GiveBack(group, kTopic, 1, 20, t0, false).ok());  // its own fault: waits
  ASSERT_TRUE(r.GiveBack(group, kTopic, 2, 30, t0, true).ok());
  group.Take();
  r.Handled(kTopic, 3, false, t0 + 10ms);  // handled without a write: nothing changes
  EXPECT_EQ(r.ResumeDue(group, t0 + 10ms, kCap).first, 90ms);
  EXPECT_THAT(group.Take(), IsEmpty());
  r.Handled(kTopic, 3, true, t0 + 20ms);
  EXPECT_EQ(r.ResumeDue(group, t0 + 20ms, kCap).first, 80ms);
  EXPECT_THAT(group.Take(), ElementsAre("resume 0", "resume 2"));
}

TEST(Redelivery, AProbeTriesTheOutagePartitionDueFirstEverySecond) {
  FakeGroup group({0, 1});
  Redelivery r;
  const Clock::time_point t0 = Clock::now();
  // Backoffs grown to 1.6 s (partition 0) and 3.2 s (partition 1).
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.GiveBack(group, kTopic, 0, 1, t0, true).ok());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(r.GiveBack(group, kTopic, 1, 1, t0, true).ok());
  group.Take();
  EXPECT_EQ(r.ResumeDue(group, t0 + 999ms, kCap).first, 1ms);
  EXPECT_THAT(group.Take(), IsEmpty());
  EXPECT_EQ(r.ResumeDue(group, t0 + 1s, kCap).first, 1s);  // the next probe
  EXPECT_THAT(group.Take(), ElementsAre("resume 0"));
  // Partition 0 is being tried (resumed, its message not back yet): no second probe.
  EXPECT_EQ(r.ResumeDue(group, t0 + 2s, kCap).first, 1s);
  EXPECT_THAT(group.Take(), IsEmpty());
  // It failed again (backoff 3.2 s, due at 5.2 s); partition 1 is due first now.
  ASSERT_TRUE(r.GiveBack(group, kTopic, 0, 1, t0 + 2s, true).ok());
  group.Take();
  r.ResumeDue(group, t0 + 3s, kCap);
  EXPECT_THAT(group.Take(), ElementsAre("resume 1"));
  // Once nothing waits for an outage, no probe is due.
  r.Handled(kTopic, 0, false, t0 + 3s);
  r.Handled(kTopic, 1, false, t0 + 3s);
  EXPECT_EQ(r.ResumeDue(group, t0 + 10s, kCap).first, kCap);
  EXPECT_THAT(group.Take(), IsEmpty());
}

// A failure of any class that leaves every held partition waiting (a missing table) is waited
// out like an outage: the probe tries one partition a second, whatever the backoffs.
TEST(Redelivery, AFailureHoldingEveryPartitionIsWaitedOutLikeAnOutage) {
  FakeGroup group({0, 1});
  Redelivery r;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(r.GiveBack(group, kTopic, 0, 1, t0, false).ok());
  EXPECT_EQ(r.ResumeDue(group, t0 + 1s, kCap).first, 2200ms);  // partition 1 still flows
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(r.GiveBack(group, kTopic, 1, 1, t0 + 1s, false).ok());
  group.Take();
  r.ResumeDue(group, t0 + 2s, kCap);
  EXPECT_THAT(group.Take(), ElementsAre("resume 0"));
}

TEST(Redelivery, APartitionNoLongerHeldDropsItsRetry) {
  FakeGroup group({0, 1});
  Redelivery r;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.GiveBack(group, kTopic, 1, 8, t0, false).ok());
  ASSERT_TRUE(r.GiveBack(group, kTopic, 0, 4, t0, false).ok());
  group.Take();
  group.held = {0};
  r.ResumeDue(group, t0 + 1s, kCap);
  EXPECT_THAT(group.Take(), ElementsAre("resume 0"));  // not the partition given up
  r.Keep(group);
  group.held = {0, 1};
  ASSERT_TRUE(r.GiveBack(group, kTopic, 1, 8, t0 + 1s, false).ok());
  EXPECT_EQ(r.ResumeDue(group, t0 + 1s, kCap).first, 100ms);  // a fresh backoff
  // A failed call is reported, and the rest go on.
  group.failing = {0};
  EXPECT_EQ(r.GiveBack(group, kTopic, 0, 4, t0 + 1s, false).message(), "broker down");
  EXPECT_THAT(group.Take(), ElementsAre("rewind 1 8", "pause 1", "rewind 0 4"));
}

class RecordingObserver final : public ConsumerObserver {
 public:
  void Turned(kafka::ConsumerGroup&) override {}
  void Rebalanced(const kafka::RebalanceNotification&) override {}
  void Handled(const kafka::ConsumedMessage&, const HandleResult&, Clock::duration) override {}
  void Applied(const PartitionOutcome& o) override { applied.push_back(o.partition); }
  void BatchWritten(std::size_t) override {}
  void Wrote(std::size_t, Clock::duration) override {}
  std::vector<std::int32_t> applied;
};

PartitionOutcome Outcome(std::int32_t partition, std::int64_t handled, std::int64_t again,
                         bool backoff = true, bool outage = false, bool wrote = false) {
  PartitionOutcome o{kTopic, partition};
  o.handled = handled;
  o.again = again;
  o.backoff = backoff;
  o.outage = outage;
  o.wrote = wrote;
  return o;
}

TEST(Outcomes, MarkRewindAndPauseAsEachOutcomeSays) {
  FakeGroup group({0, 1, 2});
  Redelivery redelivery;
  std::vector<std::string> reported;
  const std::function<void(const Error&)> report = [&](const Error& err) {
    if (!err.ok()) reported.push_back(err.message());
  };
  RecordingObserver observer;
  Outcomes outcomes(group, redelivery, report, &observer);
  outcomes.Apply({
      Outcome(0, 9, -1),              // written
      Outcome(1, -1, 4, true, true),  // failed in an outage: back off from 4
      Outcome(2, 3, 4, false),        // moved by another member: read on from 4
      Outcome(3, -1, 7),              // not held: nothing to rewind
  });
  EXPECT_THAT(group.Take(),
              ElementsAre("mark 0 9", "rewind 1 4", "pause 1", "mark 2 3", "rewind 2 4"));
  EXPECT_THAT(observer.applied, ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(reported, IsEmpty());
  // Each rewind starts a new generation of the partition's messages.
  EXPECT_EQ(outcomes.Generation(kTopic, 0), 0u);
  EXPECT_EQ(outcomes.Generation(kTopic, 1), 1u);
  EXPECT_EQ(outcomes.Generation(kTopic, 2), 1u);
  EXPECT_EQ(outcomes.Generation(kTopic, 3), 0u);

  // A written batch of another partition ends the outage of partition 1 at once.
  outcomes.Apply({Outcome(0, 12, -1, true, false, true)});
  EXPECT_THAT(group.Take(), ElementsAre("mark 0 12"));
  redelivery.ResumeDue(group, Clock::now(), kCap);
  EXPECT_THAT(group.Take(), ElementsAre("resume 1"));

  group.failing = {2};
  outcomes.Apply({Outcome(2, 5, -1)});
  EXPECT_THAT(reported, ElementsAre("broker down"));
}

// A batch writer that records what it was given and when, and gives back the partitions whose
// messages at or after `fail_at` it was handed (once each).
class FakeWriter {
 public:
  struct Batch {
    std::vector<std::pair<std::int32_t, std::int64_t>> messages;  // partition, offset
    std::thread::id thread;
  };

  BatchWriter Writer() {
    return [this](std::span<const kafka::ConsumedMessage> batch) { return Write(batch); };
  }
  // A preparer that notes the messages it was given, and a writer that checks it is handed what
  // was prepared of exactly its batch.
  void PrepareAhead(RecordingOptions& o) {
    o.prepare = [this](std::span<const kafka::ConsumedMessage> batch) {
      auto p = std::make_unique<Made>();
      p->messages = Listed(batch);
      std::lock_guard lock(mu_);
      ++prepared_;
      cv_.notify_all();
      return std::unique_ptr<PreparedBatch>(std::move(p));
    };
    o.write_prepared = [this](std::span<const kafka::ConsumedMessage> batch,
                              std::unique_ptr<PreparedBatch> prepared) {
      const auto* made = dynamic_cast<const Made*>(prepared.get());
      EXPECT_TRUE(made != nullptr && made->messages == Listed(batch))
          << "handed another batch's rows";
      return Write(batch);
    };
  }

  std::vector<Batch> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // Blocks every write until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits (bounded) until `n` writes have started.
  bool WaitForWrites(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return started_ >= n; });
  }
  // Waits (bounded) until `n` batches have been prepared.
  bool WaitForPrepared(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return prepared_ >= n; });
  }

  std::map<std::int32_t, std::int64_t> fail_at;  // set before the first write

 private:
  std::vector<PartitionOutcome> Write(std::span<const kafka::ConsumedMessage> batch) {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    Batch b{{}, std::this_thread::get_id()};
    std::vector<PartitionOutcome> out;
    for (const kafka::ConsumedMessage& m : batch) {
      b.messages.emplace_back(m.partition, m.offset);
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const PartitionOutcome& o) { return o.partition == m.partition; });
      if (it == out.end()) it = out.insert(out.end(), PartitionOutcome{m.topic, m.partition});
      if (it->again >= 0) continue;
      if (auto f = fail_at.find(m.partition); f != fail_at.end() && m.offset >= f->second) {
        it->again = m.offset;
        fail_at.erase(f);
      } else {
        it->handled = m.offset;
      }
    }
    batches_.push_back(std::move(b));
    return out;
  }

  // The partition and offset of each message of `batch`, in order.
  static std::vector<std::pair<std::int32_t, std::int64_t>> Listed(
      std::span<const kafka::ConsumedMessage> batch) {
    std::vector<std::pair<std::int32_t, std::int64_t>> listed;
    for (const kafka::ConsumedMessage& m : batch) listed.emplace_back(m.partition, m.offset);
    return listed;
  }

  struct Made : PreparedBatch {
    std::vector<std::pair<std::int32_t, std::int64_t>> messages;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> batches_;
  std::size_t started_ = 0;
  std::size_t prepared_ = 0;
  bool held_ = false;
};

kafka::ConsumedMessage Message(std::int32_t partition, std::int64_t offset) {
  kafka::ConsumedMessage m;
  m.topic = kTopic;
  m.partition = partition;
  m.offset = offset;
  m.value = std::string(1, 'v');  // not from the literal: GCC 12 warns falsely of an overlap
  return m;
}

RecordingOptions Options(FakeWriter& writer, std::size_t workers, std::size_t batch_rows) {
  RecordingOptions o;
  o.workers = workers;
  o.batch_rows = batch_rows;
  o.batch_wait = std::chrono::hours(1);  // batches close by size, idle client or drain only
  o.write = writer.Writer();
  return o;
}

TEST(Workers, EachPartitionIsWrittenInOrderByOneWorkerInBatchesOfItsBound) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "batches prepared ahead" : "batches prepared as written");
    FakeWriter writer;
    RecordingOptions options = Options(writer, 2, 3);
    if (ahead) writer.PrepareAhead(options);
    WaitGroup wg;
    Workers workers(options, wg, [] {});
    workers.Assign({{kTopic, {0, 1, 2, 3}}});
    for (std::int64_t offset = 0; offset < 7; ++offset) {
      for (std::int32_t p = 0; p < 4; ++p) workers.Add(Message(p, offset), 0);
    }
    workers.Drain();
    std::map<std::int32_t, std::vector<std::int64_t>> written;
    std::map<std::int32_t, std::set<std::thread::id>> threads;
    for (const FakeWriter::Batch& b : writer.Batches()) {
      EXPECT_LE(b.messages.size(), 3u);
      for (const auto& [p, offset] : b.messages) {
        written[p].push_back(offset);
        threads[p].insert(b.thread);
      }
    }
    for (std::int32_t p = 0; p < 4; ++p) {
      SCOPED_TRACE(p);
      EXPECT_THAT(written[p], ElementsAre(0, 1, 2, 3, 4, 5, 6));
      EXPECT_EQ(threads[p].size(), 1u);
    }
    // Dealt round robin: partitions 0 and 2 on one worker, 1 and 3 on the other.
    EXPECT_EQ(threads[0], threads[2]);
    EXPECT_EQ(threads[1], threads[3]);
    EXPECT_NE(threads[0], threads[1]);
    // One outcome per partition of each batch, handed over in the order written.
    std::map<std::int32_t, std::int64_t> last;
    for (const PartitionOutcome& o : workers.Take()) {
      EXPECT_GT(o.handled, last.contains(o.partition) ? last[o.partition] : -1);
      last[o.partition] = o.handled;
    }
    EXPECT_EQ(last, (std::map<std::int32_t, std::int64_t>{{0, 6}, {1, 6}, {2, 6}, {3, 6}}));
    EXPECT_THAT(workers.Take(), IsEmpty());
  }
}

TEST(Workers, MessagesHandedOverBeforeAGiveBackAreNotWritten) {
  FakeWriter writer;
  writer.fail_at = {{0, 1}};
  const RecordingOptions options = Options(writer, 1, 3);
  WaitGroup wg;
  Workers workers(options, wg, [] {});
  workers.Assign({{kTopic, {0}}});
  for (std::int64_t offset = 0; offset < 5; ++offset) workers.Add(Message(0, offset), 0);
  workers.Drain();
  // The consumer rewinds to 1 and reads the partition again, in the next generation.
  for (std::int64_t offset = 1; offset < 5; ++offset) workers.Add(Message(0, offset), 1);
  workers.Drain();
  const std::vector<FakeWriter::Batch> batches = writer.Batches();
  ASSERT_EQ(batches.size(), 3u);
  using Written = std::vector<std::pair<std::int32_t, std::int64_t>>;
  EXPECT_EQ(batches[0].messages, (Written{{0, 0}, {0, 1}, {0, 2}}));
  // 3 and 4 of the first generation were dropped; the second is written whole.
  EXPECT_EQ(batches[1].messages, (Written{{0, 1}, {0, 2}, {0, 3}}));
  EXPECT_EQ(batches[2].messages, (Written{{0, 4}}));
  const std::vector<PartitionOutcome> outcomes = workers.Take();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].handled, 0);
  EXPECT_EQ(outcomes[0].again, 1);
  EXPECT_EQ(outcomes[2].handled, 4);
}

// A batch taken from the queue while the batch before is written (prepared ahead, or only
// queued) loses the messages of a partition that batch gave back, and keeps the others'.
TEST(Workers, AGiveBackDropsItsPartitionFromTheNextBatchWhereverItWaits) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "batches prepared ahead" : "batches prepared as written");
    FakeWriter writer;
    writer.fail_at = {{0, 1}};
    RecordingOptions options = Options(writer, 1, 4);
    if (ahead) writer.PrepareAhead(options);
    WaitGroup wg;
    Workers workers(options, wg, [] {});
    workers.Assign({{kTopic, {0, 1}}});
    writer.Hold();
    for (std::int64_t offset = 0; offset < 4; ++offset) {
      workers.Add(Message(0, offset), 0);
      workers.Add(Message(1, offset), 0);
    }
    ASSERT_TRUE(writer.WaitForWrites(1));
    // The second batch is prepared while the first, which gives partition 0 back, is written.
    if (ahead) {
      ASSERT_TRUE(writer.WaitForPrepared(2));
    }
    writer.Release();
    workers.Drain();
    for (std::int64_t offset = 1; offset < 4; ++offset) workers.Add(Message(0, offset), 1);
    workers.Drain();
    using Written = std::vector<std::pair<std::int32_t, std::int64_t>>;
    const std::vector<FakeWriter::Batch> batches = writer.Batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].messages, (Written{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
    EXPECT_EQ(batches[1].messages, (Written{{1, 2}, {1, 3}}));
    EXPECT_EQ(batches[2].messages, (Written{{0, 1}, {0, 2}, {0, 3}}));
    std::map<std::int32_t, std::int64_t> handled;
    for (const PartitionOutcome& o : workers.Take()) {
      if (o.handled >= 0) handled[o.partition] = o.handled;
    }
    EXPECT_EQ(handled, (std::map<std::int32_t, std::int64_t>{{0, 3}, {1, 3}}));
  }
}

// At the stop the batch in flight is finished; the one prepared next and the queue are dropped.
TEST(Workers, AStopFinishesTheBatchInFlightAndDropsThePreparedOne) {
  FakeWriter writer;
  RecordingOptions options = Options(writer, 1, 2);
  writer.PrepareAhead(options);
  WaitGroup wg;
  Workers workers(options, wg, [] {});
  workers.Assign({{kTopic, {0}}});
  writer.Hold();
  for (std::int64_t offset = 0; offset < 6; ++offset) workers.Add(Message(0, offset), 0);
  ASSERT_TRUE(writer.WaitForWrites(1));
  ASSERT_TRUE(writer.WaitForPrepared(2));
  std::thread stop([&] { workers.Stop(); });
  std::this_thread::sleep_for(50ms);  // the stop waits for the batch in flight
  writer.Release();
  stop.join();
  const std::vector<FakeWriter::Batch> batches = writer.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].messages,
            (std::vector<std::pair<std::int32_t, std::int64_t>>{{0, 0}, {0, 1}}));
  const std::vector<PartitionOutcome> outcomes = workers.Take();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].handled, 1);
}

TEST(Workers, TheBacklogIsBoundedInAllAndAnIdleClientFlushesAPartBatch) {
  FakeWriter writer;
  const RecordingOptions options = Options(writer, 2, 2);
  WaitGroup wg;
  Workers workers(options, wg, [] {});
  workers.Assign({{kTopic, {0, 1}}});
  writer.Hold();
  // One partition's long run fills the bound for both workers: 8 batches' worth each.
  workers.Add(Message(0, 0), 0);
  workers.Add(Message(0, 1), 0);
  ASSERT_TRUE(writer.WaitForWrites(1));  // 0 and 1 are in flight
  for (std::int64_t offset = 2; offset < 33; ++offset) workers.Add(Message(0, offset), 0);
  EXPECT_FALSE(workers.Full());  // 31 queued
  workers.Add(Message(0, 33), 0);
  EXPECT_TRUE(workers.Full());  // 32 = 8 x 2 rows x 2 workers
  writer.Release();
  workers.Drain();
  EXPECT_FALSE(workers.Full());
  // A part batch waits for its bound until the client says it has nothing more.
  workers.Add(Message(1, 0), 0);
  const std::size_t before = writer.Batches().size();
  workers.Idle();
  ASSERT_TRUE(writer.WaitForWrites(before + 1));
  workers.Drain();
  EXPECT_EQ(writer.Batches().back().messages,
            (std::vector<std::pair<std::int32_t, std::int64_t>>{{1, 0}}));
}

// Pausing a partition whose worker is at its bound helps only a worker with nothing to do for
// longer than a batch may wait, and only when its partitions have messages waiting.
TEST(Workers, AnotherWorkerStarvesOnlyWhenEmptyForABatchWaitWithMessagesWaiting) {
  const struct {
    const char* name;
    std::size_t workers;
    std::chrono::milliseconds batch_wait;
    bool other_holds_one;  // partition 1's worker has a message queued
    bool waiting;          // partition 1 has messages to hand over
    bool starves;
  } cases[] = {
      {"one worker for both partitions", 1, 0ms, false, true, false},
      {"empty long enough, messages waiting", 2, 0ms, false, true, true},
      {"empty long enough, nothing waiting", 2, 0ms, false, false, false},
      {"empty, not for a batch's wait yet", 2, std::chrono::hours(1), false, true, false},
      {"something queued", 2, 0ms, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWriter writer;
    RecordingOptions options = Options(writer, c.workers, 100);
    options.batch_wait = c.batch_wait;
    options.batch_rows = c.other_holds_one ? 1 : 100;
    WaitGroup wg;
    Workers workers(options, wg, [] {});
    workers.Assign({{kTopic, {0, 1}}});
    writer.Hold();
    if (c.other_holds_one) {
      workers.Add(Message(1, 0), 0);  // taken into a batch, held in the writer
      ASSERT_TRUE(writer.WaitForWrites(1));
      workers.Add(Message(1, 1), 0);  // queued behind it
    }
    std::vector<PartitionKey> asked;
    const bool starves = workers.OtherStarves(kTopic, 0, [&](const PartitionKey& key) {
      asked.push_back(key);
      return c.waiting;
    });
    EXPECT_EQ(starves, c.starves);
    for (const PartitionKey& key : asked) EXPECT_EQ(key, PartitionKey(kTopic, 1));
    writer.Release();
    workers.Drain();
  }
}

}  // namespace
}  // namespace cr::pipeline
