// The service's command line against the real binary: the options that end it before anything
// starts, --check on the stack's servers (a good setup, a wrong password, a missing table and
// missing grants), and the password read from a file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/stack.h"

namespace cr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper limit on waiting, not a delay: a wait ends as soon as the process exits or reaches its
// signal loop, so a generous value costs time only when something hangs.
constexpr std::chrono::milliseconds kBound = 60s;
constexpr char kMysqlFailedLine[] = "failed to init mysql ,err: ";
// Expected on standard output after --help and on standard error after a faulty option, there
// below the line that names the fault. Standard error is compared whole, so a change to the usage
// text must be made here too.
constexpr char kUsageLine[] = "Usage: create-room [--config FILE] [--check] [--version] [--help]\n";

// A loopback port that accepts connections into its backlog and never answers: after a run,
// Connected() tells whether anything connected to it.
class Listener {
 public:
  // The port in addr stays zero, which makes the kernel pick a free one; getsockname then reads
  // back which. Concurrent test runs therefore don't compete for a fixed port.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The chain stops at the first call that fails. ADD_FAILURE marks the test failed without a
    // fatal return, since gtest's ASSERT macros can't be used in a constructor. port_ then stays
    // 0, and the destructor still closes a socket that was opened.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor, so a copy would close the same number twice.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // A connection is waiting in the backlog.
  bool Connected() const {
    // A listening socket polls as readable once the kernel has completed a handshake, even though
    // nothing calls accept. The zero timeout makes this a look at the present state, so it belongs
    // after the process has ended. With fd_ at -1 poll ignores the entry and the result is false,
    // but the constructor has failed the test by then.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What is left of a finished run. The values are copies, so they stay usable after RunBinary has
// destroyed its ServiceProcess.
struct Outcome {
  std::optional<int> status;
  std::string out, err;
  std::string dir;
  bool log_folder = false;  // the run's folder got a log folder
};

// Runs the binary with `args` beside `config` to its end.
Outcome RunBinary(const std::string& label, const std::string& config,
                  std::vector<std::string> args) {
  // The configuration is passed as text, and args is taken by value so that it can be moved into
  // the process's setup.
  ServiceProcess p(label,
                   {CREATE_ROOM_BINARY, "create-room", config, false, "", "", std::move(args)});
  Outcome run;
  // Finish comes before the output and the folder are looked at, so that they show the whole run
  // and not a moment in the middle of it.
  run.status = p.Finish(kBound);
  run.out = p.out();
  run.err = p.err();
  run.dir = p.dir();
  run.log_folder = fs::exists(fs::path(p.dir()) / "log");
  return run;
}

// Options that end the process before anything starts: the database and the brokers of the
// configuration are listeners of this test, which see no connection; no configuration line is
// written and no log folder made.
TEST(CommandLine, OptionsThatEndAtOnceStartNothing) {
  // Both listeners must exist before the configuration is formatted, because their ports go into
  // it, and they stay open through the loop so that each case can be checked against them.
  Listener database, brokers;
  // Doubled braces are fmt's escape for single ones, so the file holds YAML flow mappings.
  // savefile is true here, unlike in ServiceConfig's default, which gives the check for a log
  // folder something to catch.
  const std::string config = fmt::format(
      "logs: {{dir: log, file: create-room, level: 2, savefile: true}}\n"
      "mysql_zhanji: {{addr: '127.0.0.1:{}', user: u, password: p, db: d}}\n"
      "kafka: {{brokers: ['127.0.0.1:{}'], groupid: g, topic_withdrawal: t}}\n",
      database.port(), brokers.port());
  // out_starts is a prefix while err is the complete standard error. An empty out_starts matches
  // any output, so the faulty command lines are judged by status 2 and err. The pair --help and -v
  // expects the fault to win: an option that ends the process doesn't hide a bad one after it.
  // CR_VERSION must be a string literal, as it is joined to its neighbours at compile time.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out_starts, err;
  } cases[] = {
      {{"--help"}, 0, kUsageLine, ""},
      {{"--config", "create-room.yaml", "--help"}, 0, kUsageLine, ""},
      {{"--version"}, 0, "create-room " CR_VERSION "\nbuild: ", ""},
      {{"--bogus"}, 2, "", std::string("create-room: unknown option: --bogus\n") + kUsageLine},
      {{"--check", "extra"},
       2,
       "",
       std::string("create-room: unknown option: extra\n") + kUsageLine},
      {{"--help", "-v"}, 2, "", std::string("create-room: unknown option: -v\n") + kUsageLine},
      {{"--check=yes"}, 2, "", std::string("create-room: --check takes no value\n") + kUsageLine},
      {{"--config"}, 2, "", std::string("create-room: --config needs a value\n") + kUsageLine},
      {{"--config", "missing.yaml"},
       2,
       "",
       std::string("create-room: --config: cannot read missing.yaml: No such file or directory\n") +
           kUsageLine},
      {{"--config", "."},
       2,
       "",
       std::string("create-room: --config: cannot read .: not a regular file\n") + kUsageLine},
  };
  // Numbers the labels command_line_end_0 to command_line_end_9, giving each case a label of its
  // own.
  int i = 0;
  for (const auto& c : cases) {
    const Outcome run = RunBinary(fmt::format("command_line_end_{}", i++), config, c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_TRUE(ExitedWith(run.status, c.status)) << what << ": " << run.out << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out_starts)) << what << ": " << run.out;
    // The start-up lines about the configuration begin with this text, as ConfigReadsTheFileNamed
    // expects of a normal start, so its absence shows that the process ended before them.
    EXPECT_EQ(run.out.find("--init config"), std::string::npos) << what << ": " << run.out;
    EXPECT_EQ(run.err, c.err) << what;
    EXPECT_FALSE(run.log_folder) << what;
    // Nothing accepts the connections, so one made in an early case stays in the backlog and fails
    // the later cases as well. The first case reported is the one to look at.
    EXPECT_FALSE(database.Connected()) << what << " connected to the database";
    EXPECT_FALSE(brokers.Connected()) << what << " connected to the brokers";
  }
  // --version names the libraries it runs with.
  const Outcome version = RunBinary("command_line_version", config, {"--version"});
  // The table above compares only the beginning of the output, so the libraries line, which comes
  // after the build line, is looked for in a run of its own. The leading newline ties the match to
  // the start of a line.
  EXPECT_NE(version.out.find("\nlibraries: librdkafka "), std::string::npos) << version.out;
  EXPECT_NE(version.out.find(", MariaDB Connector/C "), std::string::npos) << version.out;
}

// --config reads the file named, a relative name from the working directory, in place of the
// one beside the executable, with the same lines and the same start-up.
TEST(CommandLine, ConfigReadsTheFileNamed) {
  // The process id keeps test programs running at the same time out of each other's folder.
  const fs::path other = fs::temp_directory_path() / fmt::format("command_line_other_{}", getpid());
  fs::create_directories(other);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the binary reads it. Nothing is expected to listen on port 1, so the start ends
  // with connection error 2002.
  std::ofstream(other / "other.yaml") << "mysql_zhanji: {addr: '127.0.0.1:1', user: u, db: d}\n";
  // This path leads to the file only if the process's working directory lies directly under the
  // temporary directory, since it climbs one level and descends again.
  const std::string relative = fmt::format("../{}/other.yaml", other.filename().string());
  // The two files differ in listen: the one beside the executable says 5, the named one has no
  // such key. The expected Listen:0 below therefore proves that the named file was read and that
  // the other wasn't merged into it.
  const Outcome run = RunBinary("command_line_config", "listen: 5\n", {"--config", relative});
  EXPECT_TRUE(ExitedWith(run.status, 1)) << run.out << run.err;
  EXPECT_TRUE(run.out.starts_with("--init config start\npath: " + relative + "\n Listen:0\n"))
      << run.out;
  EXPECT_NE(run.out.find("\nfailed to init mysql ,err: Error 2002 "), std::string::npos) << run.out;
  fs::remove_all(other);
}

// A database of its own holding every table of the service, a topic, and per case an account
// with the grants the case gives it.
class Check : public ::testing::Test {
 protected:
  // A failed ASSERT in here ends the set-up, and gtest then skips the test body, so the tests can
  // rely on the databases, tables, topic and admin connection being there.
  void SetUp() override {
    env_ = Stack();
    auto [db, db_err] = CreateTestDatabase(env_, "command_line_check");
    ASSERT_TRUE(db_err.ok()) << db_err.message();
    database_ = db;
    // A second database without tables, for the case in which the login works but create_room is
    // missing.
    auto [empty, empty_err] = CreateTestDatabase(env_, "command_line_check_empty");
    ASSERT_TRUE(empty_err.ok()) << empty_err.message();
    empty_ = empty;
    // The tables are made with the stack's own login. The accounts under test get only the grants
    // of their case and couldn't create them.
    auto [conn, err] = ConnectMysql(env_, database_);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(CreateRoomTable(conn.get()).ok());
    ASSERT_TRUE(CreateOffsetsTable(conn.get()).ok());
    ASSERT_TRUE(CreateDeadLetterTable(conn.get()).ok());
    // Kept open for the whole test: creating accounts and granting need an administrator, and so
    // does counting rows that the restricted accounts may not read.
    auto [admin, admin_err] = ConnectMysqlAsAdmin(env_);
    ASSERT_TRUE(admin_err.ok()) << admin_err.message();
    admin_ = std::move(admin);
    // The test's name and the process id together keep the tests of this fixture, and parallel
    // runs, on separate topics.
    topic_ = UniqueName(fmt::format(
        "command_line_{}", ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // The expected topic line names these 2 partitions, so the two must change together.
    ASSERT_TRUE(CreateTopic(env_, topic_, 2).ok());
  }

  // A fresh account `user` with password "pw" and `grants` ("INSERT ON {db}.create_room", the
  // database's name in place of {db}).
  void Account(const std::string& user, const std::vector<std::string>& grants) {
    // Fixed names such as ck_faults can be left over from an earlier run, and CREATE USER would
    // refuse them, hence the drop first. The host part must match the address the server sees the
    // service come from.
    for (const std::string& sql :
         {fmt::format("DROP USER IF EXISTS '{}'@'127.0.0.1'", user),
          fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY 'pw'", user)}) {
      ASSERT_TRUE(MysqlExec(admin_.get(), sql).ok()) << sql;
    }
    for (const std::string& grant : grants) {
      // The inner format fills in the databases, the outer one builds the statement: "INSERT ON
      // {empty}.*" becomes GRANT INSERT ON, the empty database's name, then .* and the account.
      // fmt::runtime is needed because the pattern isn't known at compile time, and the name a
      // grant doesn't use is ignored.
      const std::string sql = fmt::format(
          "GRANT {} TO '{}'@'127.0.0.1'",
          fmt::format(fmt::runtime(grant), fmt::arg("db", database_), fmt::arg("empty", empty_)),
          user);
      ASSERT_TRUE(MysqlExec(admin_.get(), sql).ok()) << sql;
    }
  }

  // The configuration of a service of `user` with `password` on `database`.
  std::string Config(const std::string& user, const std::string& password,
                     const std::string& database, const std::string& recorder) const {
    // Changes a copy, so env_ keeps the stack's own login while host and port carry over.
    StackEnv login = env_;
    login.mysql_user = user;
    login.mysql_password = password;
    // The group's name is derived from the topic, and the expected group line in OneLinePerCheck
    // rebuilds it in the same way.
    ServiceSetup s{login, database, env_.kafka_brokers, topic_ + "_group", topic_};
    s.recorder = recorder;
    return ServiceConfig(s);
  }

  // Has the same host:port form that MysqlSettings writes into the configuration, as the database
  // line repeats the address.
  std::string Address() const { return fmt::format("{}:{}", env_.mysql_host, env_.mysql_port); }

  // The lines of a run that begin with "check".
  static std::string CheckLines(const std::string& out) {
    // Takes whole lines with their newline; the summary, which begins with "check:", matches too.
    // For "a\ncheck x\n" the first line is skipped, the second starts at 2 and ends at 9, so 8
    // characters are kept. A last line without a newline is taken up to the end of the text.
    std::string lines;
    for (std::size_t at = 0; at < out.size();) {
      std::size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      if (out.compare(at, 5, "check") == 0) lines += out.substr(at, end - at + 1);
      at = end + 1;
    }
    return lines;
  }

  // env_ describes the shared stack and stays unchanged after SetUp; Config works on a copy of it.
  StackEnv env_;
  std::string database_, empty_, topic_;
  MysqlHandle admin_;
};

// With this recorder block --check is expected to cover the offsets and dead-letter tables as
// well; without one, only create_room. The table name must be the default one of
// CreateDeadLetterTable.
constexpr char kAllModes[] =
    "{delivery: exactly-once, dead_letter_table: create_room_dead_letters}";

// Each case's account, and the lines --check writes: one per check, the server's refusal on the
// line of the table it concerns, exit status 1 for any failure.
TEST_F(Check, OneLinePerCheck) {
  // One entry per table, so that a case can replace a single entry and lack exactly one privilege.
  const std::string all_grants[] = {"INSERT ON {db}.create_room",
                                    "SELECT, INSERT, UPDATE ON {db}.create_room_offsets",
                                    "SELECT, INSERT, UPDATE ON {db}.create_room_dead_letters"};
  // The defaults describe a failing case: the failing ones leave out status and get 1, and only
  // good and default_mode set 0. The table lines are patterns, filled in per run because the
  // account and database names vary.
  const struct {
    std::string name;
    std::vector<std::string> grants;
    std::string password = "pw";
    bool empty_database = false;
    std::string recorder = kAllModes;
    // The lines between the database line and the brokers line; {u} the user, {db} the database.
    std::string tables;
    int status = 1;
  } cases[] = {
      {"good",
       {all_grants[0], all_grants[1], all_grants[2]},
       "pw",
       false,
       kAllModes,
       "check table create_room (INSERT): ok\n"
       "check table create_room_offsets (SELECT, INSERT, UPDATE): ok\n"
       "check table create_room_dead_letters (SELECT, INSERT, UPDATE): ok\n",
       0},
      {"default_mode",
       {all_grants[0]},
       "pw",
       false,
       "",
       "check table create_room (INSERT): ok\n",
       0},
      {"wrong_password",
       {all_grants[0], all_grants[1], all_grants[2]},
       "not-pw",
       false,
       kAllModes,
       "check table create_room (INSERT): skipped: no database\n"
       "check table create_room_offsets (SELECT, INSERT, UPDATE): skipped: no database\n"
       "check table create_room_dead_letters (SELECT, INSERT, UPDATE): skipped: no database\n"},
      {"missing_table",
       {"INSERT ON {empty}.*"},
       "pw",
       true,
       "",
       "check table create_room (INSERT): failed: Error 1146 (42S02): Table "
       "'{db}.create_room' doesn't exist\n"},
      {"no_insert",
       {"SELECT ON {db}.create_room"},
       "pw",
       false,
       "",
       "check table create_room (INSERT): failed: Error 1142 (42000): INSERT command denied to "
       "user '{u}'@'127.0.0.1' for table `{db}`.`create_room`\n"},
      {"no_offsets_select",
       {all_grants[0], "INSERT, UPDATE ON {db}.create_room_offsets", all_grants[2]},
       "pw",
       false,
       kAllModes,
       "check table create_room (INSERT): ok\n"
       "check table create_room_offsets (SELECT, INSERT, UPDATE): failed: Error 1142 (42000): "
       "SELECT command denied to user '{u}'@'127.0.0.1' for table `{db}`.`create_room_offsets`\n"
       "check table create_room_dead_letters (SELECT, INSERT, UPDATE): ok\n"},
      {"no_dead_letter_update",
       {all_grants[0], all_grants[1], "SELECT, INSERT ON {db}.create_room_dead_letters"},
       "pw",
       false,
       kAllModes,
       "check table create_room (INSERT): ok\n"
       "check table create_room_offsets (SELECT, INSERT, UPDATE): ok\n"
       "check table create_room_dead_letters (SELECT, INSERT, UPDATE): failed: Error 1142 "
       "(42000): UPDATE command denied to user '{u}'@'127.0.0.1' for table "
       "`{db}`.`create_room_dead_letters`\n"},
      // The insert's no-op update reads the id.
      {"no_dead_letter_select",
       {all_grants[0], all_grants[1], "INSERT, UPDATE ON {db}.create_room_dead_letters"},
       "pw",
       false,
       kAllModes,
       "check table create_room (INSERT): ok\n"
       "check table create_room_offsets (SELECT, INSERT, UPDATE): ok\n"
       "check table create_room_dead_letters (SELECT, INSERT, UPDATE): failed: Error 1143 "
       "(42000): SELECT command denied to user '{u}'@'127.0.0.1' for column 'id' in table "
       "'create_room_dead_letters'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id stands before the case name, so cutting at 32 characters would shorten the
    // name first. With id 12345 the longest, ck12345_no_dead_letter_update, has 29 characters and
    // stays whole. The expected lines use the cut name too.
    const std::string user = fmt::format("ck{}_{}", getpid(), c.name).substr(0, 32);
    Account(user, c.grants);
    // In the expected lines {db} means the database of this run, which can be the empty one,
    // whereas in the grants it means the one with the tables.
    const std::string db = c.empty_database ? empty_ : database_;
    const Outcome run = RunBinary("command_line_check_" + c.name,
                                  Config(user, c.password, db, c.recorder), {"--check"});
    // Account gives each account the password "pw", so any other value in a case means a refused
    // login.
    const std::string database_line =
        c.password == "pw"
            ? fmt::format("check database {}/{} as {}: ok\n", Address(), db, user)
            : fmt::format(
                  "check database {}/{} as {}: failed: Error 1045 (28000): Access denied "
                  "for user '{}'@'127.0.0.1' (using password: YES)\n",
                  Address(), db, user, user);
    const std::string tables =
        fmt::format(fmt::runtime(c.tables), fmt::arg("u", user), fmt::arg("db", db));
    // Each expected table line ends in one newline, so this counts the tables checked: 1 without a
    // recorder block, 3 with kAllModes.
    const int tables_checked = static_cast<int>(std::count(tables.begin(), tables.end(), '\n'));
    // Adds at most one for the login and one for the tables, which is right while no case has more
    // than one failing table line.
    const int failed = static_cast<int>(c.password != "pw") +
                       static_cast<int>(std::string(tables).find("failed:") != std::string::npos);
    const int skipped = c.password == "pw" ? 0 : tables_checked;
    // The 5 are configuration, database, brokers, topic and group. For good, 5 + 3 gives "all 8
    // passed". For wrong_password, 1 failed and 3 skipped of 8 leave 4 passed. For no_insert, 1
    // failed of 6 leaves 5.
    const int total = 5 + tables_checked;
    const std::string last = c.status == 0
                                 ? fmt::format("check: all {} passed\n", total)
                                 : fmt::format("check: {} passed, {} failed, {} skipped\n",
                                               total - failed - skipped, failed, skipped);
    // Compared as one text, so a missing, additional or reordered check line fails the case. The
    // broker-side lines are expected to be ok even when the login was refused, as those checks
    // don't depend on the database.
    EXPECT_EQ(CheckLines(run.out), "check configuration: ok\n" + database_line + tables +
                                       fmt::format("check brokers {}: ok (1 in the cluster)\n"
                                                   "check topic {}: ok (2 partitions)\n"
                                                   "check group {}_group: ok (not joined)\n",
                                                   env_.kafka_brokers, topic_, topic_) +
                                       last)
        << run.out;
    EXPECT_TRUE(ExitedWith(run.status, c.status)) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(run.log_folder);
    // Searches the whole output, so names that appear there, such as accounts and databases, must
    // not contain "pw".
    EXPECT_EQ(run.out.find(c.password), std::string::npos);
  }
  // Nothing was written.
  auto [rows, err] =
      MysqlQuery(admin_.get(), fmt::format("SELECT (SELECT COUNT(*) FROM {0}.create_room) + "
                                           "(SELECT COUNT(*) FROM {0}.create_room_offsets) + "
                                           "(SELECT COUNT(*) FROM {0}.create_room_dead_letters)",
                                           database_));
  ASSERT_TRUE(err.ok()) << err.message();
  // One sum over the three tables, read after the last case: a row left by any of the runs would
  // make it differ from "0".
  EXPECT_EQ(rows.at(0).at(0), "0");
}

// Faults of the configuration and of the brokers' side: each on its line, the summary or the
// faults above them.
TEST_F(Check, ConfigurationAndBrokerFaults) {
  // INSERT on create_room is enough, since the configurations of this test have no recorder block.
  Account("ck_faults", {"INSERT ON {db}.create_room"});
  // Config's text ends in a newline, so the appended line becomes a top-level key of its own.
  std::string config = Config("ck_faults", "pw", database_, "") + "listen: word\n";
  const Outcome faulty = RunBinary("command_line_check_faulty", config, {"--check"});
  EXPECT_TRUE(ExitedWith(faulty.status, 1));
  EXPECT_NE(faulty.out.find("--init config err : line "), std::string::npos) << faulty.out;
  EXPECT_NE(faulty.out.find("\ncheck configuration: failed: the faults above\n"), std::string::npos)
      << faulty.out;
  // A fault in the configuration doesn't stop the later checks: the database settings were still
  // usable, and the table is checked with them.
  EXPECT_NE(faulty.out.find("check table create_room (INSERT): ok\n"), std::string::npos);

  StackEnv login = env_;
  login.mysql_user = "ck_faults";
  login.mysql_password = "pw";
  // Built directly because Config always fills in brokers and group, and both must be empty here.
  ServiceSetup s{login, database_, "", "", "no_such_topic"};
  const Outcome no_kafka = RunBinary("command_line_check_no_kafka", ServiceConfig(s), {"--check"});
  EXPECT_TRUE(ExitedWith(no_kafka.status, 1));
  // Configuration, database and table pass, brokers and group fail, and the topic is skipped since
  // no broker can be asked about it: 3, 2 and 1. An empty group is a failure of its own and not a
  // result of the missing brokers.
  EXPECT_EQ(CheckLines(no_kafka.out),
            fmt::format("check configuration: ok\n"
                        "check database {}/{} as ck_faults: ok\n"
                        "check table create_room (INSERT): ok\n"
                        "check brokers : failed: no broker addresses given\n"
                        "check topic no_such_topic: skipped: no broker answered\n"
                        "check group : failed: kafka.groupid is empty\n"
                        "check: 3 passed, 2 failed, 1 skipped\n",
                        Address(), database_))
      << no_kafka.out;
  // With brokers and a group in place, the same topic name moves from skipped to failed, because
  // the cluster can now say that it doesn't exist.
  s.brokers = env_.kafka_brokers;
  s.group = "g";
  const Outcome no_topic = RunBinary("command_line_check_no_topic", ServiceConfig(s), {"--check"});
  EXPECT_NE(no_topic.out.find("\ncheck topic no_such_topic: failed: not on the cluster; create "
                              "it before the service starts\n"),
            std::string::npos)
      << no_topic.out;
}

// mysql_zhanji.password_file: the password from the file, less its trailing newline, in place
// of the one in the configuration; never shown. A file that cannot be read is a configuration
// fault and the login fails.
TEST_F(Check, PasswordFile) {
  Account("ck_file", {"INSERT ON {db}.create_room"});
  const fs::path secrets =
      fs::temp_directory_path() / fmt::format("command_line_secret_{}", getpid());
  fs::create_directories(secrets);
  // The newline is there on purpose: the account's password is "pw" alone, so the login succeeds
  // only if the newline is removed.
  std::ofstream(secrets / "pw") << "pw\n";
  // The password in the YAML is wrong, so a successful login can only come from the file.
  const std::string with_file =
      Config("ck_file", "in-the-yaml", database_, "") +
      fmt::format("mysql_zhanji:\n  password_file: {}\n", (secrets / "pw").string());
  // A second mysql_zhanji section is decoded after the first: its key adds to it.
  const Outcome check = RunBinary("command_line_password_check", with_file, {"--check"});
  EXPECT_NE(
      check.out.find(fmt::format("check database {}/{} as ck_file: ok\n", Address(), database_)),
      std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("\tPwd:******\t"), std::string::npos) << check.out;

  // The service itself logs in with it and runs.
  {
    ServiceProcess service("command_line_password_run",
                           {CREATE_ROOM_BINARY, "create-room", with_file, false, "", ""});
    // SIGTERM must wait until the service has reached its signal loop; before that, the exit
    // status wouldn't show its orderly stop.
    ASSERT_TRUE(service.WaitForSignalLoop(kBound)) << service.out() << service.err();
    service.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(service.Finish(kBound), 0)) << service.out() << service.err();
    EXPECT_EQ(service.out().find(kMysqlFailedLine), std::string::npos) << service.out();
  }

  // Here the YAML password is the right one and only the file is missing.
  const std::string missing =
      Config("ck_file", "pw", database_, "") +
      fmt::format("mysql_zhanji:\n  password_file: {}\n", (secrets / "none").string());
  // Without --check this is an ordinary start, which is expected to end with status 1 at the
  // login.
  const Outcome run = RunBinary("command_line_password_missing", missing, {});
  EXPECT_TRUE(ExitedWith(run.status, 1)) << run.out << run.err;
  EXPECT_NE(run.out.find(fmt::format("\n--init config err : mysql_zhanji.password_file: cannot "
                                     "read {}: No such file or directory\n",
                                     (secrets / "none").string())),
            std::string::npos)
      << run.out;
  // "using password: NO" shows that the login was tried with no password at all: an unreadable
  // file doesn't fall back to the correct one in the YAML.
  EXPECT_NE(run.out.find("\nfailed to init mysql ,err: Error 1045 (28000): Access denied for "
                         "user 'ck_file'@'127.0.0.1' (using password: NO)\n"),
            std::string::npos)
      << run.out;
  fs::remove_all(secrets);
}

}  // namespace
}  // namespace cr::testing
