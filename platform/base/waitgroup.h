#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "platform/base/thread_annotations.h"

namespace cr {

// A counter of tasks in flight. Add and Done may be called from any thread; Wait blocks until the
// counter is zero, also waiting for tasks that Add while it waits. A counter below zero is a
// broken invariant and aborts.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(std::int64_t delta = 1) CR_EXCLUDES(mu_);
  void Done() CR_EXCLUDES(mu_) { Add(-1); }
  void Wait() CR_EXCLUDES(mu_);
  // Like Wait, giving up at `deadline`; true when the counter reached zero.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) CR_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ CR_GUARDED_BY(mu_) = 0;
};

// Counts one task into a WaitGroup for the life of the guard.
class WaitGroupGuard {
 public:
  explicit WaitGroupGuard(WaitGroup& wg) : wg_(wg) { wg_.Add(1); }
  ~WaitGroupGuard() { wg_.Done(); }
  WaitGroupGuard(const WaitGroupGuard&) = delete;
  WaitGroupGuard& operator=(const WaitGroupGuard&) = delete;

 private:
  WaitGroup& wg_;
};

}  // namespace cr
