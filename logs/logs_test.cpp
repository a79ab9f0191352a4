#include "logs/logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cr::logs {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Local time is UTC in this test process, so the clocks below read as written.
const bool kUtc = (setenv("TZ", "UTC0", 1), tzset(), true);

system_clock::time_point At(int y, unsigned m, unsigned d, int hh, int mm, int ss,
                            std::chrono::nanoseconds sub = {}) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(hh) +
         std::chrono::minutes(mm) + std::chrono::seconds(ss) + sub;
}

// An in-memory file standing in for standard output.
class Capture {
 public:
  Capture() : fd_(memfd_create("out", 0)) {}
  ~Capture() { close(fd_); }
  int fd() const { return fd_; }
  std::string Text() const {
    std::string text(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    if (pread(fd_, text.data(), text.size(), 0) < 0) text.clear();
    return text;
  }

 private:
  int fd_;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

fs::path FreshDir(std::string_view name) {
  fs::path dir = fs::path(testing::TempDir()) / ("logs_test_" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  return dir;
}

namespace names {
struct Service {
  static std::string Here() { return CallerName(std::source_location::current().function_name()); }
  std::string InLambda() {
    return [] { return CallerName(std::source_location::current().function_name()); }();
  }
};
}  // namespace names

TEST(CallerName, ReadableQualifiedName) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"void cr::ctrls::handleCreateRoom(const Msg&)", "cr::ctrls::handleCreateRoom"},
      {"std::vector<int> cr::ctrls::retvec(std::map<int, int>)", "cr::ctrls::retvec"},
      {"void cr::ctrls::tmpl(T) [with T = std::__cxx11::basic_string<char>]", "cr::ctrls::tmpl"},
      {"cr::ctrls::A::A()", "cr::ctrls::A::A"},
      {"cr::ctrls::A::~A()", "cr::ctrls::A::~A"},
      {"void cr::ctrls::A::m() const &", "cr::ctrls::A::m"},
      {"static void cr::ctrls::A::s()", "cr::ctrls::A::s"},
      {"bool cr::ctrls::A::operator()(int)", "cr::ctrls::A::operator()"},
      {"bool cr::ctrls::A::operator<(const cr::ctrls::A&) const", "cr::ctrls::A::operator<"},
      {"std::ostream& cr::operator<<(std::ostream&, const X&)", "cr::operator<<"},
      {"cr::A::operator std::vector<int>() const", "cr::A::operator std::vector<int>"},
      {"void cr::ctrls::A::In<U>::f() [with U = int]", "cr::ctrls::A::In<U>::f"},
      {"void (* cr::ctrls::A::fp())(int)", "cr::ctrls::A::fp"},
      {"void cr::ctrls::{anonymous}::anon()", "cr::ctrls::{anonymous}::anon"},
      {"cr::ctrls::lam()::<lambda(int)>", "cr::ctrls::lam::<lambda>"},
      {"cr::ctrls::lam()::<lambda(T)> [with T = int]", "cr::ctrls::lam::<lambda>"},
      {"int main()", "main"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CallerName(c.in), c.want) << c.in;
  // What this compiler reports for real functions reads the same way.
  EXPECT_EQ(names::Service::Here(), "cr::logs::{anonymous}::names::Service::Here");
  EXPECT_EQ(names::Service().InLambda(),
            "cr::logs::{anonymous}::names::Service::InLambda::<lambda>");
}

// Counts how often its text form is built.
struct Probe {
  static inline int forms = 0;
  friend auto TextFields(const Probe&) {
    ++forms;
    return std::tuple<>();
  }
};

// The process-wide logger through the entry points. Runs first in this binary (tests run in
// the order they are written), while the logger still has its values at load.
TEST(LogsDefault, StandardOutputAndThreshold) {
  Capture out;
  const int saved = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(out.fd(), STDOUT_FILENO), STDOUT_FILENO);
  // What a line shows after its time column and one blank.
  const auto from = [](const char* level, int line, const std::string& message) {
    return std::string("[") + level +
           "] cr::logs::{anonymous}::LogsDefault_StandardOutputAndThreshold_Test::TestBody(" +
           std::to_string(line) + "): " + message;
  };
  std::vector<std::string> want;
  Info("x", 1, 2), want.push_back(from("INF", __LINE__, "x1 2"));
  Error(cr::Error("boom"), 7), want.push_back(from("ERR", __LINE__, "boom 7"));
  const Probe probe;
  for (std::int64_t level : {1, -1, 3}) {
    Init("../log", "logs", level, false);
    const std::string at = " at " + std::to_string(level);
    Info("info", at, probe), want.push_back(from("INF", __LINE__, "info" + at + "{}"));
    Error("error", at), want.push_back(from("ERR", __LINE__, "error" + at));
    Errorf("errorf%s %d", at, 5), want.push_back(from("ERR", __LINE__, "errorf" + at + " 5"));
    if (level < kInf) want.erase(want.end() - 3);
    if (level < kErr) want.resize(want.size() - 2);
  }
  Init("../log", "logs", 2, false);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  const std::vector<std::string> lines = Lines(out.Text());
  ASSERT_EQ(lines.size(), want.size()) << out.Text();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(27), want[i]);
  }
  EXPECT_EQ(Probe::forms, 1) << "a filtered-out call built a text form";
}

TEST(Logger, LineFormatAndTimeColumn) {
  struct Case {
    std::chrono::nanoseconds sub;
    const char* time_column;
  };
  const Case cases[] = {
      {0ns, "2025/03/07 09:05:03       "},         {999ns, "2025/03/07 09:05:03       "},
      {100ms, "2025/03/07 09:05:03.1     "},       {42500us, "2025/03/07 09:05:03.0425  "},
      {123456789ns, "2025/03/07 09:05:03.123456"}, {999999999ns, "2025/03/07 09:05:03.999999"},
  };
  for (const Case& c : cases) {
    Capture out;
    Logger logger(
        {.caller_clock = [&] { return At(2025, 3, 7, 9, 5, 3, c.sub); }, .out_fd = out.fd()});
    logger.Write(kInf, "message\n", std::source_location());
    logger.Write(9, "", std::source_location());
    EXPECT_EQ(out.Text(), std::string(c.time_column) + " [INF] (0): message\n\n" + c.time_column +
                              " [unknown] (0): \n");
  }
}

TEST(Logger, PrefixForms) {
  Capture out;
  Logger logger({.caller_clock = [] { return At(2025, 1, 2, 3, 4, 5); }, .out_fd = out.fd()});
  const std::string rest = "2025/01/02 03:04:05        [ERR] (0): m\n";
  const auto line = [&] {
    logger.Write(kErr, "m", std::source_location());
    std::string text = out.Text();
    ftruncate(out.fd(), 0);
    lseek(out.fd(), 0, SEEK_SET);
    return text;
  };
  EXPECT_EQ(line(), rest);
  logger.Init("../log", "logs", 2, false, "worker");
  EXPECT_EQ(line(), "[worker] " + rest);
  logger.Init("../log", "logs", 2, false, "");
  EXPECT_EQ(line(), "[] " + rest);
  logger.Init("../log", "logs", 2, false);
  EXPECT_EQ(line(), "[] " + rest);
}

TEST(LoggerFile, DailyFilesByTheWriterClock) {
  const fs::path root = FreshDir("daily");
  const fs::path dir = root / "a" / "b";
  // The caller's clock stays just before midnight of 5 March; the writer's clock gives one time
  // per line it takes, and that time picks the file.
  const std::vector<system_clock::time_point> taken = {
      At(2025, 1, 31, 12, 0, 0), At(2025, 2, 1, 0, 0, 0), At(2025, 2, 5, 8, 0, 0),
      At(2025, 3, 5, 8, 0, 0), At(2025, 3, 6, 0, 0, 0, 1us)};
  std::atomic<std::size_t> next{0};
  Capture out;
  Logger logger({.caller_clock = [] { return At(2025, 3, 5, 23, 59, 59, 999999999ns); },
                 .writer_clock = [&] { return taken.at(next++); },
                 .out_fd = out.fd()});
  const mode_t saved_mask = umask(022);
  logger.Init(dir.string(), "svc", 2, true);
  for (const char* m : {"jan31", "feb1", "feb5", "mar5", "midnight"}) {
    logger.Write(kInf, m, std::source_location());
  }
  ASSERT_TRUE(logger.Flush(5s));
  umask(saved_mask);

  const std::string time = "2025/03/05 23:59:59.999999 [INF] (0): ";
  EXPECT_EQ(ReadFile(dir / "svc-2025-01-31.log"), time + "jan31\n");
  EXPECT_EQ(ReadFile(dir / "svc-2025-02-01.log"), time + "feb1\n");
  EXPECT_EQ(ReadFile(dir / "svc-2025-02-05.log"), time + "feb5\n");
  EXPECT_EQ(ReadFile(dir / "svc-2025-03-05.log"), time + "mar5\n");
  // Formed before midnight by the caller's clock, taken after it: the new day's file.
  EXPECT_EQ(ReadFile(dir / "svc-2025-03-06.log"), time + "midnight\n");
  EXPECT_EQ(out.Text(), "");
  // The chain was created with 0777 and the files opened with 0666, both less the mask.
  for (const auto& [p, mode] : {std::pair{root / "a", 0755u}, std::pair{dir, 0755u},
                                std::pair{dir / "svc-2025-01-31.log", 0644u}}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, mode) << p;
  }
}

// A directory that cannot be made (a file in its way) or a file that cannot be opened: lines are
// dropped, and the first of them says so on standard error, naming the directory; a file that
// opens ends it.
TEST(LoggerFile, UnopenablePathSaidOnceAndLinesDroppedUntilItOpens) {
  const fs::path root = FreshDir("blocked");
  const fs::path dir = root / "logs";
  fs::create_directories(root);
  std::ofstream(root / "logs") << "a file where the directory should be";
  Capture out, err;
  Logger logger({.caller_clock = [] { return At(2025, 5, 1, 1, 2, 3); },
                 .writer_clock = [] { return At(2025, 5, 1, 1, 2, 3); },
                 .out_fd = out.fd(),
                 .err_fd = err.fd()});
  const fs::path nested = dir / "sub";
  logger.Init(nested.string(), "svc", 2, true);
  logger.Write(kErr, "lost 1", std::source_location());
  logger.Write(kErr, "lost 2", std::source_location());
  ASSERT_TRUE(logger.Flush(5s));
  EXPECT_TRUE(fs::is_regular_file(dir));
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(), "logs: cannot create the log directory " + nested.string() +
                            ": Not a directory; log lines are dropped until it can be\n");

  fs::remove(dir);
  logger.Write(kErr, "kept", std::source_location());
  ASSERT_TRUE(logger.Flush(5s));
  EXPECT_EQ(ReadFile(nested / "svc-2025-05-01.log"),
            "2025/05/01 01:02:03        [ERR] (0): kept\n");

  // A directory that exists and a file that cannot be opened in it.
  logger.Init(dir.string(), "blocked", 2, true);
  fs::create_directory(dir / "blocked-2025-05-01.log");
  logger.Write(kErr, "lost 3", std::source_location());
  logger.Write(kErr, "lost 4", std::source_location());
  ASSERT_TRUE(logger.Flush(5s));
  EXPECT_EQ(err.Text(), "logs: cannot create the log directory " + nested.string() +
                            ": Not a directory; log lines are dropped until it can be\n"
                            "logs: cannot open a log file in " +
                            dir.string() +
                            ": Is a directory; log lines are dropped until it can be\n");
  EXPECT_EQ(out.Text(), "");
}

TEST(LoggerFile, ReplacingTheWriterNeverHangs) {
  // A second Init stops and joins the writer, which may then be anywhere: between lines, or just
  // going to sleep on an empty queue. Each round here gives a fresh writer that stop. A writer
  // that deadlocks on its own stop hangs the loop, which the watchdog turns into a failure.
  const fs::path dir = FreshDir("replace");
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::jthread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s, [&] { return finished; })) {
      std::fprintf(stderr, "replacing the writer hung\n");
      std::abort();
    }
  });
  Logger logger;
  for (int i = 0; i < 3000; ++i) {
    logger.Init(dir.string(), "svc", 2, true);
    if (i % 3 == 0) logger.Write(kInf, "line", std::source_location());
  }
  EXPECT_TRUE(logger.Flush(5s));
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
}

TEST(LoggerFile, FullQueueBlocksCallersAndLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  constexpr int kQueued = 100;
  const fs::path dir = FreshDir("full");

  // The writer takes the first line and then stalls in its clock until the gate opens.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> completed{0};  // calls of Write that returned
  int taken = 0;                  // lines the writer took; its thread only
  int most_ahead = 0;             // calls returned beyond the lines taken, at each take
  Logger logger({.writer_clock = [&] {
    ++taken;
    most_ahead = std::max(most_ahead, completed.load() - taken);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    return At(2025, 6, 1, 0, 0, 0);
  }});
  logger.Init(dir.string(), "svc", 2, true);
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logger.Write(kInf, Sprintf("t%d %03d", t, i), std::source_location());
          ++completed;
        }
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (completed < kQueued && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    // 100 queued, and one more when the writer took its line before the queue was full.
    EXPECT_GE(completed.load(), kQueued);
    EXPECT_LE(completed.load(), kQueued + 1) << "callers are not held back by a full queue";
    EXPECT_FALSE(logger.Flush(20ms)) << "a flush waits for the stalled writer, within its bound";
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  ASSERT_TRUE(logger.Flush(10s));
  EXPECT_LE(most_ahead, kQueued);

  const std::vector<std::string> lines = Lines(ReadFile(dir / "svc-2025-06-01.log"));
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kPerThread});
  int next[kThreads] = {};
  for (const std::string& line : lines) {
    const std::string message = line.substr(line.find("(0): ") + 5);
    const int t = message[1] - '0';
    ASSERT_EQ(message, Sprintf("t%d %03d", t, next[t])) << "lost or out of order";
    ++next[t];
  }
}

}  // namespace
}  // namespace cr::logs
