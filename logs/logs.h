#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/base/printf.h"
#include "platform/base/textform.h"

// The process-wide levelled logger.
//
//   logs::Init(dir, file, level, savefile);        // once, at start-up
//   logs::Info("consumer started ", name);          // level 2
//   logs::Error("insert failed: ", err);            // level 0
//   logs::Errorf("insert err :%v", err);            // level 0, printf-style (printf.h)
//
// Every call forms one complete line in the calling thread:
//
//   <prefix><local time, left-justified in 26 columns> [<LVL>] <caller>(<line>): <message>\n
//
// The time is "YYYY/MM/DD hh:mm:ss" and, when the sub-second part has a whole microsecond, a dot
// and up to six digits without trailing zeros (truncated, not rounded). The caller is the function
// that called Error/Errorf/Info, read from std::source_location at the call site and shown as its
// qualified name without return type, parameter lists or template arguments of function
// templates: "cr::ctrls::handleCreateRoom", "cr::db::Database::Insert",
// "cr::ctrls::StartCreateRoom::<lambda>". An unknown caller shows as "(0)" with an empty name.
//
// With savefile false each line is written to standard output with one write(2). With savefile
// true it goes through a queue of at most 100 lines (a full queue blocks the caller; no line is
// dropped and order is kept) to one writer thread that appends it to "<dir>/<file>-YYYY-MM-DD.log",
// the date being the writer's local date when it takes the line, created with mode 0666 less the
// process's mask. The logger returns no failure: a line that cannot be written is dropped and the
// next line tries the directory and the file again. The first of a run of lines whose file cannot
// be opened writes one line to standard error, naming the directory and the reason
// ("logs: cannot create the log directory <dir>: <reason>; log lines are dropped until it can
// be"); a file that opens ends the run.
//
// A call whose level is above the threshold costs one comparison: nothing is formatted and no text
// form of its values is built.
namespace cr::logs {

inline constexpr std::int64_t kErr = 0;
inline constexpr std::int64_t kWrn = 1;
inline constexpr std::int64_t kInf = 2;
inline constexpr std::int64_t kDbg = 3;
inline constexpr std::int64_t kTrc = 4;

// "ERR", "WRN", "INF", "DBG", "TRC"; "unknown" for any other level.
std::string_view LevelName(std::int64_t level) noexcept;

// The readable caller name of a std::source_location::function_name() text (see above).
std::string CallerName(std::string_view function_name);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// One logger: the process-wide one is Default(); tests construct their own.
//
// Thread safety: Write, Enabled and Flush may be called from any thread at once. Init is a
// start-up step: it must not run while other threads log through the same logger.
class Logger {
 public:
  struct Options {
    Clock caller_clock = {};     // the time inside a line; empty: the system clock
    Clock writer_clock = {};     // picks the daily file; empty: the system clock
    int out_fd = STDOUT_FILENO;  // where lines go while savefile is false; not owned
    int err_fd = STDERR_FILENO;  // where a log file that cannot be opened is said; not owned
  };

  // Threshold 2, savefile false, dir "../log", file "logs", no prefix, no writer thread.
  Logger();
  explicit Logger(Options options);
  // Stops the writer thread after the line it is writing; lines still queued are dropped.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Installs the settings; a given prefix becomes "[prefix] " in front of every line, and without
  // one the earlier prefix stays. Starts the writer thread, replacing (and joining) the one an
  // earlier Init started, so that one thread writes the queue in order; queued lines are kept.
  void Init(std::string dir, std::string file, std::int64_t level, bool savefile,
            std::optional<std::string_view> prefix = std::nullopt);

  bool Enabled(std::int64_t level) const noexcept {
    return level_.load(std::memory_order_relaxed) >= level;
  }

  // Forms the line of `message` at `level` for `caller` and sends it on (standard output or the
  // queue, where it may block while the queue is full). Does not check the threshold.
  void Write(std::int64_t level, std::string_view message, const std::source_location& caller);

  // Waits until every line queued before the call has been written (or dropped), at most
  // `timeout`. True when they all were; true at once when nothing is queued.
  bool Flush(std::chrono::nanoseconds timeout);

 private:
  struct State;
  std::atomic<std::int64_t> level_{kInf};
  std::unique_ptr<State> state_;
};

// The process-wide logger, with the settings above until Init. Constructed on first use and never
// destroyed, so that threads still logging while the process exits find it intact.
inline Logger& Default() {
  alignas(Logger) static unsigned char storage[sizeof(Logger)];
  static Logger* const logger = ::new (static_cast<void*>(storage)) Logger();
  return *logger;
}

// Init of the process-wide logger; only the first prefix given counts.
template <std::convertible_to<std::string_view>... Prefix>
void Init(std::string dir, std::string file, std::int64_t level, bool savefile,
          const Prefix&... prefix) {
  std::optional<std::string_view> first;
  if constexpr (sizeof...(prefix) > 0) first = std::get<0>(std::tie(prefix...));
  Default().Init(std::move(dir), std::move(file), level, savefile, first);
}

// Before the process exits: waits at most `timeout` for the lines already queued to be written.
// True when they were. Call it on every exit path once logging is done.
inline bool Flush(std::chrono::nanoseconds timeout) { return Default().Flush(timeout); }

namespace logs_internal {

template <typename... Ts>
[[gnu::noinline]] void Print(std::int64_t level, const std::source_location& caller,
                             const Ts&... values) {
  Default().Write(level, Sprint(values...), caller);
}

template <typename... Ts>
[[gnu::noinline]] void Printf(const std::source_location& caller, std::string_view format,
                              const Ts&... values) {
  Default().Write(kErr, Sprintf(format, values...), caller);
}

}  // namespace logs_internal

// The entry points are class templates so that the caller's position can follow the values as a
// defaulted argument; a call reads like a function call: logs::Info("a", 1);
//
// Error: the values' text forms at level 0, a blank only between two adjacent non-texts.
template <typename... Ts>
struct Error {
  Error(const Ts&... values, const std::source_location& caller = std::source_location::current()) {
    if (Default().Enabled(kErr)) logs_internal::Print(kErr, caller, values...);
  }
};
template <typename... Ts>
Error(const Ts&...) -> Error<Ts...>;

// Info: the same at level 2.
template <typename... Ts>
struct Info {
  Info(const Ts&... values, const std::source_location& caller = std::source_location::current()) {
    if (Default().Enabled(kInf)) logs_internal::Print(kInf, caller, values...);
  }
};
template <typename... Ts>
Info(const Ts&...) -> Info<Ts...>;

// Errorf: `format` with `values` substituted (platform/base/printf.h) at level 0.
template <typename... Ts>
struct Errorf {
  Errorf(std::string_view format, const Ts&... values,
         const std::source_location& caller = std::source_location::current()) {
    if (Default().Enabled(kErr)) logs_internal::Printf(caller, format, values...);
  }
};
template <typename... Ts>
Errorf(std::string_view, const Ts&...) -> Errorf<Ts...>;

}  // namespace cr::logs
