#include "db/queue.h"

#include <thread>
#include <utility>

namespace cr::db {

void Database::Queue(std::string_view query, Args args) {
  queue().Push(QueueItem{*this, std::string(query), std::move(args)});
}

void queueList::Push(QueueItem item) {
  std::lock_guard guard(lock_);
  list_.push_back(std::move(item));
}

std::optional<QueueItem> queueList::Pop() {
  std::unique_lock guard(lock_);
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
    signal_.wait_for(guard, poll_interval_, [this] { return stop_requested_; });
  }
  return std::nullopt;
}

void queueList::Start() {
  {
    std::lock_guard guard(lock_);
    if (quited_ || running_) return;
    running_ = true;
  }
  while (std::optional<QueueItem> item = Pop()) {
    (void)item->DB.Exec(item->Query, item->Params);
  }
  std::lock_guard guard(lock_);
  running_ = false;
}

void queueList::Stop() {
  std::unique_lock guard(lock_);
  stop_requested_ = true;
  signal_.notify_all();
  signal_.wait(guard, [this] { return quited_; });
}

bool queueList::quited() const {
  std::lock_guard guard(lock_);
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
