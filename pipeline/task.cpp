#include "pipeline/task.h"

#include <thread>
#include <utility>

namespace cr::pipeline {

struct KafkaConsumerTask::State {
  Context done;  // cancelled once `end` is set
  LoopEnd end;   // written once, before `done` is cancelled; read only after
};

KafkaConsumerTask KafkaConsumerTask::Start(std::function<LoopEnd()> loop) {
  auto [done, finish] = Context::WithCancel(Context::Background());
  auto state = std::make_shared<State>(State{done, {}});
  // Detached on purpose: the process ends when its main returns, and a close that is still
  // running then must not hold it; WaitUntil is how the stop waits for it, with a bound.
  std::thread([loop = std::move(loop), finish = std::move(finish), state] {
    state->end = loop();
    finish();
  }).detach();
  return KafkaConsumerTask(std::move(state));
}

std::optional<LoopEnd> KafkaConsumerTask::WaitUntil(
    std::chrono::steady_clock::time_point deadline) const {
  if (!state_) return LoopEnd{};
  const auto left = deadline - std::chrono::steady_clock::now();
  if (!state_->done.WaitFor(std::max(left, std::chrono::steady_clock::duration::zero()))) {
    return std::nullopt;
  }
  return state_->end;
}

Context::Subscription KafkaConsumerTask::OnEnd(std::function<void(const LoopEnd&)> fn) const {
  if (!state_) {
    fn(LoopEnd{});
    return {};
  }
  return state_->done.OnCancel([state = state_, fn = std::move(fn)] { fn(state->end); });
}

}  // namespace cr::pipeline
