#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <string>

#include "db/db.h"
#include "platform/base/thread_annotations.h"

// The statement queue behind Database::Queue: statements run in the background by one worker, one
// at a time in the order they were queued, each with Database::Exec; results and failures are
// discarded. Services use Database::Queue only; the rest is the library's own.
namespace cr::db {

// One queued statement.
struct QueueItem {
  // Borrowed, never owned: whoever queued the statement keeps the handle alive (and its pool open)
  // until the statement has run or the queue has been stopped.
  Database& DB;
  std::string Query;
  Args Params;
};

// How often a worker looks at an empty queue.
inline constexpr std::chrono::seconds kQueuePollInterval{2};

// A list of waiting statements and the loop of its one worker. Push does not wake the worker: an
// empty list is looked at again every poll interval, so a statement queued into an idle queue
// starts within one interval, and statements behind others start right after their predecessor.
// A queue is stopped only by Stop and never runs anything afterwards.
// Thread safety: every member may be called from any thread; at most one thread runs Start.
class queueList {
 public:
  explicit queueList(std::chrono::nanoseconds poll_interval = kQueuePollInterval)
      : poll_interval_(poll_interval) {}
  // No thread may be inside a member, and no worker running Start, when the queue is destroyed.
  ~queueList() = default;
  queueList(const queueList&) = delete;
  queueList& operator=(const queueList&) = delete;

  // Appends `item` at the tail. Never blocks beyond the list's lock. Items pushed after the queue
  // was stopped stay in the list and never run.
  void Push(QueueItem item);

  // Removes and returns the head item, waiting while the list is empty, or takes a pending stop
  // signal and returns nullopt (the queue is stopped from then on, and every later Pop returns
  // nullopt at once). A stop signal given before the head is taken wins over it.
  std::optional<QueueItem> Pop();

  // The worker loop: Pop, execute with Exec on the item's handle, discard the outcome, repeat.
  // Returns once the queue is stopped; returns at once when it already is, or when another thread
  // is already running the loop.
  void Start();

  // Gives the stop signal and blocks until the worker's fetch has taken it: at once when the worker
  // is waiting for an item, after the statement it is executing has finished otherwise. Returns at
  // once when the queue is already stopped. On a queue whose loop never runs it blocks for ever.
  void Stop();

  // True once a fetch has taken the stop signal; never goes back to false.
  bool quited() const;

 private:
  const std::chrono::nanoseconds poll_interval_;

  mutable Mutex lock_;
  std::condition_variable signal_;  // wakes a waiting Pop on Stop, and Stop once it was taken
  std::deque<QueueItem> list_ CR_GUARDED_BY(lock_);  // head runs next
  bool stop_requested_ CR_GUARDED_BY(lock_) = false;
  bool quited_ CR_GUARDED_BY(lock_) = false;
  bool running_ CR_GUARDED_BY(lock_) = false;  // a thread is in Start
};

// The process-wide queue that Database::Queue appends to. Created on first use, with its worker
// started on a thread of its own at that moment; both live until the process ends and are never
// destroyed or joined, so exit neither waits for the worker nor pulls the queue from under it.
// Aborts the process when the worker thread cannot be created.
queueList& queue() noexcept;

// The library's start-up: creates the process-wide queue and starts its worker now rather than at
// the first Database::Queue. The entry point calls it as its first start-up step. Idempotent.
void StartQueue();

}  // namespace cr::db
