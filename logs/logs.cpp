#include "logs/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/fd.h"
#include "platform/base/thread_annotations.h"

namespace cr::logs {

std::string_view LevelName(std::int64_t level) noexcept {
  static constexpr std::string_view kNames[] = {"ERR", "WRN", "INF", "DBG", "TRC"};
  return level >= 0 && level < 5 ? kNames[level] : "unknown";
}

namespace {

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The length of the operator name ("operator()", "operator<<", "operator new") starting at `at`,
// or 0 when none starts there; its symbols must not count as brackets.
std::size_t OperatorLength(std::string_view s, std::size_t at) {
  constexpr std::string_view kOperator = "operator";
  if (s.substr(at, kOperator.size()) != kOperator) return 0;
  if (at > 0 && IsIdentifierChar(s[at - 1])) return 0;
  std::size_t end = at + kOperator.size();
  if (end < s.size() && IsIdentifierChar(s[end])) return 0;
  if (s.substr(end, 2) == "()") end += 2;
  while (end < s.size() && s[end] != '(') ++end;
  return end - at;
}

}  // namespace

// The compiler's text is "<return type> <qualified name>(<parameters>) <qualifiers>", with
// " [with T = ...]" after function templates, and "name()::<lambda(int)>" inside lambdas.
std::string CallerName(std::string_view f) {
  if (const std::size_t with = f.find(" [with "); with != std::string_view::npos) {
    f = f.substr(0, with);
  }
  // The name begins after the last blank outside brackets before its parameter list; a "(*" right
  // after a blank opens the declarator of a returned function pointer, inside which it continues.
  std::size_t begin = 0;
  int angle = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (const std::size_t op = OperatorLength(f, i)) {
      i += op - 1;
    } else if (f[i] == '<') {
      ++angle;
    } else if (f[i] == '>') {
      --angle;
    } else if (angle == 0 && f[i] == ' ') {
      begin = i + 1;
    } else if (angle == 0 && f[i] == '(') {
      if (i != begin) break;
      while (i + 1 < f.size() && (f[i + 1] == '*' || f[i + 1] == '&')) ++i;
      begin = i + 1;
    }
  }
  // Copy it without parameter lists, up to a blank outside brackets (qualifiers) or an unmatched
  // ')' (the end of a declarator).
  std::string name;
  angle = 0;
  for (std::size_t i = begin; i < f.size(); ++i) {
    if (const std::size_t op = OperatorLength(f, i)) {
      name += f.substr(i, op);
      i += op - 1;
      continue;
    }
    const char c = f[i];
    if (c == ')' || (angle == 0 && c == ' ')) break;
    if (c == '(') {
      for (int depth = 0; i < f.size(); ++i) {
        depth += f[i] == '(' ? 1 : f[i] == ')' ? -1 : 0;
        if (depth == 0) break;
      }
      continue;
    }
    angle += c == '<' ? 1 : c == '>' ? -1 : 0;
    name += c;
  }
  return name;
}

namespace {

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  using std::chrono::duration_cast;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  // The broken-down time of the last second this thread converted: most lines share it, and
  // localtime_r takes a process-wide lock.
  thread_local std::time_t cached_second = -1;
  thread_local std::tm cached{};
  const std::time_t second = std::chrono::system_clock::to_time_t(seconds);
  if (second != cached_second) {
    localtime_r(&second, &cached);
    cached_second = second;
  }
  return {cached.tm_year + 1900,
          cached.tm_mon + 1,
          cached.tm_mday,
          cached.tm_hour,
          cached.tm_min,
          cached.tm_sec,
          duration_cast<std::chrono::nanoseconds>(t - seconds).count()};
}

void AppendDigits(std::string& out, int value, int digits) {
  char buf[10];
  for (int i = digits - 1; i >= 0; --i, value /= 10) buf[i] = static_cast<char>('0' + value % 10);
  out.append(buf, digits);
}

constexpr std::size_t kTimeColumn = 26;

// "YYYY/MM/DD hh:mm:ss" and ".ffffff" without trailing zeros, padded to the time column.
void AppendTime(std::string& out, const LocalTime& t) {
  const std::size_t start = out.size();
  if (t.year >= 0 && t.year <= 9999) {
    AppendDigits(out, t.year, 4);
  } else {
    AppendTextForm(out, t.year);
  }
  out += '/';
  AppendDigits(out, t.month, 2);
  out += '/';
  AppendDigits(out, t.day, 2);
  out += ' ';
  AppendDigits(out, t.hour, 2);
  out += ':';
  AppendDigits(out, t.minute, 2);
  out += ':';
  AppendDigits(out, t.second, 2);
  int micros = static_cast<int>(t.nanos / 1000);
  if (micros > 0) {
    int digits = 6;
    for (; micros % 10 == 0; micros /= 10) --digits;
    out += '.';
    AppendDigits(out, micros, digits);
  }
  if (out.size() - start < kTimeColumn) out.append(kTimeColumn - (out.size() - start), ' ');
}

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

// The writer thread's file of the day. Reopens on a new local date or while none is open. When
// the file cannot be opened, says so once on `err_fd`, naming the directory, until a file opens
// again.
class DailyFile {
 public:
  explicit DailyFile(int err_fd) : err_fd_(err_fd) {}

  void Append(std::string_view line, const LocalTime& now, const std::string& dir,
              const std::string& file) {
    const Date date{now.year, now.month, now.day};
    if (fd_.get() < 0 || date != date_) {
      fd_ = Fd();
      struct stat status;
      std::error_code created;
      if (::stat(dir.c_str(), &status) != 0) {
        // mkdir with 0777 for every missing directory of the chain
        std::filesystem::create_directories(dir, created);
      }
      const std::string path =
          Sprintf("%s/%s-%04d-%02d-%02d.log", dir, file, now.year, now.month, now.day);
      // Log files are data: no execute bits.
      fd_ = Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
      const int open_errno = errno;
      if (fd_.get() >= 0) {
        reported_ = false;
      } else if (!reported_) {
        reported_ = true;
        const std::string why =
            created ? Sprintf("cannot create the log directory %s: %s", dir, created.message())
                    : Sprintf("cannot open a log file in %s: %s", dir, std::strerror(open_errno));
        const std::string text = Sprintf("logs: %s; log lines are dropped until it can be\n", why);
        [[maybe_unused]] const auto written = ::write(err_fd_, text.data(), text.size());
      }
    }
    date_ = date;
    if (fd_.get() >= 0) {
      [[maybe_unused]] const auto written = ::write(fd_.get(), line.data(), line.size());
    }
  }

 private:
  struct Date {
    int year = 0, month = 0, day = 0;
    friend bool operator==(const Date&, const Date&) = default;
  };
  const int err_fd_;
  Fd fd_;
  Date date_;
  bool reported_ = false;  // the failure to open has been said
};

// The bounded hand-over from the logging threads to the writer thread. Each side signals the
// other only when it is waiting, so that a busy writer and callers that find room cost one lock.
//
// Callers that found the queue full are let go together once the writer has taken it down to
// half, rather than one per line taken: waking a thread per line costs the writer more than
// writing the line. Until a release lets them go, newcomers queue up behind them.
class LineQueue {
 public:
  static constexpr std::size_t kCapacity = 100;

  // Blocks while the queue is full, or while earlier callers wait for room.
  void Push(std::string line) {
    bool wake_writer;
    {
      MutexLock lock(mu_);
      if (lines_.size() >= kCapacity || unreleased_ > 0) {
        do {
          ++unreleased_;
          const std::uint64_t seen = releases_;
          while (releases_ == seen) lock.Wait(not_full_);
        } while (lines_.size() >= kCapacity);
      }
      lines_.push_back(std::move(line));
      ++pushed_;
      wake_writer = writer_waiting_;
    }
    if (wake_writer) not_empty_.notify_one();
  }

  // Counts the line the writer took before as done (written or dropped) and takes the next one,
  // blocking while the queue is empty. Nothing once `stop` is requested: the lines left stay
  // queued. One writer at a time.
  std::optional<std::string> Next(const std::stop_token& stop, bool previous_done) {
    // The stop's wake-up takes the lock itself, so it is registered before the lock is taken and
    // dropped after it is released: a stop that came first runs it here at once, and a stop that
    // comes meanwhile runs it on the stopping thread, which may have to wait for the lock.
    std::stop_callback wake(stop, [this] {
      MutexLock wake_lock(mu_);
      not_empty_.notify_all();
    });
    std::optional<std::string> line;
    bool release;
    bool wake_flushers;
    {
      MutexLock lock(mu_);
      done_ += previous_done;
      wake_flushers = previous_done && flushers_waiting_ > 0;
      if (lines_.empty() && !stop.stop_requested()) {
        writer_waiting_ = true;
        if (wake_flushers) done_cv_.notify_all();
        wake_flushers = false;
        while (lines_.empty() && !stop.stop_requested()) lock.Wait(not_empty_);
        writer_waiting_ = false;
      }
      if (stop.stop_requested()) return std::nullopt;
      line = std::move(lines_.front());
      lines_.pop_front();
      release = unreleased_ > 0 && lines_.size() <= kCapacity / 2;
      if (release) {
        ++releases_;
        unreleased_ = 0;
      }
    }
    if (release) not_full_.notify_all();
    if (wake_flushers) done_cv_.notify_all();
    return line;
  }

  // Waits until every line pushed before the call is done, at most `timeout`.
  bool WaitDone(std::chrono::nanoseconds timeout) {
    const auto deadline = DeadlineAfter(timeout);
    MutexLock lock(mu_);
    const std::uint64_t target = pushed_;
    ++flushers_waiting_;
    while (done_ < target && lock.WaitUntil(done_cv_, deadline)) {
    }
    const bool done = done_ >= target;
    --flushers_waiting_;
    return done;
  }

 private:
  Mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::condition_variable done_cv_;
  std::deque<std::string> lines_ CR_GUARDED_BY(mu_);
  std::uint64_t pushed_ CR_GUARDED_BY(mu_) = 0;
  std::uint64_t done_ CR_GUARDED_BY(mu_) = 0;
  std::uint64_t releases_ CR_GUARDED_BY(mu_) = 0;
  int unreleased_ CR_GUARDED_BY(mu_) = 0;  // waiters the next release lets go
  int flushers_waiting_ CR_GUARDED_BY(mu_) = 0;
  bool writer_waiting_ CR_GUARDED_BY(mu_) = false;
};

}  // namespace

struct Logger::State {
  // Immutable after construction.
  Clock caller_clock;
  Clock writer_clock;
  int out_fd;
  int err_fd;

  // Written only by Init (see the class comment); savefile is read by every Write.
  std::atomic<bool> savefile{false};
  std::string dir = "../log";
  std::string file = "logs";
  std::string prefix;

  LineQueue queue;
  // Last member: stopped and joined first on destruction. Reads dir and file, which Init changes
  // only while no writer runs.
  std::jthread writer;

  void Run(const std::stop_token& stop) {
    DailyFile daily(err_fd);
    for (bool done = false; std::optional<std::string> line = queue.Next(stop, done); done = true) {
      daily.Append(*line, ToLocal(writer_clock()), dir, file);
    }
  }
};

Logger::Logger() : Logger(Options{}) {}

Logger::Logger(Options options) : state_(std::make_unique<State>()) {
  state_->caller_clock = options.caller_clock ? std::move(options.caller_clock) : SystemNow;
  state_->writer_clock = options.writer_clock ? std::move(options.writer_clock) : SystemNow;
  state_->out_fd = options.out_fd;
  state_->err_fd = options.err_fd;
}

Logger::~Logger() = default;

void Logger::Init(std::string dir, std::string file, std::int64_t level, bool savefile,
                  std::optional<std::string_view> prefix) {
  State& s = *state_;
  s.writer = std::jthread();  // stops and joins the earlier writer, if any
  s.dir = std::move(dir);
  s.file = std::move(file);
  if (prefix) s.prefix = Sprintf("[%v] ", *prefix);
  level_.store(level, std::memory_order_relaxed);
  s.savefile.store(savefile, std::memory_order_relaxed);
  s.writer = std::jthread([&s](const std::stop_token& stop) { s.Run(stop); });
}

void Logger::Write(std::int64_t level, std::string_view message,
                   const std::source_location& caller) {
  State& s = *state_;
  const std::string name = CallerName(caller.function_name());
  std::string line;
  line.reserve(s.prefix.size() + kTimeColumn + name.size() + message.size() + 24);
  line += s.prefix;
  AppendTime(line, ToLocal(s.caller_clock()));
  line += " [";
  line += LevelName(level);
  line += "] ";
  line += name;
  line += '(';
  AppendTextForm(line, caller.line());
  line += "): ";
  line += message;
  line += '\n';
  if (s.savefile.load(std::memory_order_relaxed)) {
    s.queue.Push(std::move(line));
  } else {
    [[maybe_unused]] const auto written = ::write(s.out_fd, line.data(), line.size());
  }
}

bool Logger::Flush(std::chrono::nanoseconds timeout) { return state_->queue.WaitDone(timeout); }

}  // namespace cr::logs
