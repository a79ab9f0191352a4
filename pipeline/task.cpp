#include "pipeline/task.h"

#include <thread>

namespace cr::pipeline {

KafkaConsumerTask KafkaConsumerTask::Start(std::function<void()> loop) {
  auto [done, finish] = Context::WithCancel(Context::Background());
  // Detached on purpose: the process ends when its main returns, and a close that is still
  // running then must not hold it; WaitFor is how the stop waits for it, with a bound.
  std::thread([loop = std::move(loop), finish = std::move(finish)] {
    loop();
    finish();
  }).detach();
  return KafkaConsumerTask(done);
}

bool KafkaConsumerTask::WaitFor(std::chrono::nanoseconds timeout) const {
  return !done_ || done_->WaitFor(timeout);
}

}  // namespace cr::pipeline
