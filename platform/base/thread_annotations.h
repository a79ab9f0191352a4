#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Lock discipline that clang checks (-Wthread-safety): which mutex guards a field, which a
// function needs held or takes. Other compilers see nothing. Mutex and MutexLock wrap std::mutex
// and std::unique_lock, which libstdc++ does not annotate.
#if defined(__clang__)
#define CR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CR_THREAD_ANNOTATION(x)
#endif

#define CR_CAPABILITY(x) CR_THREAD_ANNOTATION(capability(x))
#define CR_SCOPED_CAPABILITY CR_THREAD_ANNOTATION(scoped_lockable)
#define CR_GUARDED_BY(x) CR_THREAD_ANNOTATION(guarded_by(x))
#define CR_PT_GUARDED_BY(x) CR_THREAD_ANNOTATION(pt_guarded_by(x))
#define CR_REQUIRES(...) CR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CR_EXCLUDES(...) CR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CR_ACQUIRE(...) CR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CR_RELEASE(...) CR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CR_NO_THREAD_SAFETY_ANALYSIS CR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace cr {

// A std::mutex that the analysis knows as a capability. Not copyable nor movable.
class CR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() CR_ACQUIRE() { mu_.lock(); }
  void Unlock() CR_RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// The steady-clock time `timeout` from now, the clock's end for a timeout too long to add.
inline std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Holds a Mutex from construction to destruction, except while Unlock()ed or waiting on a
// condition variable (the mutex is held again when a wait returns). The waits wake spuriously:
// callers test their condition in a loop. Used by one thread.
class CR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) CR_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() CR_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() CR_RELEASE() { lock_.unlock(); }
  void Lock() CR_ACQUIRE() { lock_.lock(); }

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // False when `deadline` passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace cr
