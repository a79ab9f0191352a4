/*
 * Turns two client events into log lines headed by the consumer's name; the fatal one also yields
 * the LoopEnd that carries the error on.
 */
#include "pipeline/client_lines.h"

#include "logs/logs.h"
#include "platform/base/printf.h"

namespace cr::pipeline {

void LogCommitsResumed(const std::string& consumerName, const kafka::CommitsResumed& resumed) {
  // The cast drops fractions of a second: 1999 ms is written as 1 s, 900 ms as 0 s.
  logs::Info(
      Sprintf("[%s] kafka consumer: offsets are committed again, after %d failed commits "
              "in %d s",
              consumerName, resumed.failed,
              std::chrono::duration_cast<std::chrono::seconds>(resumed.outage).count()));
}

LoopEnd EndOnFatal(const std::string& consumerName, const Error& fatal) {
  logs::Error(Sprintf("[%s] kafka consumer fatal error: %s; the consumer ends without committing",
                      consumerName, fatal.message()));
  return {LoopEnd::kFatal, fatal};
}

}  // namespace cr::pipeline
