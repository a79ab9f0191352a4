#pragma once

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

// Helpers for tests that run against the real MariaDB and Kafka of the test stack
// (scripts/stack). Every call blocks until done or until its bound passes; failures are values.
// Functions are safe to call from any thread; the classes are not synchronised.
namespace cr::testing {

// The addresses of a running stack, as written to its stack.env. Keys of a component that the
// stack does not run are empty (0 for the port).
struct StackEnv {
  std::string dir;  // the stack's scratch folder (STACK_DIR)
  std::string mysql_host;
  int mysql_port = 0;
  std::string mysql_user;
  std::string mysql_password;
  std::string mysql_database;
  std::string mysql_socket;
  std::string kafka_brokers;  // host:port
  std::string kafka_home;     // folder whose libs/ hold the broker's jars
  std::string java;
};

// Parses a stack.env file. Fails when it cannot be read or a line is not KEY=VALUE.
Result<StackEnv> ReadStackEnv(const std::string& path);

// The shared stack of this test run, from the file named by CR_STACK_ENV. On failure records a
// test failure (GoogleTest) and returns an empty StackEnv.
StackEnv Stack();

// Runs `scripts/stack <verb> [component]` on the shared stack (the folder CR_STACK_DIR, the script
// under CR_SOURCE_DIR), its output going to this process's. Fails when the script exits non-zero.
// Tests must not stop the shared stack's servers: fault tests use ScopedStack.
Error RunStack(std::string_view verb, std::string_view component = {});

// The same on the stack in folder `dir`.
Error RunStackIn(const std::string& dir, std::string_view verb, std::string_view component = {});

// A folder for a private stack named after the running test (Suite.Name), under the shared
// stack's folder so that the shared stack's stop also ends what a crashed test left running.
std::string PrivateStackDir();

// A private stack: starts `component` ("mysql", "kafka", or empty for both) fresh in `dir` on
// construction and stops it on destruction, removing the folder unless the test failed (its
// server logs stay there then). Check status() before use.
class ScopedStack {
 public:
  explicit ScopedStack(std::string dir = PrivateStackDir(), std::string_view component = {});
  ~ScopedStack();
  ScopedStack(const ScopedStack&) = delete;
  ScopedStack& operator=(const ScopedStack&) = delete;

  // Failure of the start (the script's exit status; its output names the cause).
  const Error& status() const { return status_; }
  // The private stack's addresses; empty when the start failed.
  const StackEnv& env() const { return env_; }
  // Runs a verb such as "mysql-stop" or "kafka-start" on this stack.
  Error Run(std::string_view verb) const { return RunStackIn(dir_, verb); }

 private:
  std::string dir_;
  Error status_;
  StackEnv env_;
};

struct MysqlCloser {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
// An open Connector/C connection; closed when the handle goes.
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;

// Connects over TCP to the stack's MariaDB as its test user, with utf8mb4, into `database`
// (the stack's test database when empty); a connect, and each read and write, may take
// `timeout`. Fails with the client's error number as the code.
Result<MysqlHandle> ConnectMysql(const StackEnv& env, std::string_view database = {},
                                 std::chrono::seconds timeout = std::chrono::seconds(5));

// Connects through the stack's Unix socket as the operating-system user, who administers the
// stack's server (its data folder was made with that account, authenticated by the socket): for
// what the test user may not do, such as granting privileges to another account.
Result<MysqlHandle> ConnectMysqlAsAdmin(const StackEnv& env);

// Runs one statement that returns no rows.
Error MysqlExec(MYSQL* mysql, std::string_view sql);

// A result row in text form; SQL NULL is nullopt.
using MysqlRow = std::vector<std::optional<std::string>>;
// Runs one statement and returns all of its rows.
Result<std::vector<MysqlRow>> MysqlQuery(MYSQL* mysql, std::string_view sql);

// Drops and creates a utf8mb4 database for one test, named "t_" + `name` with every character
// other than a letter, digit or underscore turned into '_' (cut to MariaDB's 64), and returns
// that name. Tests running in parallel on the shared stack each use their own.
Result<std::string> CreateTestDatabase(const StackEnv& env, std::string_view name);

struct KafkaMetadata {
  std::vector<std::string> brokers;   // host:port of every broker
  std::map<std::string, int> topics;  // topic name -> partition count
};

// One metadata request for all topics.
Result<KafkaMetadata> FetchKafkaMetadata(
    const StackEnv& env, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Creates `topic` with `partitions` partitions (replication 1) through the Admin API and waits
// until metadata shows every partition with a leader. Fails when the broker refuses (a topic that
// already exists included) or `timeout` passes.
Error CreateTopic(const StackEnv& env, const std::string& topic, int partitions,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct KafkaMessage {
  std::string value;
  std::string key;     // none when empty
  int partition = -1;  // -1: the partitioner chooses
};

// Produces `messages` to `topic` in order and flushes; fails unless every one was delivered
// within `timeout`.
Error Produce(const StackEnv& env, const std::string& topic,
              const std::vector<KafkaMessage>& messages,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Commits `offset` as the next offset of `group` on the topic's partition, as the group's
// members would; the group must have no members then. Lets a test make a group read again.
Error CommitGroupOffset(const StackEnv& env, const std::string& group, const std::string& topic,
                        int partition, std::int64_t offset,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The same for values without keys, to partitions the partitioner chooses.
Error ProduceValues(const StackEnv& env, const std::string& topic,
                    const std::vector<std::string>& values,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace cr::testing
