// The create-room service end to end: the real binary as a child process, reading a topic of the
// stack's Kafka and writing rows into the stack's MariaDB, through faults of both servers and
// stops of its own. Every message carries a recordid of its own, so that rows per recordid show
// what was lost and what was recorded twice.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "models/create_room.h"
#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/service_test.h"
#include "tests/integration/stack.h"

namespace cr::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Recorder = ServiceTest;

std::string ByteList(std::string_view value) {
  std::vector<unsigned> bytes(value.begin(), value.end());
  for (unsigned& b : bytes) b &= 0xFF;
  return fmt::format("[{}]", fmt::join(bytes, " "));
}

// Message values, in order on one partition, to the rows and lines they give; then the
// first-join lines and a clean stop.
TEST_F(Recorder, MessagesToRowsAndLines) {
  ASSERT_TRUE(CreateRoomTable(conn_.get()).ok());
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 3).ok());
  struct Case {
    std::string value;
    std::string row;  // clubid|createkey|creater|gameid|hashcode|recordid|region|roomkey|tmCreate|
                      // tmEnd|tmstart; empty: no row, the decode-failure line
  } cases[] = {
      {"{}", "0||0|0||0||0|||"},
      {R"({"clubid":101,"recordid":"2","region":"eu"})", ""},
      {R"({"CLUBID":"5","TMSTART":"s","Recordid":"3"})", "5||0|0||3||0|||s"},
      {R"({"recordid":"4","shard":"x","extra":{"clubid":"9"}})", "0||0|0||4||0|||"},
      {"", ""},
      {R"({"recordid":"6","clubid":" 7"})", "0||0|0||6||0|||"},
      {R"({"recordid":"7","clubid":"7.0"})", "0||0|0||7||0|||"},
      {R"({"recordid":"8","clubid":"0x10"})", "0||0|0||8||0|||"},
      {R"({"recordid":"9","clubid":"+7"})", "7||0|0||9||0|||"},
      {R"({"recordid":"10","clubid":"-7"})", "-7||0|0||10||0|||"},
      {R"({"recordid":"11","clubid":"9223372036854775808","roomkey":"-9223372036854775809"})",
       "0||0|0||11||0|||"},
      {"{\"recordid\":\"12\",\"region\":\"a\xFF"
       "b\"}",
       "0||0|0||12|a\xEF\xBF\xBD"
       "b|0|||"},
      {"null", ""},
      {" [1] ", ""},
      {CreateRoomMessage(999),
       "999|ck999|2998|7|h999|999|eu|100999|2024-05-01 10:00:00|2024-05-01 11:00:00|"
       "2024-05-01 10:01:00"},
  };
  std::vector<KafkaMessage> messages;
  for (const Case& c : cases) messages.push_back({c.value, "", 0});
  ASSERT_TRUE(Produce(env_, setup_.topic, messages).ok());

  auto service = Start("run");
  ASSERT_TRUE(WaitForRecords(*service, 11, kBound)) << service->out();
  auto [rows, err] = MysqlQuery(conn_.get(),
                                "SELECT CONCAT_WS('|',clubid,createkey,creater,gameid,hashcode,"
                                "recordid,region,roomkey,tmCreate,tmEnd,tmstart) "
                                "FROM create_room ORDER BY id");
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<std::string> got, want;
  for (const MysqlRow& row : rows) got.push_back(row[0].value_or("NULL"));
  const std::string out = service->out();
  for (const Case& c : cases) {
    if (!c.row.empty()) {
      want.push_back(c.row);
      continue;
    }
    const Error decode_err = models::DecodeCreateRoom(c.value).err;
    ASSERT_FALSE(decode_err.ok()) << c.value;
    const std::string line = fmt::format("msg json data: {} err {}  byte:{} ", c.value,
                                         decode_err.message(), ByteList(c.value));
    EXPECT_EQ(CountLines(out, "ERR", line), 1) << line << "\n" << out;
    EXPECT_NE(out.find("cr::ctrls::handleCreateRoom("), std::string::npos);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(CountContaining(out, "msg json data: null err null message  byte:[110 117 108 108] "),
            1);
  EXPECT_EQ(CountContaining(out, "larkspur insert err"), 0) << out;

  const std::string t = setup_.topic;
  const std::string first_join[] = {
      Line("starts up kafka consumer..."),
      Line("kafka consumer rebalance: &{rebalance start map[] map[] map[]}"),
      Line(fmt::format("kafka consumer rebalance: &{{rebalance OK map[{0}:[0 1 2]] map[] "
                       "map[{0}:[0 1 2]]}}",
                       t)),
  };
  std::size_t at = 0;
  for (const std::string& line : first_join) {
    at = out.find(line + "\n", at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << out;
    if (at == std::string::npos) break;
  }
  EXPECT_EQ(CountLines(out, "INF", first_join[0]), 1);

  ExpectCleanStop(*service);
  EXPECT_EQ(CountLines(service->out(), "INF", Line("stop kafka consumer...")), 1);
}

// Without brokers the consumer writes its creation error once and ends; the process runs on
// and stops normally.
TEST_F(Recorder, EmptyBrokerList) {
  setup_.brokers = "";
  auto service = Start("run");
  const std::string config_text =
      fmt::format(", config: {{[] {} {} 0 0}}", setup_.group, setup_.topic);
  ASSERT_TRUE(service->WaitUntil(
      [&] { return CountContaining(service->out(), config_text + "\n") == 1; }, kBound))
      << service->out();
  const std::string out = service->out();
  EXPECT_EQ(CountLines(out, "INF", Line("starts up kafka consumer...")), 1);
  const auto error_at = out.find("create kafka consumer error: ");
  ASSERT_NE(error_at, std::string::npos);
  EXPECT_NE(out.rfind(" [ERR] ", error_at), std::string::npos);
  EXPECT_TRUE(service->Running());
  ExpectCleanStop(*service);
  EXPECT_EQ(CountContaining(service->out(), "stop kafka consumer"), 0) << service->out();
  EXPECT_EQ(CountContaining(service->out(), "create kafka consumer error: "), 1);
}

// A broker down at start: the creation is tried again until the broker is up, then every
// message is recorded.
TEST_F(Recorder, BrokerComesUpAfterTheStart) {
  ASSERT_TRUE(CreateRoomTable(conn_.get()).ok());
  ScopedStack kafka(PrivateStackDir(), "kafka");
  ASSERT_TRUE(kafka.status().ok()) << kafka.status().message();
  ASSERT_TRUE(kafka.Run("kafka-stop").ok());
  setup_.brokers = kafka.env().kafka_brokers;
  auto service = Start("run");
  ASSERT_TRUE(service->WaitUntil(
      [&] { return CountContaining(service->out(), "create kafka consumer error: ") >= 2; },
      kBound))
      << service->out();
  ASSERT_TRUE(kafka.Run("kafka-start").ok());
  ASSERT_TRUE(CreateTopic(kafka.env(), setup_.topic, 2).ok());
  std::vector<std::string> values;
  for (int i = 0; i < 200; ++i) values.push_back(CreateRoomMessage(i));
  ASSERT_TRUE(ProduceValues(kafka.env(), setup_.topic, values).ok());
  EXPECT_TRUE(WaitForRecords(*service, 200, 2 * kBound)) << service->out();
  EXPECT_EQ(ExpectAllRecorded(200), 0);
  ExpectCleanStop(*service);
}

// The database stops while messages flow and starts again: the failed inserts are written to
// the log, handed over again and recorded; no message is lost.
TEST_F(Recorder, DatabaseStoppedMidStream) {
  ScopedStack mysql(PrivateStackDir(), "mysql");
  ASSERT_TRUE(mysql.status().ok()) << mysql.status().message();
  auto [db, db_err] = CreateTestDatabase(mysql.env(), name_);
  ASSERT_TRUE(db_err.ok()) << db_err.message();
  setup_.mysql = mysql.env();
  setup_.database = db;
  ASSERT_TRUE(Reconnect());
  ASSERT_TRUE(CreateRoomTable(conn_.get()).ok());
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
  constexpr int kBefore = 3000, kDuring = 500;
  ProduceRecords(kBefore);

  auto service = Start("run");
  ASSERT_TRUE(WaitForRecords(*service, 300, kBound)) << service->out();
  const int twice = RecordThroughDatabaseStop(mysql, *service, kBefore, kDuring);
  RecordProperty("duplicates", twice);
  const std::string out = service->out();
  // Each failed attempt writes the recorder's line and the consumer's.
  const int failures = CountContaining(out, "larkspur insert err :");
  EXPECT_EQ(CountContaining(out, "] handle error: "), failures);
  ExpectCleanStop(*service);
}

// Terminate while messages flow, then a restart: every message recorded exactly once.
TEST_F(Recorder, TerminateMidStreamThenRestart) {
  constexpr int kMessages = 4000;
  {
    auto first = StartOnBacklog(kMessages);
    ASSERT_FALSE(HasFailure());
    ExpectCleanStop(*first);
  }
  const std::size_t after_first = RowsPerRecord().size();
  EXPECT_LT(after_first, static_cast<std::size_t>(kMessages)) << "the stop came too late";
  auto second = Start("second");
  EXPECT_TRUE(WaitForRecords(*second, kMessages, kBound)) << second->out();
  EXPECT_EQ(ExpectAllRecorded(kMessages), 0);
  ExpectCleanStop(*second);
}

// Kill -9 while messages flow, then a restart: none lost; the rows recorded again are counted.
TEST_F(Recorder, KillMidStreamThenRestart) {
  constexpr int kMessages = 4000;
  {
    auto first = StartOnBacklog(kMessages);
    ASSERT_FALSE(HasFailure());
    first->Signal(SIGKILL);
    first->Finish(kBound);
  }
  auto second = Start("second");
  EXPECT_TRUE(WaitForRecords(*second, kMessages, kBound)) << second->out();
  const int twice = ExpectAllRecorded(kMessages);
  RecordProperty("duplicates", twice);
  std::printf("recorded again after kill -9: %d\n", twice);
  ExpectCleanStop(*second);
}

// Two processes in one group share a topic of four partitions: each holds some, and together
// they record every message once.
TEST_F(Recorder, TwoMembersShareTheGroup) {
  ASSERT_TRUE(CreateRoomTable(conn_.get()).ok());
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
  auto a = Start("a");
  auto b = Start("b");
  const auto split = [&] {
    const std::string held_a = HeldAfterLastRebalance(a->out(), setup_.topic);
    const std::string held_b = HeldAfterLastRebalance(b->out(), setup_.topic);
    return std::count(held_a.begin(), held_a.end(), ' ') == 1 &&
           std::count(held_b.begin(), held_b.end(), ' ') == 1;
  };
  ASSERT_TRUE(a->WaitUntil(split, 2 * kBound)) << a->out() << "\n" << b->out();
  constexpr int kMessages = 2000;
  ProduceRecords(kMessages);
  EXPECT_TRUE(WaitForRecords(*a, kMessages, kBound)) << a->out() << "\n" << b->out();
  EXPECT_EQ(ExpectAllRecorded(kMessages), 0);
  ExpectCleanStop(*a);
  ExpectCleanStop(*b);
}

// A missing table is the operator's to mend: the insert is tried again until the table exists.
// A row the table refuses for its content is written to the log and passed over.
TEST_F(Recorder, MissingTableRetriedRefusedRowPassedOver) {
  ASSERT_TRUE(CreateTopic(env_, setup_.topic, 1).ok());
  const std::string refused = R"({"recordid":"2","region":"far too long for eight"})";
  ASSERT_TRUE(
      ProduceValues(env_, setup_.topic, {CreateRoomMessage(1), refused, CreateRoomMessage(3)})
          .ok());
  auto service = Start("run");
  ASSERT_TRUE(service->WaitUntil(
      [&] { return CountContaining(service->out(), "larkspur insert err :Error 1146 ") >= 2; },
      kBound))
      << service->out();
  EXPECT_TRUE(RowsPerRecord().empty());
  // Made whole under another name, then swapped in at once.
  Exec(
      "CREATE TABLE create_room_next (id BIGINT AUTO_INCREMENT PRIMARY KEY, clubid BIGINT, "
      "createkey TEXT, creater BIGINT, gameid BIGINT, hashcode TEXT, recordid BIGINT, "
      "region VARCHAR(8), roomkey BIGINT, tmCreate TEXT, tmEnd TEXT, tmstart TEXT) "
      "DEFAULT CHARSET=utf8mb4");
  Exec("RENAME TABLE create_room_next TO create_room");
  ASSERT_TRUE(service->WaitUntil([&] { return RowsPerRecord().count(3) == 1; }, kBound))
      << service->out();
  const auto counts = RowsPerRecord();
  EXPECT_EQ(counts, (std::map<std::int64_t, int>{{1, 1}, {3, 1}}));
  const std::string out = service->out();
  EXPECT_EQ(CountLines(out, "ERR",
                       "larkspur insert err :Error 1406 (22001): Data too long for column "
                       "'region' at row 1"),
            1)
      << out;
  EXPECT_EQ(
      CountLines(out, "ERR",
                 "msg rejected by the database, acknowledged without a row. data: " + refused),
      1);
  EXPECT_EQ(CountContaining(out, "] handle error: Error 1406 "), 1);
  EXPECT_EQ(CountContaining(out, "larkspur insert err :Error 1146 "),
            CountContaining(out, "] handle error: Error 1146 "));
  ExpectCleanStop(*service);
}

}  // namespace
}  // namespace cr::testing
