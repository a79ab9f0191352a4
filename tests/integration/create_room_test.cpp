// Runs the real create-room binary beside fixture files and compares what it writes and how it
// ends. Each run gets its own directory holding a link to the binary, so the binary finds its
// create-room.yaml there.

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/service.h"
#include "tests/integration/stack.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kBound = 20s;  // no step of a run may take longer

const char kStopLines[] =
    "Received the signal to exit server\n"
    "To send cancel signal\n"
    "Waitgroup all done\n";

// How a run starts: the config file's content (none: no such file, or a folder in its place), the
// invocation name and the search path.
struct RunOptions {
  std::optional<std::string> config;
  bool config_is_directory = false;
  std::string invocation;
  std::string path_env;
};

// The real binary, started from a folder of its own named after `name`.
class Service : public cr::testing::ServiceProcess {
 public:
  Service(const std::string& name, const RunOptions& o)
      : ServiceProcess("create_room_test_" + name,
                       {CREATE_ROOM_BINARY, "create-room", o.config, o.config_is_directory,
                        o.invocation, o.path_env}) {}
};

std::string zeroSummary(const std::string& path) {
  return "--init config start\n"
         "path: " +
         path +
         "\n"
         " Listen:0\n"
         " RunMode:\n"
         " LOG:{Dir:\tFile:\tLevel:0\tSaveFile:false}\n"
         " Mysql_zhanji:{Addr:\tUserName:\tPwd:******\tDB:\tMaxOpen:0\tMaxIdle:0}}\n"
         "--init config end\n";
}

// The mysql_zhanji block for the database of `env`: a service started with it reaches its
// signal loop.
std::string mysqlBlock(const cr::testing::StackEnv& env) {
  return fmt::format(
      "mysql_zhanji:\n  addr: {}:{}\n  user: {}\n  password: \"{}\"\n  db: {}\n"
      "  charset: utf8mb4\n",
      env.mysql_host, env.mysql_port, env.mysql_user, env.mysql_password, env.mysql_database);
}

// The summary line of that block.
std::string mysqlSummary(const cr::testing::StackEnv& env, int max_open, int max_idle) {
  return fmt::format(
      " Mysql_zhanji:{{Addr:{}:{}\tUserName:{}\tPwd:******\tDB:{}\tMaxOpen:{}\t"
      "MaxIdle:{}}}}}\n",
      env.mysql_host, env.mysql_port, env.mysql_user, env.mysql_database, max_open, max_idle);
}

constexpr std::string_view kMysqlFailed = "failed to init mysql ,err: ";

using cr::testing::ExitedWith;

// Fixture text -> standard output. Every run is then stopped with terminate and must write
// the three stop lines and exit 0. The runs go concurrently so their pauses overlap.
// Fixtures without a reachable database end at the database step with its line and status 1.
TEST(CreateRoom, ConfigurationLines) {
  const cr::testing::StackEnv env = cr::testing::Stack();
  struct Case {
    std::string name;
    RunOptions options;
    std::function<std::string(const std::string& dir)> want;
    bool reaches_database = false;
  };
  const std::string full =
      "listen: 80/* joined */80\n"
      "runmode: \" Debug \"\n"
      "/* a note\n   over lines */\n"
      "logs: {dir: /var/log/cr, file: create-room, level: 2, savefile: yes}\n" +
      mysqlBlock(env) +
      "  max_open: 0x10\n"
      "  max_idle: 5.9\n"
      "Listen: 1\n"
      "alioss: {endpoint: e}\n";
  const Case cases[] = {
      {"full",
       {full, false, "", ""},
       [&env](const std::string& dir) {
         return "--init config start\n"
                "path: " +
                dir +
                "/create-room.yaml\n"
                " Listen:8080\n"
                " RunMode: Debug \n"
                " LOG:{Dir:/var/log/cr\tFile:create-room\tLevel:2\tSaveFile:true}\n" +
                mysqlSummary(env, 16, 5) + "--init config end\n";
       },
       true},
      {"missing",
       {std::nullopt, false, "", ""},
       [](const std::string& dir) { return zeroSummary(dir + "/create-room.yaml"); }},
      {"empty",
       {"", false, "", ""},
       [](const std::string& dir) { return zeroSummary(dir + "/create-room.yaml"); }},
      {"comments_only",
       {"/* nothing */\n# here\n", false, "", ""},
       [](const std::string& dir) { return zeroSummary(dir + "/create-room.yaml"); }},
      {"directory",
       {std::nullopt, true, "", ""},
       [](const std::string& dir) { return zeroSummary(dir + "/create-room.yaml"); }},
      {"wrong_kind",
       {"listen: 1\nmysql_zhanji:\n  max_open: word\n  max_idle: 2\nlogs: {savefile: 1}\n", false,
        "", ""},
       [](const std::string& dir) {
         return "--init config start\n"
                "path: " +
                dir +
                "/create-room.yaml\n"
                "--init config err : "
                "line 3: mysql_zhanji.max_open: cannot decode the plain scalar `word` into an "
                "integer\n"
                "line 5: logs.savefile: cannot decode the plain scalar `1` into a boolean\n";
       }},
      {"syntax",
       {"listen: 1\nlogs: {dir: x\n", false, "", ""},
       [](const std::string& dir) {
         return "--init config start\n"
                "path: " +
                dir +
                "/create-room.yaml\n"
                "--init config err : line 3, column 1: end of map flow not found\n";
       }},
      {"deep",
       {"logs:\n" + std::string(100000, '[') + std::string(100000, ']') + "\n", false, "", ""},
       [](const std::string& dir) {
         return "--init config start\n"
                "path: " +
                dir +
                "/create-room.yaml\n"
                "--init config err : line 2, column 256: nesting deeper than 256 levels\n";
       }},
      // Found through the search path, and started by a relative name.
      {"path_search",
       {"listen: 7\n" + mysqlBlock(env), false, "create-room", "/nonexistent:"},
       [](const std::string&) { return "--init config start\npath: create-room.yaml\n"; },
       true},
      {"relative",
       {"listen: 7\n" + mysqlBlock(env), false, "./create-room", ""},
       [](const std::string&) { return "--init config start\npath: create-room.yaml\n"; },
       true},
  };
  std::vector<std::unique_ptr<Service>> runs;
  for (const Case& c : cases) runs.push_back(std::make_unique<Service>(c.name, c.options));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!cases[i].reaches_database) continue;
    ASSERT_TRUE(runs[i]->WaitForSignalLoop(kBound)) << cases[i].name << ": " << runs[i]->out();
    runs[i]->Signal(SIGTERM);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Service& run = *runs[i];
    const auto status = run.Finish(kBound);
    const std::string want = cases[i].want(run.dir());
    if (cases[i].options.invocation.empty()) {
      EXPECT_EQ(run.out().substr(0, want.size()), want);
    } else {
      EXPECT_EQ(run.out().substr(0, want.size()), want);
      EXPECT_NE(run.out().find(" Listen:7\n"), std::string::npos) << run.out();
    }
    if (cases[i].reaches_database) {
      if (cases[i].options.invocation.empty()) {
        EXPECT_EQ(run.out(), want);
      }
      EXPECT_EQ(run.err(), kStopLines);
      EXPECT_TRUE(ExitedWith(status, 0));
    } else {
      // The zero address is 127.0.0.1:3306, where no server of this test runs.
      const std::string rest = run.out().substr(std::min(want.size(), run.out().size()));
      EXPECT_TRUE(rest.starts_with(kMysqlFailed) && rest.ends_with("\n") &&
                  rest.find('\n') == rest.size() - 1)
          << rest;
      EXPECT_EQ(run.err(), "");
      EXPECT_TRUE(ExitedWith(status, 1));
    }
  }
}

// Quit, terminate and interrupt each run the stop sequence once, pausing about two seconds.
TEST(CreateRoom, StopSignals) {
  const std::string config = "listen: 1\n" + mysqlBlock(cr::testing::Stack());
  const int signals[] = {SIGQUIT, SIGTERM, SIGINT};
  std::vector<std::unique_ptr<Service>> runs;
  for (int sig : signals) {
    runs.push_back(
        std::make_unique<Service>(fmt::format("stop{}", sig), RunOptions{config, false, "", ""}));
  }
  for (auto& run : runs) ASSERT_TRUE(run->WaitForSignalLoop(kBound));
  const auto start = Clock::now();
  for (std::size_t i = 0; i < runs.size(); ++i) runs[i]->Signal(signals[i]);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(signals[i]);
    const auto status = runs[i]->Finish(kBound);
    EXPECT_GE(Clock::now() - start, 1900ms);
    EXPECT_EQ(runs[i]->err(), kStopLines);
    EXPECT_TRUE(ExitedWith(status, 0));
  }
}

TEST(CreateRoom, HangupIsIgnored) {
  Service run("hangup", {"listen: 1\n" + mysqlBlock(cr::testing::Stack()), false, "", ""});
  ASSERT_TRUE(run.WaitForSignalLoop(kBound));
  // Without brokers the consumer writes its creation error and ends; nothing else follows.
  ASSERT_TRUE(run.WaitUntil(
      [&] { return run.out().find("create kafka consumer error: ") != std::string::npos; },
      kBound));
  const std::string out = run.out();
  run.Signal(SIGHUP);
  // Nothing may happen: no output, no exit, for a while after the hangup.
  run.WaitUntil([] { return false; }, 500ms);
  EXPECT_TRUE(run.Running());
  EXPECT_EQ(run.err(), "");
  run.Signal(SIGTERM);
  const auto status = run.Finish(kBound);
  EXPECT_EQ(run.out(), out);
  EXPECT_EQ(run.err(), kStopLines);
  EXPECT_TRUE(ExitedWith(status, 0));
}

TEST(CreateRoom, SignalsDuringTheStopChangeNothing) {
  Service run("second", {"listen: 1\n" + mysqlBlock(cr::testing::Stack()), false, "", ""});
  ASSERT_TRUE(run.WaitForSignalLoop(kBound));
  run.Signal(SIGINT);
  ASSERT_TRUE(
      run.WaitUntil([&] { return run.err().ends_with("To send cancel signal\n"); }, kBound));
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGINT}) run.Signal(sig);
  const auto status = run.Finish(kBound);
  EXPECT_EQ(run.err(), kStopLines);
  EXPECT_TRUE(ExitedWith(status, 0));
}

// A refused login and a server that is down each end the start-up at the database step: the
// failure line on standard output, nothing on standard error, status 1, no password shown.
TEST(CreateRoom, DatabaseFailuresEndTheStartUp) {
  cr::testing::ScopedStack down(cr::testing::PrivateStackDir(), "mysql");
  ASSERT_TRUE(down.status().ok()) << down.status().message();
  ASSERT_TRUE(down.Run("mysql-stop").ok());
  cr::testing::StackEnv wrong = cr::testing::Stack();
  wrong.mysql_password = "Not:the@pass/word?";
  struct Case {
    std::string name;
    cr::testing::StackEnv env;
    std::string want_prefix;  // of the line after the summary
  } cases[] = {
      {"wrong_password", wrong,
       std::string(kMysqlFailed) + "Error 1045 (28000): Access denied for user '" +
           wrong.mysql_user + "'@'"},
      {"server_down", down.env(),
       std::string(kMysqlFailed) + "Error 2002 (HY000): Can't connect to server on '" +
           down.env().mysql_host + "' ("},  // then the system's errno
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service run(c.name, {mysqlBlock(c.env), false, "", ""});
    const auto status = run.Finish(kBound);
    const std::string summary_end = "--init config end\n";
    const auto at = run.out().find(summary_end);
    ASSERT_NE(at, std::string::npos) << run.out();
    const std::string line = run.out().substr(at + summary_end.size());
    EXPECT_TRUE(line.starts_with(c.want_prefix)) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(run.out().find(c.env.mysql_password), std::string::npos) << run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_TRUE(ExitedWith(status, 1));
  }
}

// A FIFO in place of the configuration file is read as an unreadable file, at once: the summary
// of an empty configuration, then the start-up goes on (here to the database step, where nothing
// listens at the zero address). Before, the start hung in the open with no output.
TEST(CreateRoom, ConfigurationFifoReadsAsUnreadable) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("create_room_test_fifo_config_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::create_symlink(CREATE_ROOM_BINARY, dir / "create-room");
  ASSERT_EQ(::mkfifo((dir / "create-room.yaml").c_str(), 0600), 0);
  const auto start = Clock::now();
  {
    // Started through the prepared folder's link, so that the FIFO is its configuration file.
    Service run("fifo", {std::nullopt, false, (dir / "create-room").string(), ""});
    const auto status = run.Finish(kBound);
    const std::string want = zeroSummary((dir / "create-room.yaml").string());
    EXPECT_EQ(run.out().substr(0, want.size()), want);
    const std::string rest = run.out().substr(std::min(want.size(), run.out().size()));
    EXPECT_TRUE(rest.starts_with(kMysqlFailed)) << run.out();
    EXPECT_TRUE(ExitedWith(status, 1));
  }
  EXPECT_LT(Clock::now() - start, 10s);
  fs::remove_all(dir);
}

}  // namespace
