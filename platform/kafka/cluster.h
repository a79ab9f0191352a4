#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace cr::kafka {

// What one metadata request showed of a cluster.
struct ClusterView {
  int brokers = 0;                    // brokers the cluster lists
  std::map<std::string, int> topics;  // topic name -> partition count
};

// Asks the cluster behind `brokers` (host:port each) for the metadata of every topic, waiting at
// most `timeout`. Joins no group, creates no topic and sends no message; the client's log lines
// are dropped. Fails when no broker is given, a setting is refused or no broker answered in time
// (the client's reason in the text). Blocks; safe from any thread.
Result<ClusterView> DescribeCluster(const std::vector<std::string>& brokers,
                                    std::chrono::milliseconds timeout);

}  // namespace cr::kafka
