#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace cr {

// A cancellable context. Cancelling one cancels every context derived from it; cancelling twice
// does nothing. A Context is a cheap shared handle: copies refer to the same state, which lives
// as long as any handle, subscription or derived context does. A parent keeps track of a derived
// context only until that one is cancelled or gone, so a long-lived parent does not grow with the
// children it has had. All members are safe to call from any thread.
class Context {
 public:
  // A context that is never cancelled.
  static Context Background();
  // A new context derived from `parent`, and the operation that cancels it (and its children).
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

  bool Done() const;
  // Blocks until the context is cancelled.
  void Wait() const;
  // Blocks until cancelled or `timeout` has passed; true when cancelled.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // The contexts derived from this one that are neither cancelled nor gone; for diagnostics.
  std::size_t LiveChildren() const;

  // Runs `fn` once when the context is cancelled (at once, on this thread, when it already is).
  // The returned handle unregisters `fn` when destroyed; after its destructor returns, `fn` is
  // neither running nor will it run. `fn` must not block and must not touch the registration.
  class Subscription;
  [[nodiscard]] Subscription OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Shared: the context is watched by tasks that outlive the scope that made it.
  std::shared_ptr<State> state_;
};

class Context::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  friend class Context;
  Subscription(std::shared_ptr<State> state, unsigned long id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<State> state_;
  unsigned long id_ = 0;
};

}  // namespace cr
