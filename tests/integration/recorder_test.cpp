// The recorder section end to end: the real binary writing batches, with exactly-once positions
// and several workers, through faults of the database, of the process and of the group.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/service_test.h"
#include "tests/integration/stack.h"

namespace cr::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kBatched[] = "{delivery: batched}";
constexpr char kExactlyOnce[] = "{delivery: exactly-once}";

class BatchRecorder : public ServiceTest {
 protected:
  // Moves the test onto the MariaDB of `stack`, in a database of its own.
  void UseServer(const StackEnv& mysql, const std::string& suffix = "") {
    auto [db, err] = CreateTestDatabase(mysql, name_ + suffix);
    ASSERT_TRUE(err.ok()) << err.message();
    setup_.mysql = mysql;
    setup_.database = db;
    ASSERT_TRUE(Reconnect());
  }

  // The recordids of the rows in the order they were written (by id).
  std::vector<std::int64_t> RecordsInOrder() {
    std::vector<std::int64_t> ids;
    auto [rows, err] = MysqlQuery(conn_.get(), "SELECT recordid FROM create_room ORDER BY id");
    EXPECT_TRUE(err.ok()) << err.message();
    for (const MysqlRow& row : rows) ids.push_back(std::stoll(*row[0]));
    return ids;
  }
};

// Rows of create_room per INSERT statement, from the start time and connection every row was
// written with (a trigger keeps them in insert_log).
std::vector<int> RowsPerStatement(MYSQL* mysql) {
  auto [rows, err] = MysqlQuery(
      mysql, "SELECT COUNT(*) FROM insert_log GROUP BY connection, started ORDER BY MIN(id)");
  EXPECT_TRUE(err.ok()) << err.message();
  std::vector<int> sizes;
  for (const MysqlRow& row : rows) sizes.push_back(std::stoi(*row[0]));
  return sizes;
}

// Batches close at the row limit, at the byte limit and at the server's packet limit (read at
// start), and a single message is written at once although the wait is a minute.
TEST_F(BatchRecorder, BatchLimits) {
  ScopedStack mysql(PrivateStackDir(), "mysql");
  ASSERT_TRUE(mysql.status().ok()) << mysql.status().message();
  const std::size_t message = CreateRoomMessage(999).size();  // the longest of [0, 1000)
  struct Case {
    std::string label;
    std::string recorder;
    int messages;
    int max_packet;     // 0: the server's default
    std::size_t most;   // rows of a batch at most
    std::size_t least;  // rows of the largest batch at least
  } cases[] = {
      {"rows", "{delivery: batched, batch_rows: 100, batch_wait_ms: 60000}", 1000, 0, 100, 100},
      {"bytes",
       fmt::format("{{delivery: batched, batch_bytes: {}, batch_wait_ms: 60000}}", 20 * message),
       1000, 0, 20 * message / CreateRoomMessage(0).size(), 15},
      {"packet", "{delivery: exactly-once, batch_wait_ms: 60000}", 1000, 16384,
       (16384 - 4096) / CreateRoomMessage(0).size(), 10},
      {"trickle", "{delivery: batched, batch_rows: 500, batch_wait_ms: 60000}", 1, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UseServer(mysql.env(), c.label);
    CreateTables();
    Exec(fmt::format("SET GLOBAL max_allowed_packet={}",
                     c.max_packet ? c.max_packet : 16 * 1024 * 1024));
    Exec(
        "CREATE TABLE insert_log (id BIGINT AUTO_INCREMENT PRIMARY KEY, recordid BIGINT, "
        "connection BIGINT, started DATETIME(6))");
    Exec(
        "CREATE TRIGGER insert_log AFTER INSERT ON create_room FOR EACH ROW INSERT INTO "
        "insert_log (recordid, connection, started) VALUES (NEW.recordid, CONNECTION_ID(), "
        "NOW(6))");
    setup_.topic = UniqueName("cr_limits_" + c.label);
    setup_.recorder = c.recorder;
    ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
    auto service = Start(c.label);
    ASSERT_TRUE(service->WaitForSignalLoop(kBound));
    const auto started = Clock::now();
    ProduceRecords(c.messages);
    ASSERT_TRUE(WaitForRecords(*service, c.messages, kBound)) << service->out();
    if (c.messages == 1) {
      EXPECT_LT(Clock::now() - started, 10s);
    }
    EXPECT_EQ(ExpectAllRecorded(c.messages), 0);
    const std::vector<int> batches = RowsPerStatement(conn_.get());
    const std::string sizes = fmt::format("{}", fmt::join(batches, " "));
    std::printf("%s: rows per statement: %s\n", c.label.c_str(), sizes.c_str());
    ASSERT_FALSE(batches.empty());
    EXPECT_LE(static_cast<std::size_t>(*std::max_element(batches.begin(), batches.end())), c.most)
        << sizes;
    EXPECT_GE(static_cast<std::size_t>(*std::max_element(batches.begin(), batches.end())), c.least)
        << sizes;
    if (c.max_packet) {
      EXPECT_EQ(CountContaining(service->out(),
                                "batch_bytes lowered to 12288, below the server's "
                                "max_allowed_packet 16384"),
                1)
          << service->out();
    }
    EXPECT_EQ(CountContaining(service->out(), "larkspur insert err"), 0) << service->out();
    ExpectCleanStop(*service);
  }
}

// One row of a batch of 500 is refused for its content and one does not decode: exactly those
// rows are missing, each logged once and kept as a dead letter in the batch's transaction; the
// other 498 are written.
TEST_F(BatchRecorder, RefusedRowInABatchOf500) {
  Exec(
      "CREATE TABLE create_room (id BIGINT AUTO_INCREMENT PRIMARY KEY, clubid BIGINT, "
      "createkey TEXT, creater BIGINT, gameid BIGINT, hashcode TEXT, recordid BIGINT, "
      "region VARCHAR(8), roomkey BIGINT, tmCreate TEXT, tmEnd TEXT, tmstart TEXT) "
      "DEFAULT CHARSET=utf8mb4");
  ASSERT_TRUE(CreateDeadLetterTable(conn_.get()).ok());
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
  const std::string refused = R"({"recordid":"250","region":"far too long for eight"})";
  const std::string undecodable = R"({"recordid":260})";
  std::vector<std::string> values;
  for (int i = 0; i < 500; ++i) {
    values.push_back(i == 250 ? refused : i == 260 ? undecodable : CreateRoomMessage(i));
  }
  ASSERT_TRUE(ProduceValues(env_, setup_.topic, values).ok());
  setup_.recorder =
      "{delivery: batched, batch_wait_ms: 60000, dead_letter_table: create_room_dead_letters}";
  auto service = Start("run");
  ASSERT_TRUE(WaitForRecords(*service, 498, kBound)) << service->out();
  auto counts = RowsPerRecord();
  EXPECT_EQ(counts.size(), 498u);
  EXPECT_EQ(counts.count(250) + counts.count(260), 0u);
  EXPECT_EQ(std::count_if(counts.begin(), counts.end(), [](auto& e) { return e.second != 1; }), 0);
  const std::string out = service->out();
  EXPECT_EQ(CountContaining(out,
                            "msg rejected by the database, acknowledged without a row. "
                            "data: " +
                                refused + "\n"),
            1)
      << out;
  EXPECT_EQ(CountLines(out, "ERR",
                       "larkspur insert err :Error 1406 (22001): Data too long for column "
                       "'region' at row 1"),
            1)
      << out;
  EXPECT_EQ(CountContaining(out, "larkspur insert err"), 1) << out;
  EXPECT_EQ(CountContaining(out, "msg json data: " + undecodable + " err "), 1) << out;
  auto [letters, err] =
      MysqlQuery(conn_.get(),
                 "SELECT kafka_offset, reason, message_value FROM create_room_dead_letters "
                 "ORDER BY kafka_offset");
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0], (MysqlRow{"250", "refused", refused}));
  EXPECT_EQ(letters[1], (MysqlRow{"260", "undecodable", undecodable}));
  ExpectCleanStop(*service);
}

// The database stops while batches flow and starts again: nothing is passed over, and
// exactly-once records nothing twice.
TEST_F(BatchRecorder, HeldRefusalsSayNothingOfRowsWrittenLater) {
  // A refusal let pass and then a run held in the same batch (two refused rows with no accepted
  // statement between them): the batch is rolled back, so the first row was not acknowledged
  // after all, and once the column is widened it is written.
  // Only a committed batch may say that a row went without one.
  Exec(
      "CREATE TABLE create_room (id BIGINT AUTO_INCREMENT PRIMARY KEY, clubid BIGINT, "
      "createkey TEXT, creater BIGINT, gameid BIGINT, hashcode TEXT, recordid BIGINT, "
      "region VARCHAR(8), roomkey BIGINT, tmCreate TEXT, tmEnd TEXT, tmstart TEXT) "
      "DEFAULT CHARSET=utf8mb4");
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
  std::vector<std::string> values;
  for (int i = 0; i < 100; ++i) {
    values.push_back(
        i == 40 || i == 60 || i == 61
            ? fmt::format(R"({{"recordid":"{}","region":"far too long for eight"}})", i)
            : CreateRoomMessage(i));
  }
  ASSERT_TRUE(ProduceValues(env_, setup_.topic, values).ok());
  setup_.recorder = "{delivery: batched, batch_wait_ms: 60000, refusal_run: 2}";
  auto service = Start("run");
  ASSERT_TRUE(service->WaitUntil(
      [&] { return CountContaining(service->out(), "every row is refused") >= 1; }, kBound))
      << service->out();
  Exec("ALTER TABLE create_room MODIFY region TEXT");
  ASSERT_TRUE(WaitForRecords(*service, 100, kBound)) << service->out();
  auto counts = RowsPerRecord();
  EXPECT_EQ(counts.size(), 100u);
  EXPECT_EQ(std::count_if(counts.begin(), counts.end(), [](auto& e) { return e.second != 1; }), 0);
  EXPECT_EQ(CountContaining(service->out(), "acknowledged without a row"), 0) << service->out();
  ExpectCleanStop(*service);
}

TEST_F(BatchRecorder, DatabaseStoppedMidBatch) {
  ScopedStack mysql(PrivateStackDir(), "mysql");
  ASSERT_TRUE(mysql.status().ok()) << mysql.status().message();
  for (const char* mode : {kBatched, kExactlyOnce}) {
    SCOPED_TRACE(mode);
    UseServer(mysql.env(), mode == kBatched ? "b" : "e");
    CreateTables();
    Throttle(0.0002);
    setup_.topic = UniqueName(std::string("cr_dbstop_") + (mode == kBatched ? "b" : "e"));
    setup_.recorder = mode;
    ASSERT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
    constexpr int kBefore = 20000, kDuring = 2000;
    ProduceRecords(kBefore);
    auto service = Start(mode == kBatched ? "b" : "e");
    ASSERT_TRUE(WaitForRecords(*service, 500, kBound)) << service->out();
    EXPECT_LT(RowsPerRecord().size(), static_cast<std::size_t>(kBefore / 2)) << "stopped late";
    const int twice = RecordThroughDatabaseStop(mysql, *service, kBefore, kDuring);
    if (mode == kExactlyOnce) {
      EXPECT_EQ(twice, 0);
    }
    std::printf("%s: recorded again after the database stop: %d\n", mode, twice);
    ExpectCleanStop(*service);
  }
}

// A narrow column for the refusal tests: a region longer than eight characters is refused.
constexpr char kNarrowRegion[] =
    "CREATE TABLE create_room (id BIGINT AUTO_INCREMENT PRIMARY KEY, clubid BIGINT, "
    "createkey TEXT, creater BIGINT, gameid BIGINT, hashcode TEXT, recordid BIGINT, "
    "region VARCHAR(8), roomkey BIGINT, tmCreate TEXT, tmEnd TEXT, tmstart TEXT) "
    "DEFAULT CHARSET=utf8mb4";

// Every tenth row of a batch too long for its column, good rows between: the rows accepted
// between the refusals end each run, so nothing is held, as on the one-row road; 180 of 200
// rows are written and each refused one is logged once.
TEST_F(BatchRecorder, RefusalsSpreadThroughABatchDoNotHold) {
  for (const char* mode : {kBatched, kExactlyOnce}) {
    SCOPED_TRACE(mode);
    const std::string tag = mode == kBatched ? "b" : "e";
    UseServer(env_, tag);
    Exec(kNarrowRegion);
    ASSERT_TRUE(CreateOffsetsTable(conn_.get()).ok());
    setup_.topic = UniqueName("cr_spread_" + tag);
    setup_.recorder = mode;
    ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
    std::vector<std::string> values;
    for (int i = 0; i < 200; ++i) {
      values.push_back(
          i % 10 == 5 ? fmt::format(R"({{"recordid":"{}","region":"far too long for eight"}})", i)
                      : CreateRoomMessage(i));
    }
    ASSERT_TRUE(ProduceValues(env_, setup_.topic, values).ok());
    auto service = Start(tag);
    EXPECT_TRUE(WaitForRecords(*service, 180, kBound)) << service->out();
    ExpectCleanStop(*service);
    const auto counts = RowsPerRecord();
    EXPECT_EQ(counts.size(), 180u);
    EXPECT_EQ(
        std::count_if(counts.begin(), counts.end(), [](auto& e) { return e.first % 10 == 5; }), 0);
    const std::string out = service->out();
    EXPECT_EQ(CountContaining(out, "every row is refused"), 0) << out;
    EXPECT_EQ(CountContaining(out, "acknowledged without a row"), 20) << out;
  }
}

// A message that does not decode, in a batch retried while the table is missing: its line is
// written once, when the batch that acknowledges it is committed.
TEST_F(BatchRecorder, UndecodableLineOnceThroughRetries) {
  for (const char* mode : {kBatched, kExactlyOnce}) {
    SCOPED_TRACE(mode);
    const std::string tag = mode == kBatched ? "b" : "e";
    UseServer(env_, tag);
    ASSERT_TRUE(CreateOffsetsTable(conn_.get()).ok());
    setup_.topic = UniqueName("cr_undecodable_" + tag);
    setup_.recorder = mode;
    ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
    const std::string undecodable = R"({"recordid":5})";
    std::vector<std::string> values;
    for (int i = 0; i < 10; ++i) values.push_back(i == 5 ? undecodable : CreateRoomMessage(i));
    ASSERT_TRUE(ProduceValues(env_, setup_.topic, values).ok());
    auto service = Start(tag);
    ASSERT_TRUE(service->WaitUntil(
        [&] { return CountContaining(service->out(), "larkspur insert err :") >= 3; }, kBound))
        << service->out();
    ASSERT_TRUE(CreateRoomTable(conn_.get()).ok());
    EXPECT_TRUE(WaitForRecords(*service, 9, kBound)) << service->out();
    ExpectCleanStop(*service);
    EXPECT_EQ(
        CountContaining(service->out(), "msg json data: " + std::string(undecodable) + " err "), 1)
        << service->out();
    const auto counts = RowsPerRecord();
    EXPECT_EQ(counts.size(), 9u);
    EXPECT_EQ(counts.count(5), 0u);
    EXPECT_EQ(std::count_if(counts.begin(), counts.end(), [](auto& e) { return e.second != 1; }),
              0);
  }
}

// A group id longer than the positions table's column: the refused INSERT of the position is
// logged as what it is and holds the batch; it is not taken for another member's position.
TEST_F(BatchRecorder, RefusedPositionIsNotAnotherMembers) {
  CreateTables();
  setup_.group = std::string(300, 'g');
  setup_.recorder = kExactlyOnce;
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
  ProduceRecords(10);
  auto service = Start("run");
  const std::string refused =
      "Error 1406 (22001): Data too long for column 'consumer_group' at row 1";
  EXPECT_TRUE(
      service->WaitUntil([&] { return CountContaining(service->out(), refused) >= 2; }, kBound))
      << service->out();
  ExpectCleanStop(*service);
  EXPECT_EQ(CountContaining(service->out(), "moved by another member"), 0) << service->out();
  EXPECT_EQ(RowsPerRecord().size(), 0u);
}

// Exactly-once, then the default road, then exactly-once again on one group: the last run starts
// from the group's committed offset, which the default road moved past the stored position, and
// says so once; every message has one row.
TEST_F(BatchRecorder, ModeSwitchStartsFromTheLaterPosition) {
  CreateTables();
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
  const char* modes[] = {kExactlyOnce, "", kExactlyOnce};
  std::string last_out;
  for (int run = 0; run < 3; ++run) {
    setup_.recorder = modes[run];
    ProduceRecords(100, 100 * run);
    auto service = Start(fmt::format("run{}", run));
    EXPECT_TRUE(WaitForRecords(*service, 100 * (run + 1), kBound)) << service->out();
    ExpectCleanStop(*service);
    last_out = service->out();
  }
  EXPECT_EQ(ExpectAllRecorded(300), 0);
  EXPECT_EQ(CountContaining(last_out,
                            Line("the offsets table create_room_offsets and the group's committed "
                                 "offsets differ; reading on from the later of the two: "
                                 "partition 0 from offset 200 (stored 100, committed 200)")),
            1)
      << last_out;
}

// The group's offset moved past the stored position by an operator (an offset reset, as the
// Kafka tools commit it) while no member runs: exactly-once reads on from there.
TEST_F(BatchRecorder, OffsetResetPastThePositionIsHonoured) {
  CreateTables();
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
  setup_.recorder = kExactlyOnce;
  ProduceRecords(100);
  auto first = Start("first");
  ASSERT_TRUE(WaitForRecords(*first, 100, kBound)) << first->out();
  ExpectCleanStop(*first);
  ASSERT_TRUE(CommitGroupOffset(env_, setup_.group, setup_.topic, 0, 150).ok());
  ProduceRecords(100, 100);
  auto second = Start("second");
  EXPECT_TRUE(second->WaitUntil([&] { return RowsPerRecord().count(199) == 1; }, kBound))
      << second->out();
  ExpectCleanStop(*second);
  const auto counts = RowsPerRecord();
  EXPECT_EQ(counts.size(), 150u);
  EXPECT_EQ(counts.count(100) + counts.count(149), 0u);
  EXPECT_EQ(
      CountContaining(second->out(), "partition 0 from offset 150 (stored 100, committed 150)"), 1)
      << second->out();
}

// A statement beyond the server's max_allowed_packet on the batched road: the failure line
// names the packet limit, as on the one-row road.
TEST_F(BatchRecorder, PacketLimitNamedOnTheBatchedRoad) {
  ScopedStack mysql(PrivateStackDir(), "mysql");
  ASSERT_TRUE(mysql.status().ok()) << mysql.status().message();
  UseServer(mysql.env());
  CreateTables();
  Exec("SET GLOBAL max_allowed_packet=16384");
  setup_.recorder = kBatched;
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
  ASSERT_TRUE(
      ProduceValues(env_, setup_.topic,
                    {fmt::format(R"({{"recordid":"1","hashcode":"{}"}})", std::string(40000, 'h'))})
          .ok());
  auto service = Start("run");
  EXPECT_TRUE(service->WaitUntil(
      [&] {
        return CountContaining(service->out(),
                               "exceed the server's max_allowed_packet of 16384 "
                               "bytes)") >= 1;
      },
      kBound))
      << service->out();
  ExpectCleanStop(*service);
  EXPECT_EQ(RowsPerRecord().size(), 0u);
}

// A member stopped (SIGSTOP) between its position's UPDATE and its COMMIT: its row lock does not
// outlive the group's session time-out by much, so the member that takes the partition over
// records every message while the stopped one is still stopped; thawed, the stopped one writes
// nothing twice.
TEST_F(BatchRecorder, MemberFrozenInItsCommitReleasesItsLock) {
  CreateTables();
  // The UPDATE that moves the position on from 100 holds its row lock for 3 s inside the
  // statement (below the connection's read time-out), long enough to stop the member there.
  Exec(
      "CREATE TRIGGER trap AFTER UPDATE ON create_room_offsets FOR EACH ROW "
      "SET @held_in_commit = IF(OLD.next_offset = 100, SLEEP(3), 0)");
  setup_.recorder = kExactlyOnce;
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
  ProduceRecords(100);
  auto a = Start("a");
  ASSERT_TRUE(WaitForRecords(*a, 100, kBound)) << a->out();
  const auto sleeping = [&] {
    auto [rows, err] = MysqlQuery(conn_.get(),
                                  "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                                  "STATE = 'User sleep' AND INFO LIKE 'SET @held_in_commit%'");
    return err.ok() && !rows.empty() && *rows[0][0] != "0";
  };
  ProduceRecords(100, 100);
  ASSERT_TRUE(a->WaitUntil(sleeping, kBound)) << a->out();
  a->Signal(SIGSTOP);
  ProduceRecords(100, 200);
  auto b = Start("b");
  EXPECT_TRUE(WaitForRecords(*b, 300, 3 * kBound)) << b->out();
  std::printf("lock waits of the new owner: %d\n", CountContaining(b->out(), "(a lock wait:"));
  a->Signal(SIGCONT);
  ExpectCleanStop(*b);
  ExpectCleanStop(*a);
  EXPECT_EQ(ExpectAllRecorded(300), 0);
}

// A second member joins while the first writes batches: the rebalance takes partitions from a
// member with batches in flight, and every message is recorded once.
TEST_F(BatchRecorder, RebalanceMidBatch) {
  for (const char* mode : {kBatched, kExactlyOnce}) {
    SCOPED_TRACE(mode);
    const std::string tag = mode == kBatched ? "b" : "e";
    UseServer(env_, tag);
    CreateTables();
    Throttle(0.0005);
    setup_.topic = UniqueName("cr_rebalance_" + tag);
    setup_.group = setup_.topic;
    setup_.recorder = mode;
    ASSERT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
    constexpr int kMessages = 20000;
    ProduceRecords(kMessages);
    auto a = Start("a" + tag);
    ASSERT_TRUE(WaitForRecords(*a, 1000, kBound)) << a->out();
    auto b = Start("b" + tag);
    const auto split = [&] {
      const std::string held = HeldAfterLastRebalance(b->out(), setup_.topic);
      return !held.empty() && held != "[]";
    };
    ASSERT_TRUE(b->WaitUntil(split, kBound)) << a->out() << "\n" << b->out();
    EXPECT_LT(RowsPerRecord().size(), static_cast<std::size_t>(kMessages)) << "joined too late";
    EXPECT_TRUE(WaitForRecords(*a, kMessages, kBound)) << a->out() << "\n" << b->out();
    const int twice = ExpectAllRecorded(kMessages);
    EXPECT_EQ(twice, 0);
    ExpectCleanStop(*a);
    ExpectCleanStop(*b);
  }
}

// With four workers, every partition's messages are written in the order of the partition, in
// each delivery mode.
TEST_F(BatchRecorder, FourWorkersKeepPartitionOrder) {
  for (const char* mode : {"{workers: 4}", "{delivery: batched, workers: 4, batch_rows: 50}",
                           "{delivery: exactly-once, workers: 4, batch_rows: 50}"}) {
    SCOPED_TRACE(mode);
    const std::string tag = std::to_string(std::hash<std::string>{}(mode) % 1000);
    UseServer(env_, tag);
    CreateTables();
    setup_.topic = UniqueName("cr_workers_" + tag);
    setup_.recorder = mode;
    setup_.max_open = 5;
    ASSERT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
    constexpr int kPerPartition = 1500;
    std::vector<KafkaMessage> messages;
    for (int i = 0; i < kPerPartition; ++i) {
      for (int p = 0; p < 4; ++p) {
        messages.push_back({CreateRoomMessage(p * 100000 + i), "", p});
      }
    }
    ASSERT_TRUE(Produce(env_, setup_.topic, messages).ok());
    auto service = Start(tag);
    ASSERT_TRUE(WaitForRecords(*service, 4 * kPerPartition, kBound)) << service->out();
    std::map<std::int64_t, std::vector<std::int64_t>> per_partition;
    for (std::int64_t id : RecordsInOrder()) per_partition[id / 100000].push_back(id % 100000);
    ASSERT_EQ(per_partition.size(), 4u);
    for (const auto& [p, ids] : per_partition) {
      EXPECT_EQ(ids.size(), static_cast<std::size_t>(kPerPartition)) << p;
      const auto wrong = std::is_sorted_until(ids.begin(), ids.end());
      EXPECT_TRUE(wrong == ids.end())
          << p << ": " << *(wrong - 1) << " before " << *wrong << " at " << (wrong - ids.begin());
    }
    ExpectCleanStop(*service);
  }
}

// Exactly-once through three kill -9 while messages flow: every message recorded once.
TEST_F(BatchRecorder, ExactlyOnceThroughThreeKills) {
  CreateTables();
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
  setup_.recorder = kExactlyOnce;
  constexpr int kMessages = 60000;
  ProduceRecords(kMessages);
  for (int kill = 1; kill <= 3; ++kill) {
    auto service = Start(fmt::format("kill{}", kill));
    const std::size_t before = RowsPerRecord().size();
    ASSERT_TRUE(WaitForRecords(*service, before + 3000, kBound)) << service->out();
    service->Signal(SIGKILL);
    service->Finish(kBound);
  }
  EXPECT_LT(RowsPerRecord().size(), static_cast<std::size_t>(kMessages)) << "killed too late";
  auto last = Start("last");
  EXPECT_TRUE(WaitForRecords(*last, kMessages, kBound)) << last->out();
  EXPECT_EQ(ExpectAllRecorded(kMessages), 0);
  ExpectCleanStop(*last);
}

// A member frozen (SIGSTOP) past its session time-out while another takes its partitions, then
// thawed (SIGCONT): what it still writes for partitions it lost is refused, and every message is
// recorded once. Refused by the compare-and-set of its positions, or, when it was frozen inside
// a transaction, by the server, which has ended that transaction after the idle bound (the
// session time-out) and dropped its connection.
TEST_F(BatchRecorder, FrozenMemberIsRefused) {
  CreateTables();
  Throttle(0.0005);
  setup_.recorder = kExactlyOnce;
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
  constexpr int kBefore = 20000, kAfter = 20000, kMessages = kBefore + kAfter;
  // Round robin over the partitions, so that each has messages left after the take-over.
  const auto produce = [&](int n, int first) {
    std::vector<KafkaMessage> messages;
    for (int i = first; i < first + n; ++i) messages.push_back({CreateRoomMessage(i), "", i % 4});
    ASSERT_TRUE(Produce(env_, setup_.topic, messages).ok());
  };
  produce(kBefore, 0);
  auto a = Start("a");
  ASSERT_TRUE(WaitForRecords(*a, 1000, kBound)) << a->out();
  auto b = Start("b");
  const auto holds = [&](ServiceProcess& member, const std::string& partitions) {
    return [&member, partitions, this] {
      return HeldAfterLastRebalance(member.out(), setup_.topic) == partitions;
    };
  };
  const auto holds_half = [&](ServiceProcess& member) {
    return [&member, this] {
      const std::string held = HeldAfterLastRebalance(member.out(), setup_.topic);
      return std::count(held.begin(), held.end(), ' ') == 1;
    };
  };
  ASSERT_TRUE(b->WaitUntil(holds_half(*b), kBound)) << b->out();
  ASSERT_TRUE(a->WaitUntil(holds_half(*a), kBound)) << a->out();
  // Frozen with batches of its new share in flight.
  ASSERT_TRUE(WaitForRecords(*a, RowsPerRecord().size() + 1000, kBound)) << a->out();
  a->Signal(SIGSTOP);
  // The group drops the frozen member after its session time-out (30 s).
  ASSERT_TRUE(b->WaitUntil(holds(*b, "[0 1 2 3]"), 2 * kBound)) << b->out();
  // Thawed once the other member has moved every partition on from where the frozen one left.
  const auto positions = [&] {
    std::map<std::string, std::int64_t> at;
    auto [rows, err] = MysqlQuery(conn_.get(),
                                  "SELECT kafka_partition, next_offset FROM "
                                  "create_room_offsets");
    for (const MysqlRow& row : rows) at[*row[0]] = std::stoll(*row[1]);
    return at;
  };
  const auto frozen_at = positions();
  produce(kAfter, kBefore);
  ASSERT_TRUE(b->WaitUntil(
      [&] {
        const auto now = positions();
        return now.size() == 4 && std::all_of(now.begin(), now.end(), [&](const auto& p) {
                 return !frozen_at.count(p.first) || p.second > frozen_at.at(p.first);
               });
      },
      kBound))
      << b->out();
  const std::size_t written = RowsPerRecord().size();
  a->Signal(SIGCONT);
  EXPECT_TRUE(WaitForRecords(*b, kMessages, 2 * kBound)) << a->out() << "\n" << b->out();
  EXPECT_LT(written, static_cast<std::size_t>(kMessages)) << "thawed too late";
  EXPECT_EQ(ExpectAllRecorded(kMessages), 0);
  const int moved = CountContaining(a->out(), "was moved by another member of the group");
  const int ended = CountContaining(a->out(), "Error 2006 (HY000): Server has gone away") +
                    CountContaining(a->out(), "Error 2013 (HY000): Lost connection");
  // Whether the frozen member still had a batch to write when it was thawed depends on where
  // the stop landed; what must hold either way is above: every message recorded once.
  std::printf(
      "batches refused: thawed member %d by its positions, %d by its ended transaction; other "
      "member %d\n",
      moved, ended, CountContaining(b->out(), "was moved by another member"));
  ExpectCleanStop(*a);
  ExpectCleanStop(*b);
}

// With instance_id a member killed and started again takes its partitions back at once, instead
// of waiting out the session time-out of the killed one.
TEST_F(BatchRecorder, StaticMemberTakesItsPartitionsBack) {
  CreateTables();
  setup_.recorder = "{delivery: exactly-once, instance_id: recorder-test-a}";
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
  const auto holds_all = [&](ServiceProcess& member) {
    return [&member, this] {
      return HeldAfterLastRebalance(member.out(), setup_.topic) == "[0 1 2 3]";
    };
  };
  auto first = Start("first");
  ASSERT_TRUE(first->WaitUntil(holds_all(*first), kBound)) << first->out();
  ProduceRecords(500);
  ASSERT_TRUE(WaitForRecords(*first, 500, kBound)) << first->out();
  first->Signal(SIGKILL);
  first->Finish(kBound);
  const auto started = Clock::now();
  auto second = Start("second");
  ASSERT_TRUE(second->WaitUntil(holds_all(*second), kBound)) << second->out();
  EXPECT_LT(Clock::now() - started, 5s);
  ProduceRecords(500, 500);
  EXPECT_TRUE(WaitForRecords(*second, 1000, kBound)) << second->out();
  EXPECT_EQ(ExpectAllRecorded(1000), 0);
  ExpectCleanStop(*second);
}

// An account without UPDATE on the offsets table: each failed batch names what the account
// needs; once granted, every message is recorded once.
TEST_F(BatchRecorder, OffsetsTablePrivileges) {
  CreateTables();
  auto [root, root_err] = ConnectMysqlAsAdmin(env_);
  ASSERT_TRUE(root_err.ok()) << root_err.message();
  const std::string user = UniqueName("cr_eo");
  const std::string account = fmt::format("'{}'@'127.0.0.1'", user);
  for (const std::string& sql :
       {fmt::format("DROP USER IF EXISTS {}", account),
        fmt::format("CREATE USER {} IDENTIFIED BY 'eo-password'", account),
        fmt::format("GRANT SELECT, INSERT ON {}.create_room TO {}", setup_.database, account),
        fmt::format("GRANT SELECT, INSERT ON {}.create_room_offsets TO {}", setup_.database,
                    account)}) {
    ASSERT_TRUE(MysqlExec(root.get(), sql).ok()) << sql;
  }
  setup_.mysql.mysql_user = user;
  setup_.mysql.mysql_password = "eo-password";
  setup_.recorder = kExactlyOnce;
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
  auto service = Start("run");
  ProduceRecords(10);
  // The first batch inserts the partition's position; the next one must update it.
  ASSERT_TRUE(WaitForRecords(*service, 10, kBound)) << service->out();
  ProduceRecords(10, 10);
  const std::string line = fmt::format(
      "offsets table create_room_offsets: the database account needs SELECT, INSERT and UPDATE "
      "on it: Error 1142 (42000): UPDATE command denied to user '{}'@'127.0.0.1' for table ",
      user);
  ASSERT_TRUE(
      service->WaitUntil([&] { return CountContaining(service->out(), line) >= 2; }, kBound))
      << service->out();
  EXPECT_EQ(RowsPerRecord().size(), 10u);
  ASSERT_TRUE(MysqlExec(root.get(), fmt::format("GRANT UPDATE ON {}.create_room_offsets TO {}",
                                                setup_.database, account))
                  .ok());
  EXPECT_TRUE(WaitForRecords(*service, 20, kBound)) << service->out();
  EXPECT_EQ(ExpectAllRecorded(20), 0);
  ExpectCleanStop(*service);
  ASSERT_TRUE(MysqlExec(root.get(), fmt::format("DROP USER {}", account)).ok());
}

}  // namespace
}  // namespace cr::testing
