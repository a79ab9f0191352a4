/*
 * Runs a binary as a child in a temporary folder and collects what it writes. The constructor
 * forks and execs the child, then a reader thread drains both pipes into out_ and err_ under mu_
 * and notifies cv_. WaitUntil sleeps on cv_ between checks, and WaitForSignalLoop and Finish are
 * built on it. The kernel gives a child's wait status once, so status_ keeps it for Running,
 * Finish and Signal.
 */
#include "tests/integration/service.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace cr::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

ServiceProcess::ServiceProcess(const std::string& label, Options o) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("{}_{}", label, ::getpid());
  dir_ = dir.string();
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path binary = dir / o.name;
  fs::create_symlink(o.binary, binary);
  const fs::path config = dir / (o.name + ".yaml");
  if (o.config_is_directory) fs::create_directory(config);
  if (o.config) std::ofstream(config, std::ios::binary) << *o.config;

  int out[2], err[2];
  // Without O_CLOEXEC a child started later would inherit these pipe ends and could hold a stream
  // open after this child has ended. The copies dup2 makes as 1 and 2 do not carry the flag and
  // survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  const std::string argv0 = o.invocation.empty() ? binary.string() : o.invocation;
  const std::string path = "PATH=" + o.path_env;
  // Made before the fork: the child only calls what is safe between fork and exec.
  std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
  for (const std::string& arg : o.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    char* envp[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execve(binary.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Both write ends had to be closed first: while this process holds one, Read would wait for an
  // end that does not come.
  reader_ = std::jthread([this, o = out[0], e = err[0]] { Read(o, e); });
}

ServiceProcess::~ServiceProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Joined here because reader_ is declared before mu_, cv_ and the strings: its own destructor
  // would join after they are gone, while Read could still use them.
  if (reader_.joinable()) reader_.join();  // the streams end with the child
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void ServiceProcess::Read(int out_fd, int err_fd) {
  int fds[2] = {out_fd, err_fd};
  std::string* sinks[2] = {&out_, &err_};
  while (fds[0] >= 0 || fds[1] >= 0) {
    // A finished stream's descriptor is -1, which poll skips.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::string ServiceProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ServiceProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool ServiceProcess::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // Called without mu_ held, since conditions call out() and err(), which lock it.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::unique_lock lock(mu_);
    const std::size_t seen = out_.size() + err_.size();
    // Output that came between the check above and the lock is already counted in seen; the 50 ms
    // limit brings it to the next check.
    cv_.wait_for(lock, std::chrono::milliseconds(50),
                 [&] { return eof_ || out_.size() + err_.size() != seen; });
  }
}

bool ServiceProcess::WaitForSignalLoop(std::chrono::milliseconds bound) {
  // Signal n is bit n - 1 of SigCgt, so signals 1, 2, 3 and 15 make the mask 0x4007.
  constexpr unsigned long long kWanted = (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1)) |
                                         (1ULL << (SIGQUIT - 1)) | (1ULL << (SIGTERM - 1));
  const auto caught = [this] {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0ULL;
  };
  return WaitUntil([&] { return Running() && (caught() & kWanted) == kWanted; }, bound);
}

void ServiceProcess::Signal(int sig) const {
  // Once the child is reaped its pid may belong to another process, so nothing is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool ServiceProcess::Running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  status_ = status;
  return false;
}

std::optional<int> ServiceProcess::Finish(std::chrono::milliseconds bound) {
  const bool ended = WaitUntil(
      [this] {
        std::lock_guard lock(mu_);
        return eof_;
      },
      bound);
  if (!ended) return std::nullopt;
  if (!status_) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }
  return status_;
}

std::int64_t ServiceProcess::PeakRssKiB() const {
  std::ifstream status(fmt::format("/proc/{}/status", pid_));
  for (std::string line; std::getline(status, line);) {
    // A reaped child has no such file, so ask while it runs; stoll skips the blanks and stops at
    // the unit after the number.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

bool ExitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

}  // namespace cr::testing
