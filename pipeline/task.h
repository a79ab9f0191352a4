#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "platform/base/context.h"

namespace cr::pipeline {

// A consumer loop (StartKafkaConsumer, StartKafkaRecorder) on a task of its own, so that the
// process's stop can wait, with a bound, for the consumer's close (the commit of its marked
// offsets) without being held up by it for ever. The task is detached: a process that ends while
// it still runs cuts it short. Copyable handle; WaitFor is safe from any thread.
class KafkaConsumerTask {
 public:
  // A handle to no task: WaitFor returns true at once.
  KafkaConsumerTask() = default;

  // Runs `loop` on a thread of its own and returns at once. What `loop` refers to must outlive
  // the task.
  static KafkaConsumerTask Start(std::function<void()> loop);

  // Blocks until the loop has returned or `timeout` has passed; true when it returned.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  explicit KafkaConsumerTask(Context done) : done_(std::move(done)) {}
  std::optional<Context> done_;  // cancelled when the task's loop returns
};

}  // namespace cr::pipeline
