/*
 * Gathers items-per-second figures while the console table prints, batch by batch, and passes the
 * whole map to the callback once the library finalizes the reporter.
 */
#include "bench/common/rates.h"

namespace cr::bench {

void RateReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) continue;
    // The median arrives after the single repetitions under the same key, so it replaces their
    // rates.
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
    const auto rate = run.counters.find("items_per_second");
    if (rate == run.counters.end()) continue;
    std::string name = run.run_name.function_name;
    if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
    rates_[name] = rate->second.value;
  }
}

void RateReporter::Finalize() {
  ConsoleReporter::Finalize();
  finish_(rates_);
}

void RunWithRatios(int argc, char** argv, std::function<void(const Rates&)> finish) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter(std::move(finish));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

}  // namespace cr::bench
