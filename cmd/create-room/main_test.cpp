// Runs the real create-room binary beside fixture files and compares what it writes and how it
// ends. Each run gets its own directory holding a link to the binary, so the binary finds its
// create-room.yaml there.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // no step of a run may take longer

// The whole of standard error in an orderly stop; comparing for equality also catches a stop
// sequence that runs twice.
const char kStopLines[] =
    "Received the signal to exit server\n"
    "To send cancel signal\n"
    "Waitgroup all done\n";

// A started create-room process with pipes on its standard output and error.
class Service {
 public:
  struct Options {
    // An empty string still creates the file, so "no file" and "empty file" are separate cases.
    std::optional<std::string> config;  // create-room.yaml's content; none: no such file
    bool config_is_directory = false;
    std::string invocation;  // argument 0; empty: the link's absolute path
    // The only variable in the child's environment; nothing is inherited from the test.
    std::string path_env;    // PATH
  };

  explicit Service(const std::string& name, const Options& o) {
    // The process id and the run's name keep concurrent runs, and concurrent test processes, out
    // of each other's directories.
    dir_ = fs::temp_directory_path() / fmt::format("create_room_test_{}_{}", ::getpid(), name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::create_symlink(CREATE_ROOM_BINARY, dir_ / "create-room");
    if (o.config_is_directory) fs::create_directory(dir_ / "create-room.yaml");
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the process starts.
    if (o.config) std::ofstream(dir_ / "create-room.yaml", std::ios::binary) << *o.config;
    start(o.invocation.empty() ? (dir_ / "create-room").string() : o.invocation, o.path_env);
  }
  ~Service() {
    // Still positive only if nobody has waited for the process, for instance after a failed
    // assertion. It is killed and reaped before its directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) ::close(fd);
    }
    fs::remove_all(dir_);
  }
  // A copy would kill the same process and close the same descriptors a second time.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string dir() const { return dir_.string(); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Reads output until `done` holds or the bound passes; false on timeout.
  bool pumpUntil(const std::function<bool()>& done, Clock::duration bound = kBound) {
    // Keeps reading while it waits, because a child that fills a pipe nobody drains would block
    // and never reach the awaited state. `done` is tested before the deadline, so a condition met
    // during the last poll still counts.
    const auto deadline = Clock::now() + bound;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      pollOnce(20);
    }
    return true;
  }

  // Waits until the process has handlers for the four stop and hangup signals, i.e. it has
  // reached its signal loop.
  bool waitForSignalLoop() {
    // Signal n is bit n-1 of the mask. On Linux the four signals are 1, 2, 3 and 15, which makes
    // 0x4007.
    constexpr unsigned long long kWanted =
        (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGQUIT - 1)) |
        (1ULL << (SIGTERM - 1));
    // Tests must wait for this before sending a signal: until the handlers are in place the
    // default action would simply end the process.
    return pumpUntil([&] { return (caughtSignals() & kWanted) == kWanted; });
  }

  // The process id stays valid after the child has exited, as long as nobody has waited for it, so
  // a signal sent late does no harm.
  void signal(int sig) { ::kill(pid_, sig); }

  bool running() {
    if (pid_ <= 0) return false;
    // Zero means the child has not changed state. Otherwise this call has already reaped it and
    // stored its status, which a later finish() returns.
    if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
    reap();
    return false;
  }

  // Reads to the end of both streams and returns the wait status, or nothing on timeout.
  std::optional<int> finish() {
    // Both streams end once the child has exited and its ends of the pipes are closed, so the wait
    // below is short.
    if (!pumpUntil([&] { return out_fd_ < 0 && err_fd_ < 0; })) return std::nullopt;
    if (pid_ > 0) {
      ::waitpid(pid_, &status_, 0);
      reap();
    }
    return status_;
  }

 private:
  // Marks the process id as spent, so that neither finish() nor the destructor waits for it or
  // signals it again; the number may by then belong to another process.
  void reap() { pid_ = -1; }

  void start(const std::string& argv0, const std::string& path_env) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of the children of other runs. The dup2 copies on
    // 1 and 2 do not carry the flag and so survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    // Both strings are built before the fork, so the child has nothing to allocate between fork
    // and exec.
    const std::string binary = (dir_ / "create-room").string();
    const std::string path = "PATH=" + path_env;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // A relative argument 0 and an empty PATH entry must resolve to the run's own directory. The
      // child leaves by _exit, which does not flush output buffers copied from the test process.
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      // The file executed is always the link; argument 0 only changes what the process believes it
      // was called. No further arguments are passed, so this is the plain service start.
      char* argv[] = {const_cast<char*>(argv0.c_str()), nullptr};
      char* envp[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execve(binary.c_str(), argv, envp);
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has just closed its write ends; with them open, the reads would never see the end
    // of the streams.
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  void pollOnce(int timeout_ms) {
    // poll ignores a negative descriptor and leaves its revents at zero, so a stream that has
    // ended drops out by itself.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // A timeout and an interrupted call are treated alike: the caller's loop polls again.
    if (::poll(fds, 2, timeout_ms) <= 0) return;
    std::pair<int*, std::string*> streams[] = {{&out_fd_, &out_}, {&err_fd_, &err_}};
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may come alone, and the read then
      // returns 0 and closes the stream.
      if (fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(*streams[i].first, buf, sizeof buf);
      if (n > 0) {
        streams[i].second->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(*streams[i].first);
        *streams[i].first = -1;
      }
    }
  }

  // Reads the mask of caught signals that Linux shows in /proc. A file that cannot be read, or has
  // no such line, counts as no handlers, so the caller goes on polling.
  unsigned long long caughtSignals() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(status, line);) {
      // Skips the 7 characters of "SigCgt:"; stoull passes over the tab that follows and reads the
      // rest as hexadecimal.
      if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0;
  }

  fs::path dir_;
  // Positive while the child is still to be reaped, -1 otherwise.
  pid_t pid_ = -1;
  int status_ = 0;
  // -1 before the start and again once the stream has ended.
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

// The summary when no setting was read. The password is masked even when it is empty, so the
// output does not show whether one is set.
std::string zeroSummary(const std::string& path) {
  return "--init config start\n"
         "path: " + path + "\n"
         " Listen:0\n"
         " RunMode:\n"
         " LOG:{Dir:\tFile:\tLevel:0\tSaveFile:false}\n"
         " Mysql_zhanji:{Addr:\tUserName:\tPwd:******\tDB:\tMaxOpen:0\tMaxIdle:0}}\n"
         "--init config end\n";
}

// A timeout in finish() and a death by signal both count as false.
bool exitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Fixture text -> standard output. Every run is then stopped with terminate and must write
// the three stop lines and exit 0. The runs go concurrently so their pauses overlap.
TEST(CreateRoom, ConfigurationLines) {
  struct Case {
    std::string name;
    Service::Options options;
    // A function, because the printed path holds the run's directory, which exists only once the
    // Service is made.
    std::function<std::string(const std::string& dir)> want;
  };
  const std::string full =
      "listen: 80/* joined */80\n"
      "runmode: \" Debug \"\n"
      "/* a note\n   over lines */\n"
      "logs: {dir: /var/log/cr, file: create-room, level: 2, savefile: yes}\n"
      "mysql_zhanji:\n"
      "  addr: 127.0.0.1:3306\n"
      "  user: game\n"
      "  password: \"s3cret/* gone */\"\n"
      "  db: zhanji\n"
      "  max_open: 0x10\n"
      "  max_idle: 5.9\n"
      "Listen: 1\n"
      "alioss: {endpoint: e}\n";
  const Case cases[] = {
      {"full", {full, false, "", ""},
       [](const std::string& dir) {
         return "--init config start\n"
                "path: " + dir + "/create-room.yaml\n"
                " Listen:8080\n"
                " RunMode: Debug \n"
                " LOG:{Dir:/var/log/cr\tFile:create-room\tLevel:2\tSaveFile:true}\n"
                " Mysql_zhanji:{Addr:127.0.0.1:3306\tUserName:game\tPwd:******\tDB:zhanji\t"
                "MaxOpen:16\tMaxIdle:5}}\n"
                "--init config end\n";
       }},
      {"missing", {std::nullopt, false, "", ""},
       [](const std::string& dir) { return zeroSummary(dir + "/create-room.yaml"); }},
      {"empty", {"", false, "", ""},
       [](const std::string& dir) { return zeroSummary(dir + "/create-room.yaml"); }},
      {"comments_only", {"/* nothing */\n# here\n", false, "", ""},
       [](const std::string& dir) { return zeroSummary(dir + "/create-room.yaml"); }},
      {"directory", {std::nullopt, true, "", ""},
       [](const std::string& dir) { return zeroSummary(dir + "/create-room.yaml"); }},
      {"wrong_kind",
       {"listen: 1\nmysql_zhanji:\n  max_open: word\n  max_idle: 2\nlogs: {savefile: 1}\n", false,
        "", ""},
       [](const std::string& dir) {
         // Both faults are reported in one run, each with its line, and no "config end" line
         // follows. A bare 1 is no boolean, although yes is one in the full case.
         return "--init config start\n"
                "path: " + dir + "/create-room.yaml\n"
                "--init config err : "
                "line 3: mysql_zhanji.max_open: cannot decode the plain scalar `word` into an "
                "integer\n"
                "line 5: logs.savefile: cannot decode the plain scalar `1` into a boolean\n";
       }},
      {"syntax", {"listen: 1\nlogs: {dir: x\n", false, "", ""},
       [](const std::string& dir) {
         return "--init config start\n"
                "path: " + dir + "/create-room.yaml\n"
                "--init config err : line 3, column 1: end of map flow not found\n";
       }},
      {"deep",
       {"logs:\n" + std::string(100000, '[') + std::string(100000, ']') + "\n", false, "", ""},
       [](const std::string& dir) {
         // 100000 open brackets must end in an ordinary error at the depth limit, not in an
         // exhausted stack.
         return "--init config start\n"
                "path: " + dir + "/create-room.yaml\n"
                "--init config err : line 2, column 256: nesting deeper than 256 levels\n";
       }},
      // Found through the search path, and started by a relative name.
      {"path_search", {"listen: 7\n", false, "create-room", "/nonexistent:"},
       [](const std::string&) { return "--init config start\npath: create-room.yaml\n"; }},
      {"relative", {"listen: 7\n", false, "./create-room", ""},
       [](const std::string&) { return "--init config start\npath: create-room.yaml\n"; }},
  };
  // Held by pointer because a Service can be neither copied nor moved. All are started before the
  // first is waited for.
  std::vector<std::unique_ptr<Service>> runs;
  for (const Case& c : cases) runs.push_back(std::make_unique<Service>(c.name, c.options));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ASSERT_TRUE(runs[i]->waitForSignalLoop()) << cases[i].name << ": " << runs[i]->out();
    runs[i]->signal(SIGTERM);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Service& run = *runs[i];
    const auto status = run.finish();
    const std::string want = cases[i].want(run.dir());
    // For a relative start only the opening lines and the listen value are compared, the latter
    // proving that the file was found and read.
    if (cases[i].options.invocation.empty()) {
      EXPECT_EQ(run.out(), want);
    } else {
      EXPECT_EQ(run.out().substr(0, want.size()), want);
      EXPECT_NE(run.out().find(" Listen:7\n"), std::string::npos) << run.out();
    }
    EXPECT_EQ(run.err(), kStopLines);
    EXPECT_TRUE(exitedWith(status, 0));
  }
}

// Quit, terminate and interrupt each run the stop sequence once, pausing about two seconds.
TEST(CreateRoom, StopSignals) {
  const int signals[] = {SIGQUIT, SIGTERM, SIGINT};
  std::vector<std::unique_ptr<Service>> runs;
  for (int sig : signals) {
    runs.push_back(std::make_unique<Service>(fmt::format("stop{}", sig),
                                             Service::Options{"listen: 1\n", false, "", ""}));
  }
  // All three must be ready before the clock starts, so that start-up time does not count towards
  // the pause.
  for (auto& run : runs) ASSERT_TRUE(run->waitForSignalLoop());
  const auto start = Clock::now();
  for (std::size_t i = 0; i < runs.size(); ++i) runs[i]->signal(signals[i]);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(signals[i]);
    const auto status = runs[i]->finish();
    // Just under the service's two-second sleep, to leave room for timing differences. The clock
    // also covers waiting for the runs before this one, so this is a lower bound only.
    EXPECT_GE(Clock::now() - start, 1900ms);
    EXPECT_EQ(runs[i]->err(), kStopLines);
    EXPECT_TRUE(exitedWith(status, 0));
  }
}

TEST(CreateRoom, HangupIsIgnored) {
  Service run("hangup", {"listen: 1\n", false, "", ""});
  ASSERT_TRUE(run.waitForSignalLoop());
  // A copy, since run.out() keeps growing; the comparison at the end shows that neither the hangup
  // nor the stop wrote to standard output.
  const std::string out = run.out();
  run.signal(SIGHUP);
  // Nothing may happen: no output, no exit, for a while after the hangup.
  run.pumpUntil([] { return false; }, 500ms);
  // Without a handler the hangup would have ended the process by default.
  EXPECT_TRUE(run.running());
  EXPECT_EQ(run.err(), "");
  // The service must still stop normally, so the hangup may not have used up its signal handling.
  run.signal(SIGTERM);
  const auto status = run.finish();
  EXPECT_EQ(run.out(), out);
  EXPECT_EQ(run.err(), kStopLines);
  EXPECT_TRUE(exitedWith(status, 0));
}

TEST(CreateRoom, SignalsDuringTheStopChangeNothing) {
  Service run("second", {"listen: 1\n", false, "", ""});
  ASSERT_TRUE(run.waitForSignalLoop());
  run.signal(SIGINT);
  // This line is written just before the two-second pause, so the signals that follow arrive while
  // the stop is under way.
  ASSERT_TRUE(run.pumpUntil([&] { return run.err().ends_with("To send cancel signal\n"); }));
  // The first signal is repeated, and the other two stop signals are sent as well; the stop lines
  // must still appear only once and the exit status stay 0.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGINT}) run.signal(sig);
  const auto status = run.finish();
  EXPECT_EQ(run.err(), kStopLines);
  EXPECT_TRUE(exitedWith(status, 0));
}

}  // namespace
