#pragma once

#include <atomic>
#include <initializer_list>

namespace cr {

// A queue of received process signals with room for one: a signal that arrives while another
// waits unread is dropped. Signals reach the queue only once Subscribe has installed handlers
// for them; before that they keep their default effect. At most one queue exists at a time
// (the handlers find it through one process-wide pointer). Subscribe and Wait are called from
// one thread; the handlers, and Post, may run on any.
class SignalQueue {
 public:
  // Creates the queue, subscribed to nothing. Aborts when the process has no file descriptors
  // left or another queue exists.
  SignalQueue();
  // Restores the default effect of the subscribed signals.
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Installs the queue's handler for each signal; doing it again changes nothing.
  void Subscribe(std::initializer_list<int> signals);

  // Blocks until a signal is queued, takes it out and returns its number.
  int Wait();

  // Queues `value` (positive, outside the signal numbers) as if a signal had arrived, so that a
  // task can end Wait; like a signal it is dropped when the queue is full. Any thread.
  void Post(int value);

  // What the handler touches: only async-signal-safe operations on these.
  struct Shared {
    std::atomic<int> slot{0};  // the queued signal, 0 when empty
    int read_fd = -1;          // one byte is written to the pipe per queued signal
    int write_fd = -1;
  };

 private:
  Shared shared_;
  unsigned long long subscribed_ = 0;  // bit n set: signal n has the handler
};

}  // namespace cr
