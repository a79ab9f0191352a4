// The create-room service when its database misbehaves: a table that refuses every row, a server
// that stops and comes back, a server that stops answering. The real binary as a child process
// on the stack's Kafka and a MariaDB; every message carries a recordid of its own, so that rows
// per recordid show what was lost and what was recorded twice.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/stack.h"

namespace cr::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kBound = 60s;  // no step may take longer

int CountContaining(const std::string& out, std::string_view part) {
  int n = 0;
  for (auto at = out.find(part); at != std::string::npos; at = out.find(part, at + 1)) ++n;
  return n;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Reliability : public ::testing::Test {
 protected:
  // Each test on a MariaDB of its own, which it stops, freezes or alters.
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    env_ = Stack();
    mysql_ = std::make_unique<ScopedStack>(PrivateStackDir(), "mysql");
    ASSERT_TRUE(mysql_->status().ok()) << mysql_->status().message();
    auto [db, err] = CreateTestDatabase(mysql_->env(), name_);
    ASSERT_TRUE(err.ok()) << err.message();
    setup_ = {mysql_->env(), db, env_.kafka_brokers, UniqueName("cr_rel_" + name_),
              UniqueName("cr_rel_" + name_)};
    ASSERT_TRUE(Reconnect());
    ASSERT_TRUE(CreateRoomTable(conn_.get()).ok());
    ASSERT_TRUE(CreateTopic(env_, setup_.topic, 4).ok());
  }

  bool Reconnect() {
    auto [conn, err] = ConnectMysql(setup_.mysql, setup_.database);
    EXPECT_TRUE(err.ok()) << err.message();
    conn_ = std::move(conn);
    return err.ok();
  }

  // The service with the test's settings and `extra` YAML after them.
  std::unique_ptr<ServiceProcess> Start(const std::string& label, const std::string& extra = "") {
    return std::make_unique<ServiceProcess>(
        fmt::format("cr_rel_{}_{}", name_, label),
        ServiceProcess::Options{CREATE_ROOM_BINARY, "create-room", ServiceConfig(setup_) + extra,
                                false, "", ""});
  }

  void Exec(const std::string& sql) {
    const Error err = MysqlExec(conn_.get(), sql);
    ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
  }

  // Rows per recordid; empty while the server does not answer.
  std::map<std::int64_t, int> RowsPerRecord() { return testing::RowsPerRecord(conn_.get()); }

  std::size_t Recorded() { return RowsPerRecord().size(); }

  bool WaitForRecords(ServiceProcess& service, std::size_t n, std::chrono::milliseconds bound) {
    return service.WaitUntil([&] { return Recorded() >= n; }, bound);
  }

  void ProduceRecords(int n, int first = 0) {
    std::vector<std::string> values;
    for (int i = first; i < first + n; ++i) values.push_back(CreateRoomMessage(i));
    const Error err = ProduceValues(env_, setup_.topic, values);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // The recordids [0, n) without a row, and the rows beyond one per recordid.
  std::pair<std::set<std::int64_t>, int> Missing(int n) {
    const auto counts = RowsPerRecord();
    std::set<std::int64_t> missing;
    int extra = 0;
    for (int i = 0; i < n; ++i) {
      const auto it = counts.find(i);
      if (it == counts.end()) {
        missing.insert(i);
      } else {
        extra += it->second - 1;
      }
    }
    return {missing, extra};
  }

  // The pid of the test's mariadbd.
  int MysqlPid() const {
    int pid = 0;
    std::ifstream(mysql_->env().dir + "/mysql/pid") >> pid;
    return pid;
  }

  std::string name_;
  StackEnv env_;
  std::unique_ptr<ScopedStack> mysql_;
  ServiceSetup setup_;
  MysqlHandle conn_;
};

// A column narrowed for some seconds refuses every row. The first refusals pass as bad rows, each
// with its rejection line; then the guard takes the run for the table's fault, says so once and
// holds every partition until the column is widened again: nothing else is lost, nothing recorded
// twice, and the rows come again within about a second of the repair.
TEST_F(Reliability, NarrowedColumnIsHeldNotAcknowledged) {
  constexpr int kRun = 5, kBefore = 400, kDuring = 400;
  ProduceRecords(kBefore);
  auto service = Start("run", fmt::format("recorder: {{refusal_run: {}}}\n", kRun));
  ASSERT_TRUE(WaitForRecords(*service, kBefore, kBound)) << service->out();

  // "h<recordid>" is at least two characters. The rows there are cut to fit; the service's
  // sessions keep the server's strict mode and are refused.
  Exec("SET SESSION sql_mode = ''");
  Exec("ALTER TABLE create_room MODIFY hashcode VARCHAR(1)");
  ProduceRecords(kDuring, kBefore);
  const std::string kGuardLine = "every row is refused by the database: ";
  ASSERT_TRUE(
      service->WaitUntil([&] { return CountContaining(service->out(), kGuardLine) == 1; }, kBound))
      << service->out();
  // Held for a few seconds: the partitions keep trying, and nothing more is acknowledged.
  std::this_thread::sleep_for(3s);
  const std::string held = service->out();
  const auto widened = Clock::now();
  Exec("ALTER TABLE create_room MODIFY hashcode LONGTEXT");
  const std::size_t before_repair = Recorded();
  ASSERT_TRUE(service->WaitUntil([&] { return Recorded() > before_repair; }, kBound));
  const double first_row_s = Seconds(Clock::now() - widened);
  std::printf("first row %.2f s after the column was widened\n", first_row_s);
  RecordProperty("first_row_after_repair_ms", static_cast<int>(first_row_s * 1000));
  EXPECT_LT(first_row_s, 3.0);

  const auto [missing, extra] = [&] {
    service->WaitUntil([&] { return Recorded() >= kBefore + kDuring - kRun + 1; }, kBound);
    // The acknowledged ones can never come: give the rest a moment past that count.
    std::this_thread::sleep_for(1s);
    return Missing(kBefore + kDuring);
  }();
  const std::string out = service->out();
  const std::string kRejection = "msg rejected by the database, acknowledged without a row. data: ";
  // Only the refusals before the guard held were acknowledged, each with its line.
  EXPECT_EQ(static_cast<int>(missing.size()), kRun - 1) << out;
  EXPECT_EQ(CountContaining(out, kRejection), kRun - 1);
  for (std::int64_t id : missing) {
    EXPECT_EQ(CountContaining(out, kRejection + CreateRoomMessage(id) + "\n"), 1) << id;
  }
  EXPECT_EQ(CountContaining(held, kRejection), kRun - 1) << "acknowledged while held";
  EXPECT_EQ(extra, 0);
  EXPECT_EQ(CountContaining(out, kGuardLine), 1);
  EXPECT_NE(out.find(kGuardLine + std::to_string(kRun) + " in a row"), std::string::npos) << out;
  EXPECT_NE(out.find("the last for column hashcode: Error 1406 (22001): Data too long for "
                     "column 'hashcode' at row 1"),
            std::string::npos);
  EXPECT_EQ(CountContaining(out, "a row is accepted again after "), 1);

  service->Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(service->Finish(kBound), 0)) << service->out();
}

// The database stops while messages flow and comes back after long enough for the partitions'
// backoffs to have grown past seconds: the rows come again within about a second of the server
// answering, and nothing is lost.
TEST_F(Reliability, RecoveryAfterAnOutageIsPrompt) {
  constexpr int kBefore = 2000, kDuring = 400;
  ProduceRecords(kBefore);
  auto service = Start("run");
  ASSERT_TRUE(WaitForRecords(*service, kBefore, kBound)) << service->out();
  ASSERT_TRUE(mysql_->Run("mysql-stop").ok());
  ProduceRecords(kDuring, kBefore);
  // Every partition fails and waits; after 15 s of failures each backoff is past 6 s.
  ASSERT_TRUE(service->WaitUntil(
      [&] { return CountContaining(service->out(), "larkspur insert err :") >= 4; }, kBound));
  std::this_thread::sleep_for(15s);
  ASSERT_TRUE(mysql_->Run("mysql-start").ok());
  const auto answering = Clock::now();
  ASSERT_TRUE(Reconnect());
  ASSERT_TRUE(service->WaitUntil([&] { return Recorded() > kBefore; }, kBound)) << service->out();
  const double first_row_s = Seconds(Clock::now() - answering);
  ASSERT_TRUE(WaitForRecords(*service, kBefore + kDuring, kBound)) << service->out();
  const double all_rows_s = Seconds(Clock::now() - answering);
  std::printf("after the server answered: first row %.2f s, all rows %.2f s\n", first_row_s,
              all_rows_s);
  RecordProperty("first_row_after_outage_ms", static_cast<int>(first_row_s * 1000));
  EXPECT_LT(first_row_s, 3.0);
  const auto [missing, extra] = Missing(kBefore + kDuring);
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing";
  EXPECT_EQ(extra, 0);
  service->Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(service->Finish(kBound), 0)) << service->out();
}

// Continues a stopped process when it goes, so that no test leaves its server frozen.
class Frozen {
 public:
  explicit Frozen(int pid) : pid_(pid) { ok_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
  ~Frozen() { Thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  bool ok() const { return ok_; }
  void Thaw() {
    if (ok_) ::kill(pid_, SIGCONT);
    ok_ = false;
  }

 private:
  int pid_;
  bool ok_ = false;
};

// A server that stops answering (SIGSTOP) while messages flow: the insert in flight times out,
// and a stop ends within its bound instead of waiting for the server; after the server goes on,
// a new process records every message (an insert cut off by its time-out may have been written
// and is then recorded again: counted, allowed).
TEST_F(Reliability, FrozenServerStopIsBounded) {
  constexpr int kMessages = 3000;
  ProduceRecords(kMessages);
  std::size_t at_freeze = 0;
  {
    auto first = Start("first");
    ASSERT_TRUE(WaitForRecords(*first, kMessages / 10, kBound)) << first->out();
    Frozen frozen(MysqlPid());
    ASSERT_TRUE(frozen.ok());
    // Long enough for the insert in flight to be waiting on the server.
    std::this_thread::sleep_for(1s);
    const auto stop = Clock::now();
    first->Signal(SIGTERM);
    const auto status = first->Finish(kBound);
    const double stop_s = Seconds(Clock::now() - stop);
    std::printf("stop with the server frozen: %.2f s\n", stop_s);
    RecordProperty("frozen_stop_ms", static_cast<int>(stop_s * 1000));
    EXPECT_TRUE(ExitedWith(status, 0)) << first->out();
    EXPECT_LT(stop_s, 25.0) << first->out();
    EXPECT_NE(first->out().find("larkspur insert err :Error 2013 "), std::string::npos)
        << first->out();
    frozen.Thaw();
    ASSERT_TRUE(Reconnect());
    at_freeze = Recorded();
  }
  EXPECT_LT(at_freeze, static_cast<std::size_t>(kMessages)) << "the freeze came too late";
  auto second = Start("second");
  ASSERT_TRUE(WaitForRecords(*second, kMessages, kBound)) << second->out();
  const auto [missing, extra] = Missing(kMessages);
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing";
  RecordProperty("duplicates", extra);
  std::printf("recorded again after the freeze: %d\n", extra);
  second->Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(second->Finish(kBound), 0)) << second->out();
}

}  // namespace
}  // namespace cr::testing
