// The database password never reaches the service's output: the real binary runs with a password
// full of the characters a connection string gives meaning to, through every path that writes,
// at the most verbose log level, to standard output and to log files; then its standard output,
// standard error and every file it left are searched for the password.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/stack.h"
#include "tests/support/net.h"

namespace cr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kSecret[] = "Pw:@/?sEcReT-7d1f";
// Any part of the password that escaped unmasked, cut at one of its separators, holds this.
constexpr char kCore[] = "sEcReT";
constexpr std::chrono::milliseconds kBound = 60s;

// What the run wrote: its standard output and error, and every file it made in its folder (the
// configuration that holds the password, and the link to the binary, aside).
std::string Everything(const ServiceProcess& service) {
  std::string all = service.out() + service.err();
  for (const auto& entry : fs::recursive_directory_iterator(service.dir())) {
    if (entry.is_symlink() || !entry.is_regular_file() ||
        entry.path().filename() == "create-room.yaml") {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

// A private MariaDB whose test user's password is the secret, beside the shared stack's broker.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mysql_.status().ok()) << mysql_.status().message();
    shared_ = Stack();
    auto [conn, err] = ConnectMysql(mysql_.env());
    ASSERT_TRUE(err.ok()) << err.message();
    // The database has no create_room table, so that every insert fails and the consumer goes
    // through its error lines. A second user has a password other than the secret.
    for (const std::string& sql : {
             fmt::format("CREATE DATABASE {}", kDatabase),
             fmt::format("ALTER USER '{}'@'127.0.0.1' IDENTIFIED BY '{}'", mysql_.env().mysql_user,
                         kSecret),
             fmt::format("ALTER USER '{}'@'localhost' IDENTIFIED BY '{}'", mysql_.env().mysql_user,
                         kSecret),
             std::string("CREATE USER 'cr_other'@'127.0.0.1' IDENTIFIED BY 'other'"),
         }) {
      ASSERT_TRUE(MysqlExec(conn.get(), sql).ok()) << sql;
    }
    topic_ = UniqueName("cr_secrets");
    ASSERT_TRUE(CreateTopic(shared_, topic_, 2).ok());
    ASSERT_TRUE(ProduceValues(shared_, topic_, {CreateRoomMessage(1), CreateRoomMessage(2)}).ok());
  }

  // The setup of a run whose password is the secret, logging at level 4 to standard output or
  // to files.
  ServiceSetup SecretSetup(bool savefile) const {
    StackEnv mysql = mysql_.env();
    mysql.mysql_password = kSecret;
    ServiceSetup s{mysql, kDatabase, shared_.kafka_brokers, topic_, topic_};
    s.logs = fmt::format("{{dir: log, file: create-room, level: 4, savefile: {}}}", savefile);
    return s;
  }

  static constexpr char kDatabase[] = "secrets";
  ScopedStack mysql_{PrivateStackDir(), "mysql"};
  StackEnv shared_;  // its broker
  std::string topic_;
};

// Every way the service writes, each at level 4 to standard output and to log files.
TEST_F(Secrets, PasswordNeverWritten) {
  const int closed = ClosedPort();
  ASSERT_NE(closed, 0);
  struct Case {
    std::string name;
    void (*adjust)(ServiceSetup&, int closed_port);
    std::string want;  // a text the run must have written, proof that the path was taken
    bool runs;         // the service gets past start-up and is stopped with terminate
  };
  const Case cases[] = {
      {"db_down", [](ServiceSetup& s, int port) { s.mysql.mysql_port = port; },
       "failed to init mysql ,err: ", false},
      {"wrong_password", [](ServiceSetup& s, int) { s.mysql.mysql_user = "cr_other"; },
       "failed to init mysql ,err: ", false},
      {"broker_unreachable",
       [](ServiceSetup& s, int port) { s.brokers = fmt::format("127.0.0.1:{}", port); },
       "create kafka consumer error: ", true},
      {"failing_insert", [](ServiceSetup&, int) {}, "] handle error: ", true},
  };
  for (const Case& c : cases) {
    for (const bool savefile : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, savefile {}", c.name, savefile));
      ServiceSetup setup = SecretSetup(savefile);
      c.adjust(setup, closed);
      const std::string config = ServiceConfig(setup);
      ASSERT_NE(config.find(kSecret), std::string::npos);
      ServiceProcess service(fmt::format("cr_secrets_{}_{}", c.name, savefile),
                             {CREATE_ROOM_BINARY, "create-room", config, false, "", ""});
      ASSERT_TRUE(service.WaitUntil(
          [&] { return Everything(service).find(c.want) != std::string::npos; }, kBound))
          << service.out();
      if (c.runs) {
        service.Signal(SIGTERM);
        EXPECT_TRUE(ExitedWith(service.Finish(kBound), 0)) << service.out();
      } else {
        EXPECT_TRUE(ExitedWith(service.Finish(kBound), 1)) << service.out();
      }
      const std::string all = Everything(service);
      EXPECT_NE(all.find("Pwd:******"), std::string::npos) << all;
      if (c.runs) {
        EXPECT_NE(all.find("] stop kafka consumer..."), std::string::npos) << all;
      }
      EXPECT_EQ(all.find(kCore), std::string::npos) << all;
    }
  }
}

}  // namespace
}  // namespace cr::testing
