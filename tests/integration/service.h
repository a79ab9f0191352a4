#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A service binary run as a child process from a folder of its own, for tests of the real
// executable. Thread safety: the accessors may be called from any thread; the rest from one.
namespace cr::testing {

class ServiceProcess {
 public:
  struct Options {
    std::string binary;                  // the executable, linked into the folder
    std::string name;                    // the link's name, which also names the config file
    std::optional<std::string> config;   // <name>.yaml's content; none: no such file
    bool config_is_directory = false;    // a folder in place of the config file
    std::string invocation;              // argument 0; empty: the link's absolute path
    std::string path_env;                // PATH of the child
    std::vector<std::string> args = {};  // the arguments after argument 0
  };

  // Makes the folder `<temp>/<label>_<pid>` (the label must be unique in the test program) with
  // the link and the config and starts the child there, its standard output and error read by a
  // thread of this object. Aborts the test program when no process can be started.
  ServiceProcess(const std::string& label, Options options);
  // Kills (SIGKILL) and reaps a child still running, then removes the folder.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  // What the child has written so far.
  std::string out() const;
  std::string err() const;

  // Waits until `done` holds, checking it whenever output arrives and at least every 50 ms;
  // false when `bound` passes first.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);
  // Waits until the child catches hangup, interrupt, quit and terminate: its signal loop runs.
  bool WaitForSignalLoop(std::chrono::milliseconds bound);
  void Signal(int sig) const;
  // True while the child has not exited (reaps it once it has).
  bool Running();
  // Reads both streams to their end and reaps the child; its wait status, or none when `bound`
  // passes first.
  std::optional<int> Finish(std::chrono::milliseconds bound);
  // The child's peak resident set (VmHWM) in KiB, or -1 when it cannot be read.
  std::int64_t PeakRssKiB() const;

 private:
  void Read(int out_fd, int err_fd);

  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::jthread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  bool eof_ = false;       // guarded by mu_: both streams ended
};

// True when `status` is a normal exit with `code`.
bool ExitedWith(std::optional<int> status, int code);

}  // namespace cr::testing
