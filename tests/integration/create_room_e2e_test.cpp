// The create-room service end to end: the real binary as a child process, reading a topic of the
// stack's Kafka and writing rows into the stack's MariaDB, through faults of both servers and
// stops of its own. Every message carries a recordid of its own, so that rows per recordid show
// what was lost and what was recorded twice.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "models/create_room.h"
#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/stack.h"

namespace cr::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kBound = 60s;  // no step may take longer

const char kStopLines[] =
    "Received the signal to exit server\n"
    "To send cancel signal\n"
    "Waitgroup all done\n";

// The log lines in `out` whose level is `level` and whose message is `message`.
int CountLines(const std::string& out, std::string_view level, std::string_view message) {
  int n = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(fmt::format(" [{}] ", level));
    if (at != std::string::npos && line.find("): " + std::string(message), at) != std::string::npos &&
        line.ends_with(message)) {
      ++n;
    }
  }
  return n;
}

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    env_ = Stack();
    auto [db, err] = CreateTestDatabase(env_, "e2e_" + name_);
    ASSERT_TRUE(err.ok()) << err.message();
    setup_ = {env_, db, env_.kafka_brokers, UniqueName("cr_" + name_), UniqueName("cr_" + name_)};
    ASSERT_TRUE(Reconnect());
  }

  // A fresh observer connection to the test's database (after a restart of its server).
  bool Reconnect() {
    auto [conn, err] = ConnectMysql(setup_.mysql, setup_.database);
    EXPECT_TRUE(err.ok()) << err.message();
    conn_ = std::move(conn);
    return err.ok();
  }

  std::unique_ptr<ServiceProcess> Start(const std::string& label) {
    return std::make_unique<ServiceProcess>(
        fmt::format("cr_e2e_{}_{}", name_, label),
        ServiceProcess::Options{CREATE_ROOM_BINARY, "create-room", ServiceConfig(setup_), false,
                                "", ""});
  }

  void Exec(const std::string& sql) {
    const Error err = MysqlExec(conn_.get(), sql);
    ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
  }

  // Rows per recordid; empty while the table or the server is missing.
  std::map<std::int64_t, int> RowsPerRecord() { return testing::RowsPerRecord(conn_.get()); }

  // Waits until `n` distinct recordids have rows.
  bool WaitForRecords(ServiceProcess& service, std::size_t n, std::chrono::milliseconds bound) {
    return service.WaitUntil([&] { return RowsPerRecord().size() >= n; }, bound);
  }

  // Messages with recordids [0, n) spread over the topic's partitions.
  void ProduceRecords(int n, int first = 0) {
    std::vector<std::string> values;
    for (int i = first; i < first + n; ++i) values.push_back(CreateRoomMessage(i));
    const Error err = ProduceValues(env_, setup_.topic, values);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Checks that the records [0, n) all have rows; returns the rows beyond one per record.
  int ExpectAllRecorded(int n) {
    const auto counts = RowsPerRecord();
    int missing = 0, extra = 0;
    for (int i = 0; i < n; ++i) {
      const auto it = counts.find(i);
      if (it == counts.end()) {
        ++missing;
      } else {
        extra += it->second - 1;
      }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(n));
    return extra;
  }

  // The table, a topic of four partitions holding `n` messages, and a first service that has
  // recorded some of them and is still at work.
  std::unique_ptr<ServiceProcess> StartOnBacklog(int n) {
    EXPECT_TRUE(CreateRoomTable(conn_.get()).ok());
    EXPECT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
    ProduceRecords(n);
    auto first = Start("first");
    EXPECT_TRUE(WaitForRecords(*first, n / 8, kBound)) << first->out();
    return first;
  }

  // Stops with terminate: the three stop lines and status 0.
  static void ExpectCleanStop(ServiceProcess& service) {
    service.Signal(SIGTERM);
    const auto status = service.Finish(kBound);
    EXPECT_TRUE(ExitedWith(status, 0)) << service.out();
    EXPECT_EQ(service.err(), kStopLines);
  }

  std::string Line(std::string_view rest) const {
    return fmt::format("[{}] {}", setup_.topic, rest);
  }

  std::string name_;
  StackEnv env_;
  ServiceSetup setup_;
  MysqlHandle conn_;
};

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
      {"{\"recordid\":\"12\",\"region\":\"a\xFF" "b\"}", "0||0|0||12|a\xEF\xBF\xBD" "b|0|||"},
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
  EXPECT_EQ(CountContaining(out, "msg json data: null err null message  byte:[110 117 108 108] "), 1);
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
      [&] { return CountContaining(service->out(), "create kafka consumer error: ") >= 2; }, kBound))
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
  ASSERT_TRUE(mysql.Run("mysql-stop").ok());
  ASSERT_TRUE(service->WaitUntil(
      [&] { return CountContaining(service->out(), "larkspur insert err :") >= 3; }, kBound));
  ProduceRecords(kDuring, kBefore);
  ASSERT_TRUE(mysql.Run("mysql-start").ok());
  ASSERT_TRUE(Reconnect());
  EXPECT_TRUE(WaitForRecords(*service, kBefore + kDuring, 2 * kBound)) << service->out();
  const int twice = ExpectAllRecorded(kBefore + kDuring);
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

// The partitions the member holds after its last completed rebalance, as "[a b]"; empty before.
std::string HeldAfterLastRebalance(const std::string& out, const std::string& topic) {
  const std::string ok = "rebalance OK ";
  const auto at = out.rfind(ok);
  if (at == std::string::npos) return "";
  const std::string current = " map[" + topic + ":";
  const auto end = out.find("]]}\n", at);
  const auto start = out.rfind(current, end);
  if (end == std::string::npos || start == std::string::npos || start < at) return "";
  return out.substr(start + current.size(), end + 1 - start - current.size());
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
  ASSERT_TRUE(ProduceValues(env_, setup_.topic,
                            {CreateRoomMessage(1), refused, CreateRoomMessage(3)})
                  .ok());
  auto service = Start("run");
  ASSERT_TRUE(service->WaitUntil(
      [&] { return CountContaining(service->out(), "larkspur insert err :Error 1146 ") >= 2; },
      kBound))
      << service->out();
  EXPECT_TRUE(RowsPerRecord().empty());
  // Made whole under another name, then swapped in at once.
  Exec("CREATE TABLE create_room_next (id BIGINT AUTO_INCREMENT PRIMARY KEY, clubid BIGINT, "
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
  EXPECT_EQ(CountLines(out, "ERR",
                       "msg rejected by the database, acknowledged without a row. data: " +
                           refused),
            1);
  EXPECT_EQ(CountContaining(out, "] handle error: Error 1406 "), 1);
  EXPECT_EQ(CountContaining(out, "larkspur insert err :Error 1146 "),
            CountContaining(out, "] handle error: Error 1146 "));
  ExpectCleanStop(*service);
}

}  // namespace
}  // namespace cr::testing
