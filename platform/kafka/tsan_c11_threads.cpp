// For ThreadSanitizer builds only: the C11 thread functions librdkafka uses, forwarded to their
// pthread equivalents. glibc implements them without going through the pthread symbols that the
// sanitizer intercepts, so it would never learn of librdkafka's threads (the first allocation on
// one crashes the process) nor of its locks (every access to memory they guard would be a race).
// Each function does what glibc's does, by the same pthread call; the executable's definitions
// take the place of glibc's for librdkafka.
#include <errno.h>
#include <pthread.h>
#include <threads.h>

#include <cstdint>
#include <new>

namespace {

int ThrdResult(int err) {
  switch (err) {
    case 0:
      return thrd_success;
    case ENOMEM:
      return thrd_nomem;
    case ETIMEDOUT:
      return thrd_timedout;
    case EBUSY:
      return thrd_busy;
    default:
      return thrd_error;
  }
}

struct Start {
  thrd_start_t func;
  void* arg;
};

void* Run(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(start.func(start.arg)));
}

pthread_mutex_t* Mutex(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* Cond(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }

}  // namespace

extern "C" {

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  auto* start = new (std::nothrow) Start{func, arg};
  if (start == nullptr) return thrd_nomem;
  const int err = pthread_create(thr, nullptr, Run, start);
  if (err != 0) delete start;
  return ThrdResult(err);
}

int thrd_join(thrd_t thr, int* res) {
  void* result = nullptr;
  const int err = pthread_join(thr, &result);
  if (err == 0 && res != nullptr) *res = static_cast<int>(reinterpret_cast<std::intptr_t>(result));
  return ThrdResult(err);
}

int thrd_detach(thrd_t thr) { return ThrdResult(pthread_detach(thr)); }

// Initialised by a plain store the sanitizer does not see, as a static initialiser would be:
// librdkafka hands a new lock (or condition) to its other threads through its own atomics, which
// the sanitizer cannot see either, so a seen initialisation would race with the first use there.
// The sanitizer then learns of the lock at its first use.
__attribute__((no_sanitize("thread"))) int mtx_init(mtx_t* m, int type) {
  static const pthread_mutex_t kPlain = PTHREAD_MUTEX_INITIALIZER;
  static const pthread_mutex_t kRecursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  *Mutex(m) = (type & mtx_recursive) != 0 ? kRecursive : kPlain;
  return thrd_success;
}

int mtx_lock(mtx_t* m) { return ThrdResult(pthread_mutex_lock(Mutex(m))); }
int mtx_trylock(mtx_t* m) { return ThrdResult(pthread_mutex_trylock(Mutex(m))); }
int mtx_timedlock(mtx_t* __restrict m, const struct timespec* __restrict t) {
  return ThrdResult(pthread_mutex_timedlock(Mutex(m), t));
}
int mtx_unlock(mtx_t* m) { return ThrdResult(pthread_mutex_unlock(Mutex(m))); }
void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(Mutex(m)); }

__attribute__((no_sanitize("thread"))) int cnd_init(cnd_t* c) {
  static const pthread_cond_t kCond = PTHREAD_COND_INITIALIZER;
  *Cond(c) = kCond;
  return thrd_success;
}
int cnd_signal(cnd_t* c) { return ThrdResult(pthread_cond_signal(Cond(c))); }
int cnd_broadcast(cnd_t* c) { return ThrdResult(pthread_cond_broadcast(Cond(c))); }
int cnd_wait(cnd_t* c, mtx_t* m) { return ThrdResult(pthread_cond_wait(Cond(c), Mutex(m))); }
int cnd_timedwait(cnd_t* __restrict c, mtx_t* __restrict m, const struct timespec* __restrict t) {
  return ThrdResult(pthread_cond_timedwait(Cond(c), Mutex(m), t));
}
void cnd_destroy(cnd_t* c) { pthread_cond_destroy(Cond(c)); }

void call_once(once_flag* flag, void (*func)(void)) {
  pthread_once(reinterpret_cast<pthread_once_t*>(flag), func);
}

// Read by the sanitizer at start-up, in every process linked with this file (the service too,
// which the tests start with an environment of their own). librdkafka is not built with the
// sanitizer: its own loads and stores are not seen, and its lock-free atomics order nothing the
// sanitizer knows, so the calls it makes through intercepted functions (memcpy, free...) race
// with each other in the sanitizer's eyes. Those calls, and only those, are ignored.
const char* __tsan_default_suppressions() { return "called_from_lib:librdkafka.so.1\n"; }

}  // extern "C"
