#include "platform/base/context.h"

#include <condition_variable>
#include <map>
#include <thread>

#include "platform/base/thread_annotations.h"

namespace cr {

struct Context::State {
  Mutex mu;
  std::condition_variable cv;
  bool cancelled CR_GUARDED_BY(mu) = false;
  unsigned long next_id CR_GUARDED_BY(mu) = 1;
  std::map<unsigned long, std::function<void()>> callbacks CR_GUARDED_BY(mu);
  std::thread::id running_thread CR_GUARDED_BY(mu);  // the thread running callbacks
  bool running CR_GUARDED_BY(mu) = false;
  // Children not yet cancelled, by their id here. Weak: a child leaves this map when it is
  // cancelled or destroyed, so a long-lived context with many short-lived children stays small.
  std::map<unsigned long, std::weak_ptr<State>> children CR_GUARDED_BY(mu);

  // Set before the state is shared, immutable afterwards: the context this one derives from
  // (held, so that cancelling it still reaches this one's children when this one has no handle
  // left), and this one's id among its children.
  std::shared_ptr<State> parent;
  unsigned long id_in_parent = 0;

  ~State() { LeaveParent(); }

  // Takes this context out of its parent's children. Called without holding `mu`; the parent's
  // lock is never taken while a child's is held, nor the other way round.
  void LeaveParent() {
    if (parent) {
      MutexLock lock(parent->mu);
      parent->children.erase(id_in_parent);
    }
  }

  void Cancel() {
    std::map<unsigned long, std::weak_ptr<State>> children_to_cancel;
    {
      MutexLock lock(mu);
      if (cancelled) return;
      cancelled = true;
      running = true;
      running_thread = std::this_thread::get_id();
      // Callbacks run without the lock so they may take locks of their own; a callback removed
      // meanwhile is skipped.
      while (!callbacks.empty()) {
        auto node = callbacks.extract(callbacks.begin());
        lock.Unlock();
        node.mapped()();
        lock.Lock();
      }
      running = false;
      children_to_cancel.swap(children);
    }
    cv.notify_all();
    LeaveParent();
    for (auto& [id, weak] : children_to_cancel) {
      if (auto child = weak.lock()) child->Cancel();
    }
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  bool parent_cancelled;
  {
    MutexLock lock(parent.state_->mu);
    parent_cancelled = parent.state_->cancelled;
    if (!parent_cancelled) {
      child->parent = parent.state_;
      child->id_in_parent = parent.state_->next_id++;
      parent.state_->children.emplace(child->id_in_parent, child);
    }
  }
  if (parent_cancelled) child->Cancel();
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto state = weak.lock()) state->Cancel();
          }};
}

std::size_t Context::LiveChildren() const {
  MutexLock lock(state_->mu);
  return state_->children.size();
}

bool Context::Done() const {
  MutexLock lock(state_->mu);
  return state_->cancelled;
}

void Context::Wait() const {
  MutexLock lock(state_->mu);
  while (!state_->cancelled) lock.Wait(state_->cv);
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  const auto deadline = DeadlineAfter(timeout);
  MutexLock lock(state_->mu);
  while (!state_->cancelled) {
    if (!lock.WaitUntil(state_->cv, deadline)) return state_->cancelled;
  }
  return true;
}

Context::Subscription Context::OnCancel(std::function<void()> fn) const {
  {
    MutexLock lock(state_->mu);
    if (!state_->cancelled) {
      unsigned long id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return Subscription();
}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Subscription::Reset() {
  if (!state_) return;
  MutexLock lock(state_->mu);
  state_->callbacks.erase(id_);
  // When Cancel is running callbacks on another thread, wait until it is through so that a
  // callback that was already taken out of the map is not running after we return.
  if (state_->running && state_->running_thread != std::this_thread::get_id()) {
    while (state_->running) lock.Wait(state_->cv);
  }
  lock.Unlock();
  state_.reset();
}

}  // namespace cr
