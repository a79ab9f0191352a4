// The consumer loop against the stack's real Kafka: what it logs, what it commits, how it
// redelivers a message its handler gave back, and how it starts and stops.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "config/apiconf.h"
#include "config/kafka.h"
#include "logs/logs.h"
#include "pipeline/task.h"
#include "platform/kafka/watermarks.h"
#include "tests/integration/stack.h"

namespace cr::config {
namespace {

using pipeline::HandleResult;
using pipeline::KafkaConsumerTask;
using pipeline::MessageHandler;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// A name unique to the running test, usable as topic, group and consumer name; the process id
// keeps a second run against the same broker off the first one's topics.
std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "kc" + std::to_string(getpid()) + "." + info->test_suite_name() + "." + info->name();
}

// Every line the process-wide logger writes goes to one daily file in a folder of this binary.
const std::string& LogDir() {
  static const std::string dir = [] {
    std::string d = ::testing::TempDir() + "kafka_consumer_test_logs." + std::to_string(getpid());
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    logs::Init(d, "kc", logs::kInf, true);
    return d;
  }();
  return dir;
}

// The log lines written so far that contain `needle`, each from the first '[' of its message on
// (the part after "<caller>(<line>): ").
std::vector<std::string> Lines(const std::string& needle) {
  logs::Flush(seconds(5));
  std::vector<std::string> out;
  for (const auto& file : std::filesystem::directory_iterator(LogDir())) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      auto message = line.find("): ");
      if (message == std::string::npos) continue;
      std::string text = line.substr(message + 3);
      if (text.find(needle) != std::string::npos) out.push_back(text);
    }
  }
  return out;
}

// Polls `done` until it holds or `timeout` passes.
template <typename F>
bool Eventually(F done, milliseconds timeout = seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

void UseKafka(const std::string& brokers, const std::string& group, const std::string& topic) {
  conf.Kafka = KafkaConfig{{brokers}, group, topic, 0, 0};
}

// What a handler saw, safe to read while the consumer runs.
struct Seen {
  struct Call {
    std::int32_t partition;
    std::int64_t offset;
    std::string value;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex mu;
  std::vector<Call> calls;

  void Add(const kafka::ConsumedMessage& msg) {
    std::lock_guard lock(mu);
    calls.push_back({msg.partition, msg.offset, msg.value, std::chrono::steady_clock::now()});
  }
  std::vector<Call> Get() const {
    std::lock_guard lock(mu);
    return calls;
  }
  std::size_t Count() const { return Get().size(); }
};

// A consumer task with its own stop context; stopped (and waited for) on destruction.
class RunningConsumer {
 public:
  RunningConsumer(const std::string& name, const std::string& topic, MessageHandler handler) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    task_ = KafkaConsumerTask::Start([name, topic, ctx, handler = std::move(handler)] {
      return StartKafkaConsumer(name, topic, ctx, handler);
    });
  }
  ~RunningConsumer() { Stop(); }
  // Cancels the stop context; true when the loop returned (client closed) within `timeout`.
  bool Stop(milliseconds timeout = seconds(15)) {
    cancel_();
    return task_.WaitUntil(std::chrono::steady_clock::now() + timeout).has_value();
  }

 private:
  std::function<void()> cancel_;
  KafkaConsumerTask task_;
};

MessageHandler MarkAll(Seen& seen) {
  return [&seen](const kafka::ConsumedMessage& msg) {
    seen.Add(msg);
    return HandleResult{true, Error()};
  };
}

// Polls `group` until `done` holds for the messages it has handed over (up to `bound`); those.
template <typename Done>
std::vector<kafka::ConsumedMessage> PollUntil(kafka::ConsumerGroup& group, Done done,
                                              milliseconds bound) {
  std::vector<kafka::ConsumedMessage> got;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done(got) && std::chrono::steady_clock::now() < deadline) {
    kafka::Event event = group.Poll(milliseconds(100));
    if (auto* msg = std::get_if<kafka::ConsumedMessage>(&event)) got.push_back(std::move(*msg));
  }
  return got;
}

// Polls `group` until it has handed over `n` messages or a minute has passed; the messages.
std::vector<kafka::ConsumedMessage> PollMessages(kafka::ConsumerGroup& group, std::size_t n) {
  return PollUntil(
      group, [n](const auto& got) { return got.size() >= n; }, seconds(60));
}

class KafkaConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogDir();
    env_ = testing::Stack();
    ASSERT_FALSE(env_.kafka_brokers.empty());
    name_ = TestName();
  }
  void CreateTopic(int partitions) {
    Error err = testing::CreateTopic(env_, name_, partitions);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  void Produce(const std::vector<testing::KafkaMessage>& messages) {
    Error err = testing::Produce(env_, name_, messages);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  std::string Line(const std::string& rest) const { return "[" + name_ + "] " + rest; }

  testing::StackEnv env_;
  std::string name_;
};

// The reader asks each partition's leader, with no consumer fetching: the count produced so far
// on each partition; a partition the topic lacks fails within the bound.
TEST_F(KafkaConsumerTest, WatermarkReaderTellsWhatTheBrokerHolds) {
  CreateTopic(2);
  Produce({{"a", "", 0}, {"b", "", 0}, {"c", "", 0}, {"d", "", 1}});
  std::vector<std::string> brokers;
  std::stringstream list(env_.kafka_brokers);
  for (std::string b; std::getline(list, b, ',');) brokers.push_back(b);
  auto [reader, err] = kafka::WatermarkReader::Create(brokers);
  ASSERT_TRUE(err.ok()) << err.message();
  const struct {
    std::int32_t partition;
    std::int64_t high;
  } before[] = {{0, 3}, {1, 1}}, after[] = {{0, 3}, {1, 3}};
  for (const auto& c : before) {
    auto [high, high_err] = reader->High(name_, c.partition, std::chrono::seconds(10));
    EXPECT_TRUE(high_err.ok()) << high_err.message();
    EXPECT_EQ(high, c.high) << c.partition;
  }
  Produce({{"e", "", 1}, {"f", "", 1}});
  for (const auto& c : after) {
    EXPECT_EQ(reader->High(name_, c.partition, std::chrono::seconds(10)).value, c.high);
  }
  const auto missing = reader->High(name_, 7, std::chrono::seconds(2));
  EXPECT_EQ(missing.value, -1);
  EXPECT_FALSE(missing.err.ok());
  EXPECT_FALSE(kafka::WatermarkReader::Create({}).err.ok());
}

TEST_F(KafkaConsumerTest, FirstJoinIsAnnouncedAndTheWholeHistoryIsRead) {
  CreateTopic(3);
  Produce({{"a", "", 0}, {"b", "", 1}, {"c", "", 2}, {"d", "", 2}});
  UseKafka(env_.kafka_brokers, name_, name_);
  Seen seen;
  RunningConsumer consumer(name_, name_, MarkAll(seen));
  ASSERT_TRUE(Eventually([&] { return seen.Count() == 4; }));

  const std::string t = name_;
  EXPECT_THAT(
      Lines("[" + name_ + "]"),
      ::testing::ElementsAre(Line("starts up kafka consumer..."),
                             Line("kafka consumer rebalance: &{rebalance start map[] map[] map[]}"),
                             Line("kafka consumer rebalance: &{rebalance OK map[" + t +
                                  ":[0 1 2]] map[] map[" + t + ":[0 1 2]]}")));
  ASSERT_TRUE(consumer.Stop());
  EXPECT_EQ(Lines("[" + name_ + "]").back(), Line("stop kafka consumer..."));
}

TEST_F(KafkaConsumerTest, CloseCommitsMarkedOffsetsForTheNextMember) {
  CreateTopic(1);
  std::vector<testing::KafkaMessage> first;
  for (int i = 0; i < 10; ++i) first.push_back({fmt::format("m{}", i), "", 0});
  Produce(first);
  UseKafka(env_.kafka_brokers, name_, name_);

  // The handler stops the consumer on the last message, so the loop marks it and closes at once,
  // well before the background commit of every second could have run.
  Seen seen;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto handler = [&, cancel = cancel](const kafka::ConsumedMessage& msg) {
    seen.Add(msg);
    if (msg.value == "m9") cancel();
    return HandleResult{true, Error()};
  };
  auto task = KafkaConsumerTask::Start(
      [&, ctx = ctx] { return StartKafkaConsumer(name_, name_, ctx, handler); });
  ASSERT_TRUE(Eventually([&] { return seen.Count() == 10; }));
  const auto end = task.WaitUntil(std::chrono::steady_clock::now() + seconds(15));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, pipeline::LoopEnd::kClosed) << end->err.message();
  EXPECT_TRUE(Lines(name_ + "] stop kafka consumer error").empty());

  Produce({{"after", "", 0}});
  Seen second;
  RunningConsumer next(name_, name_, MarkAll(second));
  ASSERT_TRUE(Eventually([&] { return second.Count() >= 1; }));
  std::this_thread::sleep_for(milliseconds(500));  // room for a wrongly redelivered message
  auto calls = second.Get();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].value, "after");
  EXPECT_EQ(calls[0].offset, 10);
}

// The client itself: every field of a message as produced, and a mark below the one recorded
// (or for a partition not held) leaving the committed offset where the highest mark put it.
TEST_F(KafkaConsumerTest, GroupHandsOverEveryFieldAndCommitsTheHighestMark) {
  CreateTopic(1);
  const auto produced = std::chrono::system_clock::now();
  Produce({{"v0", "k0", 0}, {"", "k1", 0}, {"v2", "", 0}, {"v3", "", 0}});
  const kafka::Options options{{env_.kafka_brokers}, name_, {name_}, seconds(10)};
  {
    auto [group, err] = kafka::ConsumerGroup::Create(options);
    ASSERT_TRUE(err.ok()) << err.message();
    const auto got = PollMessages(*group, 4);
    ASSERT_EQ(got.size(), 4u);
    const std::pair<std::string, std::string> want[] = {
        {"v0", "k0"}, {"", "k1"}, {"v2", ""}, {"v3", ""}};
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].value, want[i].first);
      EXPECT_EQ(got[i].key, want[i].second);
      EXPECT_EQ(got[i].topic, name_);
      EXPECT_EQ(got[i].partition, 0);
      EXPECT_EQ(got[i].offset, static_cast<std::int64_t>(i));
      EXPECT_LT(std::chrono::abs(got[i].timestamp - produced), std::chrono::minutes(1));
    }
    const std::tuple<std::string, std::int32_t, std::int64_t> marks[] = {
        {name_, 0, 2}, {name_, 0, 0}, {name_, 3, 9}, {name_ + "x", 0, 9}};
    for (const auto& [topic, partition, offset] : marks) {
      Error mark = group->Mark(topic, partition, offset);
      EXPECT_TRUE(mark.ok()) << mark.message();
    }
    Error close = group->Close();
    EXPECT_TRUE(close.ok()) << close.message();
  }
  auto [next, err] = kafka::ConsumerGroup::Create(options);
  ASSERT_TRUE(err.ok()) << err.message();
  const auto got = PollMessages(*next, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].offset, 3) << "the next member starts after the highest mark";
}

// A member reads and marks both partitions of a topic and pauses them; a second member joins (one
// partition moves to it) and leaves again (it comes back). The partition the first member kept
// stays paused until it is resumed; the one that went away and came back is fetched at once, as a
// partition this member never paused would be.
TEST_F(KafkaConsumerTest, PauseEndsWithTheAssignmentThatTakesThePartitionAway) {
  CreateTopic(2);
  Produce({{"a0", "", 0}, {"b0", "", 1}});
  const kafka::Options options{{env_.kafka_brokers}, name_, {name_}, seconds(10)};
  auto [first, err] = kafka::ConsumerGroup::Create(options);
  ASSERT_TRUE(err.ok()) << err.message();
  const auto early = PollUntil(
      *first, [](const auto& got) { return got.size() == 2; }, seconds(60));
  ASSERT_EQ(early.size(), 2u);
  for (const auto& msg : early) ASSERT_TRUE(first->Mark(msg.topic, msg.partition, msg.offset).ok());
  for (std::int32_t p : {0, 1}) ASSERT_TRUE(first->Pause(name_, p).ok());

  std::atomic<bool> second_done = false;
  std::thread second_member([&] {
    auto [second, second_err] = kafka::ConsumerGroup::Create(options);
    if (second_err.ok()) {
      (void)PollUntil(
          *second, [&](const auto&) { return second->HeldCount() == 1; }, seconds(60));
      (void)second->Close();
    }
    second_done = true;
  });
  // The first member keeps one partition while the second holds the other, then gets both back.
  std::int32_t kept = -1;
  auto none = PollUntil(
      *first,
      [&](const auto&) {
        if (first->HeldCount() == 1) kept = first->Holds(name_, 0) ? 0 : 1;
        return second_done && first->HeldCount() == 2;
      },
      seconds(90));
  second_member.join();
  ASSERT_NE(kept, -1) << "the second member never took a partition";
  ASSERT_EQ(first->HeldCount(), 2u);
  EXPECT_THAT(none, ::testing::IsEmpty()) << "paused partitions handed over messages";

  const std::int32_t moved = 1 - kept;
  Produce({{"a1", "", 0}, {"b1", "", 1}});
  auto got = PollUntil(
      *first, [](const auto& got) { return !got.empty(); }, seconds(30));
  ASSERT_EQ(got.size(), 1u) << "the partition that came back is still paused";
  EXPECT_EQ(got[0].partition, moved);
  EXPECT_EQ(got[0].value, moved == 0 ? "a1" : "b1");

  ASSERT_TRUE(first->Resume(name_, kept).ok());
  got = PollUntil(
      *first, [](const auto& got) { return !got.empty(); }, seconds(30));
  ASSERT_FALSE(got.empty()) << "the kept partition did not resume";
  EXPECT_EQ(got[0].partition, kept);
  EXPECT_EQ(got[0].value, kept == 0 ? "a1" : "b1");
  EXPECT_TRUE(first->Close().ok());
}

// Behind counts what the leader holds beyond the messages handed over, those fetched and not yet
// handed over included; WakeFetcher asks only for partitions behind and not paused, and moves no
// offset: the messages after it come in order from where the loop was.
TEST_F(KafkaConsumerTest, BehindTellsWhatIsLeftAndWakingTheFetcherMovesNothing) {
  CreateTopic(2);
  Produce({{"a", "", 0}, {"b", "", 0}, {"c", "", 0}, {"d", "", 0}});
  auto [group, err] =
      kafka::ConsumerGroup::Create({{env_.kafka_brokers}, name_, {name_}, seconds(10)});
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<std::int64_t> offsets;
  auto poll_until = [&](std::size_t n) {
    const auto bound = std::chrono::steady_clock::now() + seconds(60);
    while (offsets.size() < n && std::chrono::steady_clock::now() < bound) {
      kafka::Event event = group->Poll(milliseconds(100));
      if (auto* msg = std::get_if<kafka::ConsumedMessage>(&event)) offsets.push_back(msg->offset);
    }
  };
  poll_until(2);
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_TRUE(group->Behind(name_, 0)) << "two of four handed over";
  EXPECT_FALSE(group->Behind(name_, 1)) << "an empty partition";
  EXPECT_EQ(group->WakeFetcher(), 1);
  ASSERT_TRUE(group->Pause(name_, 0).ok());
  EXPECT_EQ(group->WakeFetcher(), 0) << "a paused partition is not asked for";
  ASSERT_TRUE(group->Resume(name_, 0).ok());
  poll_until(4);
  EXPECT_THAT(offsets, ::testing::ElementsAre(0, 1, 2, 3));
  EXPECT_FALSE(group->Behind(name_, 0));
  EXPECT_EQ(group->WakeFetcher(), 0);
}

// Whether the assignment chooses the start offsets itself (Options::start_at_committed) or
// leaves them to the client, a partition with a committed offset starts there and one without
// starts at its earliest message.
TEST_F(KafkaConsumerTest, AssignedPartitionsStartAtTheCommittedOffsetOrTheEarliest) {
  CreateTopic(2);
  Produce({{"a0", "", 0}, {"a1", "", 0}, {"a2", "", 0}, {"b0", "", 1}, {"b1", "", 1}});
  for (const bool start_at_committed : {false, true}) {
    SCOPED_TRACE(start_at_committed);
    kafka::Options options{{env_.kafka_brokers},
                           fmt::format("{}.{}", name_, start_at_committed),
                           {name_},
                           seconds(10)};
    {
      // The first member commits partition 0 up to a1 and nothing of partition 1.
      auto [group, err] = kafka::ConsumerGroup::Create(options);
      ASSERT_TRUE(err.ok()) << err.message();
      ASSERT_EQ(PollMessages(*group, 5).size(), 5u);
      Error mark = group->Mark(name_, 0, 1);
      EXPECT_TRUE(mark.ok()) << mark.message();
      Error close = group->Close();
      EXPECT_TRUE(close.ok()) << close.message();
    }
    options.start_at_committed = start_at_committed;
    auto [next, err] = kafka::ConsumerGroup::Create(options);
    ASSERT_TRUE(err.ok()) << err.message();
    std::vector<std::string> got;
    for (const kafka::ConsumedMessage& msg : PollMessages(*next, 3)) got.push_back(msg.value);
    // Each partition's messages come in order, so one started too early shows before its last.
    EXPECT_THAT(got, ::testing::UnorderedElementsAre("a2", "b0", "b1"));
  }
}

TEST_F(KafkaConsumerTest, GivenBackMessageIsRedeliveredAfterBackoffWhileOthersFlow) {
  CreateTopic(2);
  Produce({{"a0", "", 0}, {"a1", "", 0}, {"a2", "", 0}});
  std::vector<testing::KafkaMessage> others;
  for (int i = 0; i < 5; ++i) others.push_back({fmt::format("b{}", i), "", 1});
  Produce(others);
  UseKafka(env_.kafka_brokers, name_, name_);

  // a1 is given back until every message of the other partition has been handled, and at least
  // twice; everything else is marked.
  Seen seen, handled;
  std::atomic<int> a1_failures = 0;
  RunningConsumer consumer(name_, name_, [&](const kafka::ConsumedMessage& msg) {
    seen.Add(msg);
    if (msg.value == "a1") {
      int others_done = 0;
      for (const auto& call : handled.Get()) others_done += call.partition == 1;
      if (a1_failures < 2 || others_done < 5) {
        ++a1_failures;
        return HandleResult{false, Error("insert failed")};
      }
    }
    handled.Add(msg);
    return HandleResult{true, Error()};
  });
  ASSERT_TRUE(Eventually([&] { return handled.Count() == 8; }));

  std::vector<std::string> partition0;
  for (const auto& call : handled.Get()) {
    if (call.partition == 0) partition0.push_back(call.value);
  }
  EXPECT_THAT(partition0, ::testing::ElementsAre("a0", "a1", "a2")) << "nothing passed over";

  std::vector<std::chrono::steady_clock::time_point> attempts;
  for (const auto& call : seen.Get()) {
    if (call.value == "a1") attempts.push_back(call.at);
  }
  ASSERT_GE(attempts.size(), 3u);
  EXPECT_GE(attempts[1] - attempts[0], milliseconds(90));
  EXPECT_GE(attempts[2] - attempts[1], milliseconds(190)) << "the backoff doubles";

  auto errors = Lines("] handle error: insert failed");
  std::size_t ours = 0;
  for (const auto& line : errors) ours += line.find("{group:" + name_ + " member:") == 1;
  EXPECT_EQ(ours, static_cast<std::size_t>(a1_failures.load()));
}

// A setting that can never work (an empty broker list, group or topic) ends the task after one
// creation error, without a stop line, also when the stop comes while the creation fails.
TEST_F(KafkaConsumerTest, SettingThatCannotWorkEndsTheConsumer) {
  const std::string& brokers = env_.kafka_brokers;
  struct Case {
    KafkaConfig kafka;
    std::string error;  // the creation-error line
  };
  const Case cases[] = {
      {{{}, "grp", "topic", 0, 0},
       "create kafka consumer error: no broker addresses given, config: {[] grp topic 0 0}"},
      {{{brokers}, "", name_, 0, 0},
       "create kafka consumer error: \"group.id\" must be configured, config: {[" + brokers +
           "]  " + name_ + " 0 0}"},
      {{{brokers}, name_, "", 0, 0},
       "create kafka consumer error: no topic name given, config: {[" + brokers + "] " + name_ +
           "  0 0}"},
  };
  int run = 0;
  for (const Case& c : cases) {
    conf.Kafka = c.kafka;
    for (bool stopped : {false, true}) {
      SCOPED_TRACE(c.error + (stopped ? ", stop context cancelled" : ", stop context live"));
      const std::string name = fmt::format("{}_{}", name_, ++run);
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      if (stopped) cancel();
      Seen seen;
      EXPECT_EQ(StartKafkaConsumer(name, c.kafka.TopicWithdrawal, ctx, MarkAll(seen)).kind,
                pipeline::LoopEnd::kNoClient);
      EXPECT_EQ(seen.Count(), 0u);
      EXPECT_THAT(Lines("[" + name + "]"),
                  ::testing::ElementsAre("[" + name + "] starts up kafka consumer..."));
    }
    EXPECT_EQ(Lines(c.error).size(), 2u) << c.error;
  }
}

// A topic that does not exist at start is named in one line after the start line; the consumer
// keeps running and stops as usual. (A topic that exists gets no such line: see
// FirstJoinIsAnnouncedAndTheWholeHistoryIsRead.)
TEST_F(KafkaConsumerTest, MissingTopicIsNamedOnceAtStart) {
  UseKafka(env_.kafka_brokers, name_, name_);
  Seen seen;
  RunningConsumer consumer(name_, name_, MarkAll(seen));
  const std::string missing = Line("kafka topic " + name_ +
                                   " not found at start: it is read once it exists and the "
                                   "client's next metadata refresh (up to 10 minutes) has seen it");
  ASSERT_TRUE(Eventually([&] { return !Lines(missing).empty(); }));
  ASSERT_TRUE(consumer.Stop());
  const std::vector<std::string> lines = Lines("[" + name_ + "]");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], Line("starts up kafka consumer..."));
  EXPECT_EQ(lines[1], missing);
  EXPECT_EQ(lines.back(), Line("stop kafka consumer..."));
  EXPECT_EQ(Lines(missing).size(), 1u);
  EXPECT_EQ(seen.Count(), 0u);
}

TEST_F(KafkaConsumerTest, BrokerThatComesUpLaterIsJoined) {
  testing::ScopedStack stack(testing::PrivateStackDir(), "kafka");
  ASSERT_TRUE(stack.status().ok()) << stack.status().message();
  const testing::StackEnv& env = stack.env();
  ASSERT_TRUE(testing::CreateTopic(env, name_, 1).ok());
  ASSERT_TRUE(testing::Produce(env, name_, {{"early", "", 0}}).ok());
  ASSERT_TRUE(stack.Run("kafka-stop").ok());

  UseKafka(env.kafka_brokers, name_, name_);
  Seen seen;
  RunningConsumer consumer(name_, name_, MarkAll(seen));
  const std::string failure = "create kafka consumer error: kafka cluster unreachable";
  ASSERT_TRUE(Eventually([&] { return Lines(failure).size() >= 2; })) << "tried again";
  for (const auto& line : Lines(failure)) {
    EXPECT_THAT(
        line, HasSubstr(", config: {[" + env.kafka_brokers + "] " + name_ + " " + name_ + " 0 0}"));
  }

  ASSERT_TRUE(stack.Run("kafka-start").ok());
  ASSERT_TRUE(Eventually([&] { return seen.Count() == 1; }, seconds(90)));
  EXPECT_EQ(seen.Get()[0].value, "early");
  EXPECT_TRUE(consumer.Stop());
}

TEST_F(KafkaConsumerTest, StopIsSeenPromptlyWithoutTraffic) {
  CreateTopic(1);
  UseKafka(env_.kafka_brokers, name_, name_);
  Seen seen;
  RunningConsumer consumer(name_, name_, MarkAll(seen));
  ASSERT_TRUE(Eventually(
      [&] { return !Lines(name_ + "] kafka consumer rebalance: &{rebalance OK").empty(); }));

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(consumer.Stop());
  // The stop line comes at once; the close (commit, leave) follows it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(5));
  EXPECT_EQ(Lines("[" + name_ + "]").back(), Line("stop kafka consumer..."));
}

TEST_F(KafkaConsumerTest, PartitionLostInARebalanceDropsItsRetry) {
  CreateTopic(2);
  Produce({{"x0", "", 0}, {"x1", "", 1}});
  UseKafka(env_.kafka_brokers, name_, name_);
  const std::string one = name_ + "#1", two = name_ + "#2";
  // The first member gives back every message; the second marks them.
  Seen seen1, seen2;
  RunningConsumer first(one, name_, [&](const kafka::ConsumedMessage& msg) {
    seen1.Add(msg);
    return HandleResult{false, Error("insert failed")};
  });
  ASSERT_TRUE(Eventually([&] {
    std::set<std::int32_t> retried;
    for (const auto& call : seen1.Get()) retried.insert(call.partition);
    return retried.size() == 2;
  }));
  RunningConsumer second(two, name_, MarkAll(seen2));

  // The partition that moved is read by the second member from its committed offset; the first
  // one keeps retrying only what it still holds.
  ASSERT_TRUE(Eventually([&] { return seen2.Count() == 1; }));
  const std::int32_t moved = seen2.Get()[0].partition;
  EXPECT_EQ(seen2.Get()[0].value, fmt::format("x{}", moved));
  // The backoff has grown meanwhile; the next retry comes within its 30 s cap.
  auto after_move = seen1.Count();
  EXPECT_TRUE(Eventually([&] { return seen1.Count() > after_move; }, seconds(35)))
      << "the kept partition is still retried";
  auto calls = seen1.Get();
  EXPECT_EQ(calls.back().partition, 1 - moved);
  EXPECT_THAT(Lines("[" + one + "] kafka consumer error"), ::testing::IsEmpty());
}

// The latest "rebalance OK" notification of consumer `name`, as its three map texts.
std::vector<std::string> LatestAssignment(const std::string& name) {
  auto lines = Lines("[" + name + "] kafka consumer rebalance: &{rebalance OK ");
  if (lines.empty()) return {};
  std::string rest = lines.back().substr(lines.back().find("OK ") + 3);
  rest.pop_back();  // the closing '}'
  std::vector<std::string> maps;
  for (std::size_t pos = 0, next; pos != std::string::npos; pos = next) {
    next = rest.find(" map[", pos);
    maps.push_back(rest.substr(pos, next == std::string::npos ? next : next - pos));
    if (next != std::string::npos) ++next;
  }
  return maps;
}

TEST_F(KafkaConsumerTest, TwoMembersShareTheTopicsPartitions) {
  CreateTopic(4);
  UseKafka(env_.kafka_brokers, name_, name_);
  const std::string one = name_ + "#1", two = name_ + "#2", t = name_;
  Seen seen1, seen2;
  RunningConsumer first(one, name_, MarkAll(seen1));
  ASSERT_TRUE(Eventually([&] { return LatestAssignment(one).size() == 3; }));
  RunningConsumer second(two, name_, MarkAll(seen2));

  const std::set<std::string> halves = {"map[" + t + ":[0 1]]", "map[" + t + ":[2 3]]"};
  ASSERT_TRUE(Eventually([&] {
    auto a = LatestAssignment(one), b = LatestAssignment(two);
    return a.size() == 3 && b.size() == 3 && halves.contains(a[2]) && halves.contains(b[2]) &&
           a[2] != b[2];
  })) << ::testing::PrintToString(Lines("] kafka consumer rebalance"));
  // The first member gave up the half it no longer holds and claimed nothing.
  auto a = LatestAssignment(one);
  EXPECT_EQ(a[0], "map[]");
  EXPECT_TRUE(halves.contains(a[1]) && a[1] != a[2]) << a[1];

  std::vector<testing::KafkaMessage> messages;
  for (int i = 0; i < 40; ++i) messages.push_back({fmt::format("v{}", i), "", i % 4});
  Produce(messages);
  ASSERT_TRUE(Eventually([&] { return seen1.Count() + seen2.Count() == 40; }));
  auto partitions = [](const Seen& seen) {
    std::set<std::int32_t> out;
    for (const auto& call : seen.Get()) out.insert(call.partition);
    return out;
  };
  auto p1 = partitions(seen1), p2 = partitions(seen2);
  EXPECT_EQ(p1.size(), 2u);
  EXPECT_EQ(p2.size(), 2u);
  EXPECT_EQ(LatestAssignment(one)[2], "map[" + t + ":[" + std::to_string(*p1.begin()) + " " +
                                          std::to_string(*p1.rbegin()) + "]]");
}

}  // namespace
}  // namespace cr::config
