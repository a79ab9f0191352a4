// The recording pipeline end to end through the events of its life: a clean stop with a backlog
// in every delivery mode, a static member fenced by another with its instance id, a broker
// restart that drops the member from the group, a dropped table, and a quiet partition beside a
// backlog. The real binary as a child process on the stack; every message carries a recordid of
// its own, so that rows per recordid show what was lost and what was recorded twice.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/service_test.h"
#include "tests/integration/stack.h"

namespace cr::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The stop bound the service documents: the process has exited this long after the signal.
constexpr auto kStopBound = 22s;

class Pipeline : public ServiceTest {
 protected:
  std::size_t Recorded() { return RowsPerRecord().size(); }
  bool HoldsAll(ServiceProcess& member, const std::string& held) {
    return member.WaitUntil(
        [&] { return HeldAfterLastRebalance(member.out(), setup_.topic) == held; }, kBound);
  }
};

struct Mode {
  const char* name;
  const char* recorder;  // the recorder section; empty: none
};
constexpr Mode kModes[] = {
    {"one_row", ""},
    {"four_workers", "{workers: 4}"},
    {"batched", "{delivery: batched}"},
    {"exactly_once", "{delivery: exactly-once}"},
};

class PipelineModes : public Pipeline, public ::testing::WithParamInterface<Mode> {
 protected:
  // The parameter's name after a '/' in the test's name, which names folders and topics.
  void SetUp() override {
    Pipeline::SetUp();
    std::replace(name_.begin(), name_.end(), '/', '_');
    setup_.topic = setup_.group = UniqueName("cr_" + name_);
  }
};

// A stop while the workers hold a backlog (inserts slowed to 250 rows a second, so that the
// queues stay full): only the batches in flight are finished, the stop line is logged and the
// offsets committed well within the stop bound, and a second process records the rest without
// recording any message twice.
TEST_P(PipelineModes, CleanStopWithABacklogCommitsWithinTheBound) {
  constexpr int kMessages = 6000;
  CreateTables();
  setup_.recorder = GetParam().recorder;
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
  Throttle(0.004);
  ProduceRecords(kMessages);
  {
    auto first = Start("first");
    ASSERT_TRUE(first->WaitUntil([&] { return Recorded() >= 100; }, kBound)) << first->out();
    std::this_thread::sleep_for(2s);  // the queues fill up
    const auto stop = Clock::now();
    first->Signal(SIGTERM);
    const auto status = first->Finish(kBound);
    const double stop_s = Seconds(Clock::now() - stop);
    std::printf("%s: stop with a backlog %.2f s, %zu recorded\n", GetParam().name, stop_s,
                Recorded());
    EXPECT_TRUE(ExitedWith(status, 0)) << first->out() << first->err();
    EXPECT_EQ(first->err(), kStopLines);
    EXPECT_EQ(CountContaining(first->out(), Line("stop kafka consumer...")), 1) << first->out();
    EXPECT_LT(stop_s, Seconds(kStopBound));
  }
  ASSERT_LT(Recorded(), static_cast<std::size_t>(kMessages)) << "the stop came too late";
  Unthrottle();
  auto second = Start("second");
  ASSERT_TRUE(WaitForRecords(*second, kMessages, 2 * kBound)) << second->out();
  EXPECT_EQ(ExpectAllRecorded(kMessages), 0) << "recorded twice";
  ExpectCleanStop(*second);
}

INSTANTIATE_TEST_SUITE_P(Modes, PipelineModes, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// Two processes with the same instance id: the first is fenced by the group when the second
// joins, ends at once with one fatal line and a non-zero status, and only the second records.
TEST_F(Pipeline, FencedStaticMemberEnds) {
  struct Case {
    const char* name;
    const char* recorder;
  } cases[] = {
      {"one_row", "{instance_id: fenced-one-row}"},
      {"batched", "{delivery: batched, instance_id: fenced-batched}"},
  };
  CreateTables();
  int first_record = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("TRUNCATE TABLE create_room");
    setup_.topic = UniqueName(fmt::format("cr_fenced_{}", c.name));
    setup_.group = setup_.topic;
    setup_.recorder = c.recorder;
    ASSERT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
    auto a = Start(fmt::format("{}_a", c.name));
    ASSERT_TRUE(HoldsAll(*a, "[0 1 2 3]")) << a->out();
    auto b = Start(fmt::format("{}_b", c.name));
    const auto joined = Clock::now();
    const auto status = a->Finish(kBound);
    std::printf("%s: fenced member ended %.2f s after the other joined\n", c.name,
                Seconds(Clock::now() - joined));
    ASSERT_TRUE(status.has_value()) << "the fenced member is still running:\n" << a->out();
    EXPECT_TRUE(ExitedWith(status, 4)) << a->out();
    EXPECT_EQ(CountContaining(a->out(), " [ERR] "), 1) << a->out();
    EXPECT_EQ(CountContaining(a->out(), Line("kafka consumer fatal error: ")), 1) << a->out();
    ASSERT_TRUE(HoldsAll(*b, "[0 1 2 3]")) << b->out();
    ProduceRecords(200, first_record);
    EXPECT_TRUE(WaitForRecords(*b, 200, kBound)) << b->out();
    std::this_thread::sleep_for(1s);
    const auto rows = RowsPerRecord();
    int total = 0;
    for (const auto& [record, n] : rows) total += n;
    EXPECT_EQ(total, 200) << "rows for 200 messages";
    ExpectCleanStop(*b);
    first_record += 200;
  }
}

// The only broker stops for longer than the session time-out while the member records a
// prefetched backlog: its commits fail (one line), the member loses its partitions, and after the
// broker is back it takes them back from what it recorded itself, not from the stale committed
// offsets: nothing is recorded twice. Messages produced once the broker is back are marked after
// the member has joined again, so a commit must succeed again (one line), however much of the
// backlog was written before the rejoin. A commit may also get through in the moment between the
// broker's return and its finding the member's session expired; then the failures before it and
// those after it ("Unknown member") are two runs, each with its one line and its resumed line.
TEST_F(Pipeline, BrokerRestartRecordsNothingTwice) {
  struct Case {
    const char* name;
    const char* recorder;
  } cases[] = {{"one_row", ""}, {"batched", "{delivery: batched}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedStack kafka(PrivateStackDir() + "_" + c.name, "kafka");
    ASSERT_TRUE(kafka.status().ok()) << kafka.status().message();
    env_.kafka_brokers = setup_.brokers = kafka.env().kafka_brokers;
    setup_.recorder = c.recorder;
    CreateTables();
    constexpr int kMessages = 12000;
    constexpr int kAfter = 500;  // produced once the broker is back
    ASSERT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
    ProduceRecords(kMessages);
    Throttle(0.004);
    auto service = Start(c.name);
    ASSERT_TRUE(service->WaitUntil([&] { return Recorded() >= 500; }, kBound)) << service->out();
    ASSERT_TRUE(kafka.Run("kafka-stop").ok());
    const std::size_t at_stop = Recorded();
    std::this_thread::sleep_for(40s);
    const std::size_t while_down = Recorded() - at_stop;
    ASSERT_TRUE(kafka.Run("kafka-start").ok());
    Unthrottle();
    ProduceRecords(kAfter, kMessages);
    ASSERT_TRUE(WaitForRecords(*service, kMessages + kAfter, 2 * kBound)) << service->out();
    const std::string failed = Line("kafka consumer error: committing offsets: ");
    const std::string resumed = Line("kafka consumer: offsets are committed again");
    // Every run of failed commits ends with its resumed line.
    EXPECT_TRUE(service->WaitUntil(
        [&] {
          const int n = CountContaining(service->out(), resumed);
          return n > 0 && n == CountContaining(service->out(), failed);
        },
        kBound))
        << service->out();
    std::this_thread::sleep_for(2s);
    std::printf("%s: %zu rows recorded while the broker was down\n", c.name, while_down);
    EXPECT_GT(while_down, 500u) << "the outage found no backlog";
    EXPECT_EQ(ExpectAllRecorded(kMessages + kAfter), 0) << "recorded twice" << service->out();
    const int failed_runs = CountContaining(service->out(), failed);
    EXPECT_GE(failed_runs, 1) << service->out();
    EXPECT_LE(failed_runs, 2) << service->out();
    EXPECT_EQ(CountContaining(service->out(), resumed), failed_runs) << service->out();
    ExpectCleanStop(*service);
    Exec("DROP TABLE create_room");
    Exec("DROP TABLE create_room_offsets");
    setup_.topic = setup_.group = UniqueName(fmt::format("cr_restart_{}", c.name));
  }
}

// The table is dropped while messages flow and created again after long enough for the backoff
// to have grown past seconds: a failure that holds every partition (here the only one) is tried
// again every second, so the rows come within about a second of the table's return.
TEST_F(Pipeline, DroppedTableRecoversWithinASecond) {
  constexpr int kBefore = 400, kDuring = 400;
  CreateTables();
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
  ProduceRecords(kBefore);
  auto service = Start("run");
  ASSERT_TRUE(WaitForRecords(*service, kBefore, kBound)) << service->out();
  Exec("DROP TABLE create_room");
  ProduceRecords(kDuring, kBefore);
  ASSERT_TRUE(service->WaitUntil(
      [&] { return CountContaining(service->out(), "Error 1146 (42S02)") >= 4; }, kBound));
  // The backoff then runs 0.1 s, 0.2 s, ... 8 s, 16 s: the try after this is due at about 32 s.
  std::this_thread::sleep_for(20s);
  ASSERT_TRUE(CreateRoomTable(conn_.get()).ok());
  const auto back = Clock::now();
  ASSERT_TRUE(service->WaitUntil([&] { return Recorded() > 0; }, kBound)) << service->out();
  const double first_row_s = Seconds(Clock::now() - back);
  std::printf("first row %.2f s after the table came back\n", first_row_s);
  EXPECT_LT(first_row_s, 2.0);
  ASSERT_TRUE(service->WaitUntil([&] { return Recorded() >= kDuring; }, kBound)) << service->out();
  ExpectCleanStop(*service);
}

// Two partitions, a worker each; one of them has a backlog that takes many seconds to write, and
// a message arrives on the other: it is not held behind the backlog's prefetched messages, its
// batch closes at its wait bound, and its row comes within about a second.
TEST_F(Pipeline, QuietPartitionIsNotHeldBehindABacklog) {
  constexpr int kBacklog = 20000, kQuiet = 1000000;
  CreateTables();
  setup_.recorder = "{delivery: batched, batch_wait_ms: 100, workers: 2}";
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 2).ok());
  std::vector<KafkaMessage> backlog;
  for (int i = 0; i < kBacklog; ++i) backlog.push_back({CreateRoomMessage(i), "", 0});
  ASSERT_TRUE(Produce(env_, setup_.topic, backlog).ok());
  Throttle(0.0005);
  auto service = Start("run");
  ASSERT_TRUE(service->WaitUntil([&] { return Recorded() >= 1000; }, kBound)) << service->out();
  const auto sent = Clock::now();
  ASSERT_TRUE(Produce(env_, setup_.topic, {{CreateRoomMessage(kQuiet), "", 1}}).ok());
  ASSERT_TRUE(service->WaitUntil([&] { return RowsPerRecord().contains(kQuiet); }, 2 * kBound))
      << service->out();
  const double quiet_s = Seconds(Clock::now() - sent);
  const std::size_t backlog_left = kBacklog + 1 - Recorded();
  std::printf("quiet partition's row after %.2f s, %zu of the backlog still to write\n", quiet_s,
              backlog_left);
  EXPECT_LT(quiet_s, 1.5);
  EXPECT_GT(backlog_left, 0u) << "the backlog was gone before the quiet message came";
  ExpectCleanStop(*service);
}

}  // namespace
}  // namespace cr::testing
