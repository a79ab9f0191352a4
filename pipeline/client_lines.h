#pragma once

#include <string>

#include "pipeline/interfaces.h"
#include "platform/base/error.h"
#include "platform/kafka/consumer.h"

// What both consumer loops write of the client's events beyond messages, errors and rebalances,
// each line headed by "[consumerName]". Safe from any thread.
namespace cr::pipeline {

// The info line of commits succeeding again after a run of failures.
void LogCommitsResumed(const std::string& consumerName, const kafka::CommitsResumed& resumed);

// The error line of a fatal client error (`fatal`: kafka::ConsumerGroup::Fatal); the loop's end.
LoopEnd EndOnFatal(const std::string& consumerName, const Error& fatal);

}  // namespace cr::pipeline
