#include "db/queue.h"

#include <thread>
#include <utility>

namespace cr::db {

void Database::Queue(std::string_view query, Args args) {
  queue().Push(QueueItem{*this, std::string(query), std::move(args)});
}

void queueList::Push(QueueItem item) {
  MutexLock guard(lock_);
  list_.push_back(std::move(item));
}

std::optional<QueueItem> queueList::Pop() {
  MutexLock guard(lock_);
  while (!quited_) {
    if (stop_requested_) {
      quited_ = true;
      signal_.notify_all();
      break;
    }
    if (!list_.empty()) {
      QueueItem item = std::move(list_.front());
      list_.pop_front();
      return item;
    }
    // A fresh wait each time; only the stop signal cuts it short.
    const auto deadline = DeadlineAfter(poll_interval_);
    while (!stop_requested_ && guard.WaitUntil(signal_, deadline)) {
    }
  }
  return std::nullopt;
}

void queueList::Start() {
  {
    MutexLock guard(lock_);
    if (quited_ || running_) return;
    running_ = true;
  }
  while (std::optional<QueueItem> item = Pop()) {
    (void)item->DB.Exec(item->Query, item->Params);
  }
  MutexLock guard(lock_);
  running_ = false;
}

void queueList::Stop() {
  MutexLock guard(lock_);
  stop_requested_ = true;
  signal_.notify_all();
  while (!quited_) guard.Wait(signal_);
}

bool queueList::quited() const {
  MutexLock guard(lock_);
  return quited_;
}

queueList& queue() noexcept {
  // Deliberately never destroyed: the detached worker may be waiting on it while the process
  // exits, and static destruction must neither join that thread nor free what it is using.
  static queueList* const instance = [] {
    auto* q = new queueList();
    std::thread([q] { q->Start(); }).detach();
    return q;
  }();
  return *instance;
}

void StartQueue() { (void)queue(); }

}  // namespace cr::db
