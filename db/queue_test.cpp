#include "db/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/driver.h"
#include "platform/sql/sql.h"
#include "tests/support/scripted_driver.h"

namespace cr::db {
namespace {

using namespace std::chrono_literals;

constexpr auto kShortPoll = 5ms;
constexpr auto kPatience = 10s;  // bound on waits that should end much sooner

// What the fake connections of one test saw: "start X" and "end X" per statement X, in order.
// Statements starting with "FAIL" fail; "BLOCK" waits until the statement gate opens; every
// Connect waits until the connect gate opens.
class Recorder {
 public:
  void Exec(const std::string& query) {
    std::unique_lock lock(mu_);
    events_.push_back("start " + query);
    if (++in_flight_ > 1) overlapped_ = true;
    changed_.notify_all();
    if (query == "BLOCK") changed_.wait(lock, [this] { return statements_open_; });
    --in_flight_;
    events_.push_back("end " + query);
    changed_.notify_all();
  }
  void Connect() {
    std::unique_lock lock(mu_);
    ++connects_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return connects_open_; });
  }

  void SetStatementGate(bool open) { SetGate(statements_open_, open); }
  void SetConnectGate(bool open) { SetGate(connects_open_, open); }

  // Waits until `n` events are recorded (or kPatience passes) and returns all of them.
  std::vector<std::string> WaitForEvents(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kPatience, [&] { return events_.size() >= n; });
    return events_;
  }
  // Waits until `n` connects have begun; false when kPatience passed first.
  bool WaitForConnects(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return connects_ >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Overlapped() {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

 private:
  void SetGate(bool& gate, bool open) {
    std::lock_guard lock(mu_);
    gate = open;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  int in_flight_ = 0;
  bool overlapped_ = false;
  bool statements_open_ = true;
  bool connects_open_ = true;
  int connects_ = 0;
};

// A handle on a pool of a scripted driver, registered under a name of the running test's own,
// whose statements and connects go through `recorder`.
struct FakeDatabase {
  FakeDatabase() {
    std::string name = std::string("queue-test-") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto driver = std::make_shared<cr::testing::ScriptedDriver>();
    driver->Respond([recorder = recorder](std::string_view query, std::span<const Value>) {
      recorder->Exec(std::string(query));
      cr::testing::Script s;
      if (query.starts_with("FAIL")) {
        s.query_error = Error("fake: statement failed", 1064);
      } else {
        s.exec = sql::ExecResult({0, {}}, {1, {}});
      }
      return s;
    });
    driver->OnConnect([recorder = recorder](std::string_view) {
      recorder->Connect();
      return Error();
    });
    sql::driver::Register(name, driver);
    db.DB = sql::Pool::Open(name, "").value;
  }
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  Database db;
};

// A queue of its own with a short poll interval and its worker running.
struct RunningQueue {
  queueList queue{kShortPoll};
  std::jthread worker{[this] { queue.Start(); }};
};

std::vector<std::string> Ran(std::initializer_list<std::string> statements) {
  std::vector<std::string> events;
  for (const std::string& s : statements) {
    events.push_back("start " + s);
    events.push_back("end " + s);
  }
  return events;
}

TEST(QueueList, RunsStatementsOneAtATimeInPushOrder) {
  FakeDatabase fake;
  RunningQueue q;
  for (const char* s : {"a", "b", "c"}) q.queue.Push(QueueItem{fake.db, s, {}});

  EXPECT_EQ(fake.recorder->WaitForEvents(6), Ran({"a", "b", "c"}));
  EXPECT_FALSE(fake.recorder->Overlapped());
  q.queue.Stop();
}

TEST(QueueList, FailedStatementsAreDiscardedAndTheNextOneRuns) {
  FakeDatabase fake;
  Database no_pool;
  FakeDatabase closed;
  closed.db.Close();
  RunningQueue q;
  q.queue.Push(QueueItem{fake.db, "FAIL syntax", {}});
  q.queue.Push(QueueItem{no_pool, "x", {}});
  q.queue.Push(QueueItem{closed.db, "y", {}});
  q.queue.Push(QueueItem{fake.db, "after", {1, "two"}});

  // The handles without a usable pool never reach a connection.
  EXPECT_EQ(fake.recorder->WaitForEvents(4), Ran({"FAIL syntax", "after"}));
  EXPECT_TRUE(closed.recorder->Events().empty());
  q.queue.Stop();
}

TEST(QueueList, StopOnAnIdleQueueEndsTheWorkerForGood) {
  FakeDatabase fake;
  RunningQueue q;
  // Two callers at once: both return once the one signal was taken.
  std::jthread other([&] { q.queue.Stop(); });
  q.queue.Stop();
  other.join();
  q.worker.join();
  EXPECT_TRUE(q.queue.quited());

  q.queue.Push(QueueItem{fake.db, "late", {}});
  q.queue.Start();  // returns at once: a stopped queue does not restart
  EXPECT_FALSE(q.queue.Pop().has_value());
  q.queue.Stop();  // already stopped: returns at once
  EXPECT_TRUE(fake.recorder->Events().empty());
}

TEST(QueueList, StopWaitsForTheStatementBeingExecuted) {
  FakeDatabase fake;
  fake.recorder->SetStatementGate(false);
  RunningQueue q;
  q.queue.Push(QueueItem{fake.db, "BLOCK", {}});
  ASSERT_EQ(fake.recorder->WaitForEvents(1), std::vector<std::string>{"start BLOCK"});

  auto stopped = std::async(std::launch::async, [&] { q.queue.Stop(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(q.queue.quited());

  fake.recorder->SetStatementGate(true);
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(fake.recorder->Events(), Ran({"BLOCK"}));
  q.worker.join();
  EXPECT_TRUE(q.queue.quited());
}

TEST(QueueList, StopWithStatementsWaitingRunsOnlyAPrefixOfThem) {
  FakeDatabase fake;
  fake.recorder->SetStatementGate(false);
  RunningQueue q;
  for (const char* s : {"BLOCK", "b", "c"}) q.queue.Push(QueueItem{fake.db, s, {}});
  ASSERT_EQ(fake.recorder->WaitForEvents(1), std::vector<std::string>{"start BLOCK"});

  auto stopped = std::async(std::launch::async, [&] { q.queue.Stop(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  fake.recorder->SetStatementGate(true);
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  q.worker.join();

  // Whatever ran did so completely and in order, and nothing runs once Stop has returned.
  const std::vector<std::string> ran = fake.recorder->Events();
  const std::vector<std::vector<std::string>> allowed = {Ran({"BLOCK"}), Ran({"BLOCK", "b"}),
                                                         Ran({"BLOCK", "b", "c"})};
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), ran), allowed.end())
      << ::testing::PrintToString(ran);
}

// The process-wide queue, at its real pace.

TEST(DatabaseQueue, ReturnsAtOnceAndRunsWithinAboutTwoSecondsInOrder) {
  FakeDatabase fake;
  fake.db.DB->SetMaxIdleConns(0);  // every statement connects anew
  StartQueue();
  fake.db.Queue("warm-up");
  ASSERT_EQ(fake.recorder->WaitForEvents(2), Ran({"warm-up"}));
  // The worker has gone back to waiting on the empty list; from now on the server cannot be
  // reached until the gate opens.
  fake.recorder->SetConnectGate(false);

  const auto queued = std::chrono::steady_clock::now();
  fake.db.Queue("first");
  ASSERT_TRUE(fake.recorder->WaitForConnects(2));
  const auto picked_up = std::chrono::steady_clock::now() - queued;
  // The worker hangs in Connect; queuing does not wait for it.
  fake.db.Queue("second", {2});
  fake.db.Queue("FAIL third");
  fake.db.Queue("fourth");
  EXPECT_EQ(fake.recorder->Events(), Ran({"warm-up"}));

  fake.recorder->SetConnectGate(true);
  EXPECT_EQ(fake.recorder->WaitForEvents(10),
            Ran({"warm-up", "first", "second", "FAIL third", "fourth"}));
  // Queuing does not wake the worker: it looks at the idle list every 2 seconds, so the statement
  // starts within one interval (plus scheduling slack).
  EXPECT_LT(picked_up, kQueuePollInterval + 1s);
}

}  // namespace
}  // namespace cr::db
