// What the monitoring costs the service, in isolation: what the consumer loop adds per message
// with an observer (a turn, the clock reads around the handler, a handled message with a row),
// beside one clock read for scale, and one scrape of /metrics (the exposition with four
// partitions and the process figures read from /proc). docs/PERFORMANCE.md puts these against
// the service's time per row.
//
//   metrics_bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include "metrics/service.h"

namespace {

using cr::metrics::Clock;

cr::kafka::RebalanceNotification FourPartitions() {
  cr::kafka::RebalanceNotification n;
  n.kind = cr::kafka::RebalanceNotification::kOK;
  n.current["rooms"] = {0, 1, 2, 3};
  return n;
}

// For scale: one read of the clock, of which the loop with an observer makes three per message.
void BM_ClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Clock::now());
}
BENCHMARK(BM_ClockRead);

void BM_PerMessage(benchmark::State& state) {
  cr::metrics::ServiceMetrics m("bench", {});
  m.Rebalanced(FourPartitions());
  cr::kafka::ConsumedMessage msg;
  msg.topic = "rooms";
  const cr::pipeline::HandleResult row{true, cr::Error(), true, {.received = 1, .rows = 1}};
  std::int64_t offset = 0;
  for (auto _ : state) {
    // What the loop adds per message with an observer: the turn, two clock reads, the report.
    m.TurnedAt(Clock::now());
    const auto start = Clock::now();
    msg.partition = static_cast<std::int32_t>(offset & 3);
    msg.offset = offset++;
    m.Handled(msg, row, Clock::now() - start);
  }
}
BENCHMARK(BM_PerMessage);

void BM_Scrape(benchmark::State& state) {
  cr::metrics::ServiceMetrics m("bench", {nullptr, [] { return cr::sql::PoolStats{2, 1, 0}; }});
  m.Rebalanced(FourPartitions());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const cr::http::Response r = m.Serve({"GET", "/metrics"});
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
