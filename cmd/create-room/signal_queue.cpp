#include "cmd/create-room/signal_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace cr {
namespace {

std::atomic<SignalQueue::Shared*> g_queue{nullptr};

static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<SignalQueue::Shared*>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// Async-signal-safe.
void Queue(SignalQueue::Shared& q, int value) {
  int empty = 0;
  if (q.slot.compare_exchange_strong(empty, value)) {
    const char byte = 1;
    (void)!::write(q.write_fd, &byte, 1);
  }
}

void OnSignal(int sig) {
  const int saved_errno = errno;
  if (SignalQueue::Shared* q = g_queue.load()) Queue(*q, sig);
  errno = saved_errno;
}

}  // namespace

SignalQueue::SignalQueue() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  shared_.read_fd = fds[0];
  shared_.write_fd = fds[1];
  // The pipe never holds more than one byte, but a handler must never block on it.
  ::fcntl(shared_.write_fd, F_SETFL, O_NONBLOCK);
  Shared* none = nullptr;
  if (!g_queue.compare_exchange_strong(none, &shared_)) std::abort();
}

SignalQueue::~SignalQueue() {
  for (int sig = 1; sig < 64; ++sig) {
    if (subscribed_ & (1ULL << sig)) ::signal(sig, SIG_DFL);
  }
  g_queue.store(nullptr);
  ::close(shared_.read_fd);
  ::close(shared_.write_fd);
}

void SignalQueue::Subscribe(std::initializer_list<int> signals) {
  for (int sig : signals) {
    if (sig <= 0 || sig >= 64 || (subscribed_ & (1ULL << sig))) continue;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(sig, &action, nullptr) == 0) subscribed_ |= 1ULL << sig;
  }
}

void SignalQueue::Post(int value) { Queue(shared_, value); }

int SignalQueue::Wait() {
  for (;;) {
    // Waiting in poll rather than in read changes nothing here, but ThreadSanitizer runs a signal
    // handler at once only in a call it knows to block, and poll is one; in read it never would.
    pollfd ready{shared_.read_fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    char byte;
    const ssize_t n = ::read(shared_.read_fd, &byte, 1);
    if (n == 1) {
      if (int sig = shared_.slot.exchange(0); sig != 0) return sig;
    } else if (n < 0 && errno != EINTR) {
      std::abort();
    }
  }
}

}  // namespace cr
