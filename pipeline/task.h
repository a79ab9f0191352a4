#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pipeline/interfaces.h"
#include "platform/base/context.h"

namespace cr::pipeline {

// A consumer loop (StartKafkaConsumer, StartKafkaRecorder) on a task of its own, so that the
// process's stop can wait, with a bound, for the consumer's close (the commit of its marked
// offsets) without being held up by it for ever, and learn how it ended. The task is detached: a
// process that ends while it still runs cuts it short. Copyable handle; every member is safe from
// any thread.
class KafkaConsumerTask {
 public:
  // A handle to no task: it has ended at once, with LoopEnd::kNoClient.
  KafkaConsumerTask() = default;

  // Runs `loop` on a thread of its own and returns at once. What `loop` refers to must outlive
  // the task.
  static KafkaConsumerTask Start(std::function<LoopEnd()> loop);

  // Blocks until the loop has returned or `deadline` has passed; how it ended, or none when it
  // still runs.
  std::optional<LoopEnd> WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // Runs `fn` with how the loop ended once it has returned: on the task's thread, or at once on
  // this one when it already has. See Context::OnCancel for the handle and what `fn` must not do.
  [[nodiscard]] Context::Subscription OnEnd(std::function<void(const LoopEnd&)> fn) const;

 private:
  struct State;
  explicit KafkaConsumerTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Shared with the task's thread, which outlives the handles when the process ends first.
  std::shared_ptr<State> state_;
};

}  // namespace cr::pipeline
