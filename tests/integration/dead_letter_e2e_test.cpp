// The dead-letter table end to end: the real create-room binary with
// recorder.dead_letter_table set, a one-partition topic of the stack's Kafka, and a create_room
// table whose region column is narrow enough to refuse rows.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/kafka/consumer.h"
#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/stack.h"

namespace cr::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kBound = 60s;
constexpr char kTable[] = "create_room_dead_letters";

// A message that the region column refuses.
std::string RefusedMessage(int recordid) {
  return fmt::format(R"({{"recordid":"{}","region":"longer than eight bytes"}})", recordid);
}

// Runs create-room-replay with `args` (a shell word list); its exit status and both streams.
std::pair<int, std::string> Replay(const std::string& args) {
  const std::string command = fmt::format("'{}' {} 2>&1", CREATE_ROOM_REPLAY_BINARY, args);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class DeadLetters : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    env_ = Stack();
    setup_ = {env_, "", env_.kafka_brokers, UniqueName("dl_" + name_), UniqueName("dl_" + name_)};
    setup_.recorder = fmt::format("{{dead_letter_table: {}}}", kTable);
  }

  // A fresh database on `mysql` with both tables, and the topic.
  void Prepare(const StackEnv& mysql) {
    auto [db, err] = CreateTestDatabase(mysql, "dl_" + name_);
    ASSERT_TRUE(err.ok()) << err.message();
    setup_.mysql = mysql;
    setup_.database = db;
    ASSERT_TRUE(Reconnect());
    ASSERT_TRUE(CreateRoomTable(conn_.get()).ok());
    Exec("ALTER TABLE create_room MODIFY region VARCHAR(8) NOT NULL");
    ASSERT_TRUE(CreateDeadLetterTable(conn_.get()).ok());
    ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
  }

  bool Reconnect() {
    auto [conn, err] = ConnectMysql(setup_.mysql, setup_.database);
    EXPECT_TRUE(err.ok()) << err.message();
    conn_ = std::move(conn);
    return err.ok();
  }

  void Exec(const std::string& sql) {
    const Error err = MysqlExec(conn_.get(), sql);
    ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
  }

  std::vector<MysqlRow> Query(const std::string& sql) {
    auto [rows, err] = MysqlQuery(conn_.get(), sql);
    EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
    return rows;
  }

  // Rows of create_room for `recordid`; -1 while it cannot be read.
  int Rows(int recordid) {
    auto [rows, err] = MysqlQuery(
        conn_.get(), fmt::format("SELECT COUNT(*) FROM create_room WHERE recordid={}", recordid));
    return err.ok() && rows.size() == 1 ? std::stoi(*rows[0][0]) : -1;
  }

  // The dead letters as (offset, reason, key, value), in offset order.
  std::vector<MysqlRow> Letters() {
    return Query(
        fmt::format("SELECT kafka_offset, reason, message_key, message_value FROM {} "
                    "ORDER BY kafka_offset",
                    kTable));
  }

  std::unique_ptr<ServiceProcess> Start(const std::string& label) {
    return std::make_unique<ServiceProcess>(
        fmt::format("cr_dl_{}_{}", name_, label),
        ServiceProcess::Options{CREATE_ROOM_BINARY, "create-room", ServiceConfig(setup_), false, "",
                                ""});
  }

  static void Stop(ServiceProcess& service) {
    ASSERT_TRUE(service.WaitForSignalLoop(kBound)) << service.out();
    service.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(service.Finish(kBound), 0)) << service.err();
  }

  std::string name_;
  StackEnv env_;
  ServiceSetup setup_;
  MysqlHandle conn_;
};

// One dead letter per undecodable and per refused message, with its exact bytes and key, the
// service's lines as without the table; a redelivery of the same offsets writes none again.
TEST_F(DeadLetters, OnePerMessageWithItsBytesAlsoWhenRedelivered) {
  Prepare(env_);
  const std::string undecodable("{\"recordid\":\"2\",\x00\xFF}", 19);
  const std::vector<KafkaMessage> messages = {
      {CreateRoomMessage(1), "", 0},
      {undecodable, "", 0},
      {RefusedMessage(3), std::string("key\x00\xFE", 5), 0},
      {CreateRoomMessage(4), "", 0},
  };
  ASSERT_TRUE(Produce(env_, setup_.topic, messages).ok());
  const std::vector<MysqlRow> want = {
      {"1", "undecodable", std::nullopt, undecodable},
      {"2", "refused", messages[2].key, messages[2].value},
  };
  {
    auto service = Start("first");
    ASSERT_TRUE(service->WaitUntil([&] { return Rows(4) == 1; }, kBound)) << service->out();
    EXPECT_EQ(Letters(), want);
    const std::string out = service->out();
    EXPECT_EQ(CountContaining(out, "msg json data: "), 1) << out;
    EXPECT_EQ(CountContaining(out, "larkspur insert err :Error 1406 "), 1);
    EXPECT_EQ(CountContaining(out,
                              "msg rejected by the database, acknowledged without a row. "
                              "data: " +
                                  RefusedMessage(3)),
              1);
    EXPECT_EQ(CountContaining(out, "dead letter"), 0) << out;
    Stop(*service);
  }
  ASSERT_TRUE(CommitGroupOffset(env_, setup_.group, setup_.topic, 0, 0).ok());
  auto again = Start("again");
  ASSERT_TRUE(again->WaitUntil([&] { return Rows(4) == 2; }, kBound)) << again->out();
  EXPECT_EQ(CountContaining(again->out(), "msg rejected by the database"), 1) << again->out();
  EXPECT_EQ(Letters(), want);
  Stop(*again);
}

// The database stops while a dead letter is due: the write fails, the message is handed over
// again until the server is back, then kept once; the message after it is recorded too.
TEST_F(DeadLetters, DatabaseStoppedWhileDueRetriedNothingLost) {
  ScopedStack mysql(PrivateStackDir(), "mysql");
  ASSERT_TRUE(mysql.status().ok()) << mysql.status().message();
  Prepare(mysql.env());
  ASSERT_TRUE(ProduceValues(env_, setup_.topic, {CreateRoomMessage(1)}).ok());
  auto service = Start("run");
  ASSERT_TRUE(service->WaitUntil([&] { return Rows(1) == 1; }, kBound)) << service->out();
  ASSERT_TRUE(mysql.Run("mysql-stop").ok());
  const std::string undecodable = "{not json \xFF";
  ASSERT_TRUE(ProduceValues(env_, setup_.topic, {undecodable, CreateRoomMessage(2)}).ok());
  const std::string failed =
      fmt::format("] handle error: dead letter not written to {}: Error ", kTable);
  ASSERT_TRUE(
      service->WaitUntil([&] { return CountContaining(service->out(), failed) >= 2; }, kBound))
      << service->out();
  ASSERT_TRUE(mysql.Run("mysql-start").ok());
  ASSERT_TRUE(Reconnect());
  ASSERT_TRUE(service->WaitUntil([&] { return Rows(2) == 1; }, 2 * kBound)) << service->out();
  EXPECT_EQ(Letters(), (std::vector<MysqlRow>{{"1", "undecodable", std::nullopt, undecodable}}));
  EXPECT_EQ(Rows(1), 1);
  // Each try logs the decoding failure again, and each failed write the consumer's line.
  const std::string out = service->out();
  EXPECT_EQ(CountContaining(out, "msg json data: "), CountContaining(out, failed) + 1) << out;
  Stop(*service);
}

// Refused rows replayed after the column is widened: a dry run first (by reason, id and time),
// then each refused row recorded once, in order; a second replay sends nothing. An undecodable
// letter replayed to a topic of its own arrives with its exact key and value.
TEST_F(DeadLetters, ReplayAfterWideningGivesTheRowsOnce) {
  Prepare(env_);
  const std::string undecodable("\x00\xFFnot json", 10);
  const std::string key("k\x00\xFE", 3);
  ASSERT_TRUE(Produce(env_, setup_.topic,
                      {{CreateRoomMessage(1), "", 0},
                       {RefusedMessage(2), "two", 0},
                       {CreateRoomMessage(3), "", 0},
                       {RefusedMessage(4), "", 0},
                       {undecodable, key, 0},
                       {RefusedMessage(5), "five", 0},
                       {CreateRoomMessage(6), "", 0}})
                  .ok());
  auto service = Start("run");
  ASSERT_TRUE(service->WaitUntil([&] { return Rows(6) == 1; }, kBound)) << service->out();
  const auto ids = Query(fmt::format("SELECT id FROM {} ORDER BY id", kTable));
  ASSERT_EQ(ids.size(), 4u);
  const std::string config = fmt::format("--config '{}/create-room.yaml'", service->dir());
  // The letters' ids are consecutive: refused 2, refused 4, undecodable, refused 5.
  const long first = std::stol(*ids[0][0]);
  ASSERT_EQ(std::stol(*ids[3][0]), first + 3);
  const auto id = [&](int i) { return first + i; };
  const struct {
    std::string args;
    int count;
    std::string ids;  // the line listing them
  } dry_runs[] = {
      {"", 4, fmt::format("ids: {}-{}\n", id(0), id(3))},
      {"--reason refused", 3, fmt::format("ids: {}-{},{}\n", id(0), id(1), id(3))},
      {"--reason=undecodable", 1, fmt::format("ids: {}\n", id(2))},
      {fmt::format("--from-id {} --to-id {}", id(1), id(2)), 2,
       fmt::format("ids: {}-{}\n", id(1), id(2))},
      {"--since 2000-01-01 --reason refused", 3,
       fmt::format("ids: {}-{},{}\n", id(0), id(1), id(3))},
      {"--until '2000-01-01 00:00'", 0, ""},
  };
  for (const auto& run : dry_runs) {
    const auto [status, out] = Replay(config + " " + run.args);
    EXPECT_EQ(status, 0) << run.args << ": " << out;
    EXPECT_EQ(out, fmt::format("{} dead letters of {} would be sent to topic {} (dry run; --send "
                               "sends them)\n",
                               run.count, kTable, setup_.topic) +
                       run.ids)
        << run.args;
  }
  EXPECT_EQ(Rows(2), 0);

  Exec("ALTER TABLE create_room MODIFY region LONGTEXT NOT NULL");
  auto [status, out] = Replay(config + " --reason refused --send");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, fmt::format("3 dead letters of {} sent to topic {} and marked replayed\n", kTable,
                             setup_.topic));
  std::tie(status, out) = Replay(config + " --reason refused --send");
  EXPECT_EQ(out, fmt::format("0 dead letters of {} sent to topic {} and marked replayed\n", kTable,
                             setup_.topic));
  // A last message shows that everything before it on the partition has been handled.
  ASSERT_TRUE(ProduceValues(env_, setup_.topic, {CreateRoomMessage(7)}).ok());
  ASSERT_TRUE(service->WaitUntil([&] { return Rows(7) == 1; }, kBound)) << service->out();
  const auto order = Query("SELECT recordid FROM create_room ORDER BY id");
  std::vector<std::string> recordids;
  for (const MysqlRow& row : order) recordids.push_back(*row[0]);
  EXPECT_EQ(recordids, (std::vector<std::string>{"1", "3", "6", "2", "4", "5", "7"}));
  EXPECT_EQ(Query(fmt::format("SELECT reason, replayed IS NOT NULL FROM {} ORDER BY id", kTable)),
            (std::vector<MysqlRow>{
                {"refused", "1"}, {"refused", "1"}, {"undecodable", "0"}, {"refused", "1"}}));
  Stop(*service);

  const std::string other = UniqueName("dl_replayed");
  ASSERT_TRUE(CreateTopic(env_, other, 1).ok());
  std::tie(status, out) =
      Replay(fmt::format("{} --reason undecodable --topic {} --send", config, other));
  EXPECT_EQ(status, 0) << out;
  auto [reader, err] = kafka::ConsumerGroup::Create({{env_.kafka_brokers}, other, {other}});
  ASSERT_TRUE(err.ok()) << err.message();
  std::optional<kafka::ConsumedMessage> got;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    kafka::Event event = reader->Poll(100ms);
    if (auto* m = std::get_if<kafka::ConsumedMessage>(&event)) got = *m;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, undecodable);
  EXPECT_EQ(got->key, key);
  EXPECT_TRUE(reader->Close().ok());
}

// A run of refusals is the table's fault: only the refusals before the guard holds are kept as
// dead letters; the held rows are written once the column is widened, and a replay brings the
// kept ones, so that every message ends as one row.
TEST_F(DeadLetters, RunOfRefusalsHeldNotKept) {
  constexpr int kRun = 3, kRefused = 6;
  Prepare(env_);
  setup_.recorder = fmt::format("{{dead_letter_table: {}, refusal_run: {}, refusal_window_ms: -1}}",
                                kTable, kRun);
  std::vector<std::string> values = {CreateRoomMessage(1)};
  for (int i = 2; i < 2 + kRefused; ++i) values.push_back(RefusedMessage(i));
  ASSERT_TRUE(ProduceValues(env_, setup_.topic, values).ok());
  auto service = Start("run");
  ASSERT_TRUE(service->WaitUntil(
      [&] {
        return CountContaining(service->out(), "every row is refused by the database: ") == 1;
      },
      kBound))
      << service->out();
  EXPECT_EQ(Query(fmt::format("SELECT kafka_offset, reason FROM {} ORDER BY id", kTable)),
            (std::vector<MysqlRow>{{"1", "refused"}, {"2", "refused"}}));
  Exec("ALTER TABLE create_room MODIFY region LONGTEXT NOT NULL");
  ASSERT_TRUE(service->WaitUntil([&] { return Rows(1 + kRefused) == 1; }, kBound))
      << service->out();
  EXPECT_EQ(Letters().size(), 2u);
  const auto [status, out] =
      Replay(fmt::format("--config '{}/create-room.yaml' --send", service->dir()));
  EXPECT_EQ(status, 0) << out;
  ASSERT_TRUE(service->WaitUntil([&] { return Rows(2) == 1 && Rows(3) == 1; }, kBound))
      << service->out();
  for (int i = 1; i < 2 + kRefused; ++i) EXPECT_EQ(Rows(i), 1) << i;
  Stop(*service);
}

// In the batched modes a batch's dead letters go in its transaction: while the dead-letter table
// is missing no row of the batch is committed (nor, exactly-once, its position); once the table
// exists the batch is written whole, each row and each dead letter once.
TEST_F(DeadLetters, BatchIsNotCommittedWithoutItsDeadLetters) {
  for (const char* mode : {"batched", "exactly-once"}) {
    SCOPED_TRACE(mode);
    name_ = fmt::format("BatchNeedsLetters_{}", mode[0]);
    setup_.topic = setup_.group = UniqueName("dl_" + name_);
    Prepare(env_);
    ASSERT_TRUE(CreateOffsetsTable(conn_.get()).ok());
    Exec(fmt::format("DROP TABLE {}", kTable));
    setup_.recorder =
        fmt::format("{{delivery: {}, batch_wait_ms: 200, dead_letter_table: {}}}", mode, kTable);
    const std::string undecodable("[\"not an object\"]\xFF");
    ASSERT_TRUE(
        ProduceValues(env_, setup_.topic,
                      {CreateRoomMessage(1), RefusedMessage(2), undecodable, CreateRoomMessage(4)})
            .ok());
    auto service = Start(mode);
    const std::string failed = fmt::format("dead letter not written to {}: Error 1146 ", kTable);
    ASSERT_TRUE(
        service->WaitUntil([&] { return CountContaining(service->out(), failed) >= 2; }, kBound))
        << service->out();
    EXPECT_EQ(Rows(1), 0);
    EXPECT_EQ(Rows(4), 0);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM create_room_offsets"), (std::vector<MysqlRow>{{"0"}}));
    ASSERT_TRUE(CreateDeadLetterTable(conn_.get()).ok());
    ASSERT_TRUE(service->WaitUntil([&] { return Rows(4) == 1; }, kBound)) << service->out();
    EXPECT_EQ(Rows(1), 1);
    EXPECT_EQ(Rows(2), 0);
    EXPECT_EQ(Letters(), (std::vector<MysqlRow>{{"1", "refused", std::nullopt, RefusedMessage(2)},
                                                {"2", "undecodable", std::nullopt, undecodable}}));
    Stop(*service);
  }
}

}  // namespace
}  // namespace cr::testing
