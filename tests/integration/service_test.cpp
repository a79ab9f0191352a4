/*
 * Sets up an end-to-end run of the service and judges it by its log text and the rows it leaves in
 * the database. SetUp makes the database, the names in setup_ and the connection conn_, but no
 * tables, topic or process. Start hands the child the configuration setup_ describes at that
 * moment, so changes to it must come before. Record numbers tie producing to checking:
 * ProduceRecords sends a range and ExpectAllRecorded looks for 0 to n - 1.
 */
#include "tests/integration/service_test.h"

#include <fmt/format.h>
#include <signal.h>

#include <sstream>
#include <vector>

namespace cr::testing {

int CountLines(const std::string& out, std::string_view level, std::string_view message) {
  int n = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(fmt::format(" [{}] ", level));
    // The message must follow "): " and also end the line, so a longer message that begins with
    // the same words is not counted.
    if (at != std::string::npos &&
        line.find("): " + std::string(message), at) != std::string::npos &&
        line.ends_with(message)) {
      ++n;
    }
  }
  return n;
}

std::string HeldAfterLastRebalance(const std::string& out, const std::string& topic) {
  const std::string ok = "rebalance OK ";
  const auto at = out.rfind(ok);
  if (at == std::string::npos) return "";
  const std::string current = " map[" + topic + ":";
  const auto end = out.find("]]}\n", at);
  // For a last map of "map[t:[0 1]]}" the result is "[0 1]". Searching back from the end takes the
  // topic's last map, and a match before at belongs to older output and gives an empty result.
  const auto start = out.rfind(current, end);
  if (end == std::string::npos || start == std::string::npos || start < at) return "";
  return out.substr(start + current.size(), end + 1 - start - current.size());
}

void ServiceTest::SetUp() {
  name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  env_ = Stack();
  auto [db, err] = CreateTestDatabase(env_, "e2e_" + name_);
  ASSERT_TRUE(err.ok()) << err.message();
  setup_ = {env_, db, env_.kafka_brokers, UniqueName("cr_" + name_), UniqueName("cr_" + name_)};
  ASSERT_TRUE(Reconnect());
}

bool ServiceTest::Reconnect() {
  auto [conn, err] = ConnectMysql(setup_.mysql, setup_.database);
  EXPECT_TRUE(err.ok()) << err.message();
  conn_ = std::move(conn);
  return err.ok();
}

std::unique_ptr<ServiceProcess> ServiceTest::Start(const std::string& label) {
  // A second process in one test needs another label, as the constructor empties the folder of
  // that name.
  return std::make_unique<ServiceProcess>(
      fmt::format("cr_e2e_{}_{}", name_, label),
      ServiceProcess::Options{CREATE_ROOM_BINARY, "create-room", ServiceConfig(setup_), false, "",
                              ""});
}

void ServiceTest::Exec(const std::string& sql) {
  const Error err = MysqlExec(conn_.get(), sql);
  ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
}

void ServiceTest::CreateTables() {
  ASSERT_TRUE(CreateRoomTable(conn_.get()).ok());
  const Error err = CreateOffsetsTable(conn_.get());
  ASSERT_TRUE(err.ok()) << err.message();
}

void ServiceTest::Throttle(double seconds) {
  // A trigger may not return a result set, so the result of SLEEP goes into a variable. The delay
  // is per row: 10 rows at 0.1 take about a second.
  Exec(fmt::format(
      "CREATE TRIGGER throttle BEFORE INSERT ON create_room FOR EACH ROW SET @slept = SLEEP({})",
      seconds));
}

void ServiceTest::Unthrottle() { Exec("DROP TRIGGER IF EXISTS throttle"); }

std::map<std::int64_t, int> ServiceTest::RowsPerRecord() {
  return testing::RowsPerRecord(conn_.get());
}

bool ServiceTest::WaitForRecords(ServiceProcess& service, std::size_t n,
                                 std::chrono::milliseconds bound) {
  return service.WaitUntil([&] { return RowsPerRecord().size() >= n; }, bound);
}

void ServiceTest::ProduceRecords(int n, int first) {
  std::vector<std::string> values;
  for (int i = first; i < first + n; ++i) values.push_back(CreateRoomMessage(i));
  const Error err = ProduceValues(env_, setup_.topic, values);
  ASSERT_TRUE(err.ok()) << err.message();
}

int ServiceTest::ExpectAllRecorded(int n) {
  const auto counts = RowsPerRecord();
  int missing = 0, extra = 0;
  for (int i = 0; i < n; ++i) {
    const auto it = counts.find(i);
    if (it == counts.end()) {
      ++missing;
    } else {
      // A record with three rows adds 2: duplicates are returned for the caller to judge, while a
      // missing record fails the test here.
      extra += it->second - 1;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(n));
  return extra;
}

std::unique_ptr<ServiceProcess> ServiceTest::StartOnBacklog(int n) {
  EXPECT_TRUE(CreateRoomTable(conn_.get()).ok());
  EXPECT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
  ProduceRecords(n);
  auto first = Start("first");
  // Returns once an eighth is in, 100 of 800, so the caller can act while the backlog is being
  // worked off; below 8 records it waits for none.
  EXPECT_TRUE(WaitForRecords(*first, n / 8, kBound)) << first->out();
  return first;
}

int ServiceTest::RecordThroughDatabaseStop(ScopedStack& mysql, ServiceProcess& service, int before,
                                           int during) {
  EXPECT_TRUE(mysql.Run("mysql-stop").ok());
  EXPECT_TRUE(service.WaitUntil(
      [&] { return CountContaining(service.out(), "larkspur insert err :") >= 3; }, kBound));
  ProduceRecords(during, before);
  EXPECT_TRUE(mysql.Run("mysql-start").ok());
  // The stop ended the old connection, and the row counts below are read through conn_.
  EXPECT_TRUE(Reconnect());
  EXPECT_TRUE(WaitForRecords(service, before + during, 2 * kBound)) << service.out();
  return ExpectAllRecorded(before + during);
}

void ServiceTest::ExpectCleanStop(ServiceProcess& service) {
  service.Signal(SIGTERM);
  const auto status = service.Finish(kBound);
  EXPECT_TRUE(ExitedWith(status, 0)) << service.out();
  EXPECT_EQ(service.err(), kStopLines);
}

std::string ServiceTest::Line(std::string_view rest) const {
  return fmt::format("[{}] {}", setup_.topic, rest);
}

}  // namespace cr::testing
