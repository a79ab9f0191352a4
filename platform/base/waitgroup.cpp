/*
 * Keeps a count under a mutex and wakes all waiters when a change leaves it at zero.
 */
#include "platform/base/waitgroup.h"

#include <cstdlib>

namespace cr {

void WaitGroup::Add(std::int64_t delta) {
  MutexLock lock(mu_);
  count_ += delta;
  if (count_ < 0) std::abort();
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  MutexLock lock(mu_);
  while (count_ != 0) lock.Wait(cv_);
}

bool WaitGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (count_ != 0) {
    // The count can reach zero just as time runs out, so it decides.
    if (!lock.WaitUntil(cv_, deadline)) return count_ == 0;
  }
  return true;
}

}  // namespace cr
