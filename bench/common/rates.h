#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cr::bench {

// Items per second of each benchmark run, by its name with its arguments ("decode/0"); with
// repetitions, the median.
using Rates = std::map<std::string, double>;

// The console's usual table, then `finish` called with the rates of every run that counted items
// (state.SetItemsProcessed), to print the ratios against the baselines. One thread: the
// benchmark library's.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  explicit RateReporter(std::function<void(const Rates&)> finish) : finish_(std::move(finish)) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  std::function<void(const Rates&)> finish_;
  Rates rates_;
};

// Runs the benchmarks that the command line selects with a RateReporter calling `finish`.
void RunWithRatios(int argc, char** argv, std::function<void(const Rates&)> finish);

}  // namespace cr::bench
