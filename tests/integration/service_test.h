#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/stack.h"

// A fixture for tests of the real create-room binary on the shared stack: a database and a
// topic of the test's own, services started as children, rows counted per recordid.
namespace cr::testing {

inline constexpr std::chrono::milliseconds kBound{60000};  // no step may take longer

inline constexpr char kStopLines[] =
    "Received the signal to exit server\n"
    "To send cancel signal\n"
    "Waitgroup all done\n";

// The log lines in `out` whose level is `level` and whose message is `message`.
int CountLines(const std::string& out, std::string_view level, std::string_view message);

// The partitions the member holds after its last completed rebalance, as "[a b]"; empty before.
std::string HeldAfterLastRebalance(const std::string& out, const std::string& topic);

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A fresh observer connection to the test's database (after a restart of its server).
  bool Reconnect();
  // Starts the service on setup_, from a folder named after the test and `label`.
  std::unique_ptr<ServiceProcess> Start(const std::string& label);
  void Exec(const std::string& sql);
  // create_room and the offsets table of exactly-once.
  void CreateTables();
  // Slows every insert into create_room down by `seconds` per row (a trigger), so that faults
  // find batches in flight and backlogs build up; Unthrottle drops the trigger.
  void Throttle(double seconds);
  void Unthrottle();
  // Rows per recordid; empty while the table or the server is missing.
  std::map<std::int64_t, int> RowsPerRecord();
  // Waits until `n` distinct recordids have rows.
  bool WaitForRecords(ServiceProcess& service, std::size_t n, std::chrono::milliseconds bound);
  // Messages with recordids [first, first + n) spread over the topic's partitions.
  void ProduceRecords(int n, int first = 0);
  // Checks that the records [0, n) all have rows; returns the rows beyond one per record.
  int ExpectAllRecorded(int n);
  // The table, a topic of four partitions holding `n` messages, and a first service that has
  // recorded some of them and is still at work.
  std::unique_ptr<ServiceProcess> StartOnBacklog(int n);
  // With records [0, before) produced and `service` at work on them: stops the database of
  // `mysql`, waits for three failed inserts, produces records [before, before + during), starts
  // the database again and waits until every record has rows. Returns ExpectAllRecorded's count.
  int RecordThroughDatabaseStop(ScopedStack& mysql, ServiceProcess& service, int before,
                                int during);
  // Stops with terminate: the three stop lines and status 0.
  static void ExpectCleanStop(ServiceProcess& service);
  // "[topic] rest": a consumer line of the test's topic.
  std::string Line(std::string_view rest) const;

  std::string name_;
  StackEnv env_;
  ServiceSetup setup_;
  MysqlHandle conn_;
};

}  // namespace cr::testing
