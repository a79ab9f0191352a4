// Cost of the logger's calls against a raw write(2) of a preformatted line of the same size, run
// in the same invocation; the table at the end gives the ratios.
//
//   build/bench/logs/logs_bench [--benchmark_repetitions=N ...]
//
// Standard output is pointed at /dev/null while the standard-output benchmarks run. Log files go
// to a fresh folder under $TMPDIR (default /tmp), removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/common/rates.h"
#include "logs/logs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path& Folder() {
  static const fs::path folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cr-logs-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

// As long as the lines the logger forms for the calls below.
const std::string kLine =
    "2025/03/07 09:05:03.042512 [INF] {anonymous}::BM_Info(64): [consumer-1] kafka consumer "
    "message offset 1234567\n";

// The raw writes go to these, opened once per run.
int raw_fd = -1;
int saved_stdout = -1;

void OpenDevNull(const benchmark::State&) { raw_fd = open("/dev/null", O_WRONLY | O_CLOEXEC); }
void OpenFile(const benchmark::State&) {
  raw_fd = open((Folder() / "raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}
void CloseRaw(const benchmark::State&) { close(raw_fd); }

void BM_RawWrite(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(raw_fd, kLine.data(), kLine.size()));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Info(benchmark::State& state) {
  std::int64_t offset = 1234567;
  for (auto _ : state) {
    cr::logs::Info("[consumer-1] kafka consumer message offset ", offset);
    benchmark::DoNotOptimize(offset);
  }
  state.SetItemsProcessed(state.iterations());
}

// The caller's own time while the queue has room: bursts of half a queue, each followed by a flush
// outside the timing.
void BM_InfoBurst(benchmark::State& state) {
  constexpr int kBurst = 50;
  std::int64_t offset = 1234567;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      cr::logs::Info("[consumer-1] kafka consumer message offset ", offset);
      benchmark::DoNotOptimize(offset);
    }
    state.PauseTiming();
    cr::logs::Flush(10s);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void FilteredOut(const benchmark::State&) { cr::logs::Init("../log", "logs", -1, false); }
void ToStdout(const benchmark::State&) {
  cr::logs::Init("../log", "logs", 2, false);
  std::fflush(stdout);
  saved_stdout = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, STDOUT_FILENO);
  close(null);
}
void RestoreStdout(const benchmark::State&) {
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
}
void ToFile(const benchmark::State&) { cr::logs::Init(Folder().string(), "bench", 2, true); }
void FlushFile(const benchmark::State&) {
  if (!cr::logs::Flush(10s)) std::fputs("flush timed out\n", stderr);
}

// Real time throughout: a caller blocked on a full queue spends time, not CPU.
BENCHMARK(BM_RawWrite)
    ->Name("raw_write/devnull")
    ->Setup(OpenDevNull)
    ->Teardown(CloseRaw)
    ->UseRealTime();
BENCHMARK(BM_Info)->Name("info/filtered_out")->Setup(FilteredOut)->UseRealTime();
BENCHMARK(BM_Info)
    ->Name("info/stdout_devnull")
    ->Setup(ToStdout)
    ->Teardown(RestoreStdout)
    ->UseRealTime();
BENCHMARK(BM_RawWrite)->Name("raw_write/file")->Setup(OpenFile)->Teardown(CloseRaw)->UseRealTime();
BENCHMARK(BM_InfoBurst)->Name("info/file_burst")->Setup(ToFile)->Teardown(FlushFile)->UseRealTime();
BENCHMARK(BM_Info)->Name("info/file")->Setup(ToFile)->Teardown(FlushFile)->UseRealTime();
BENCHMARK(BM_RawWrite)
    ->Name("raw_write/file_4_threads")
    ->Setup(OpenFile)
    ->Teardown(CloseRaw)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_Info)
    ->Name("info/file_4_threads")
    ->Setup(ToFile)
    ->Teardown(FlushFile)
    ->Threads(4)
    ->UseRealTime();

// Each logger figure against its baseline: for one thread the ratio of the time per line
// (logger / baseline), for several the ratio of lines per second.
void Ratio(const cr::bench::Rates& rates, const std::string& name, const std::string& baseline,
           bool by_rate) {
  const auto a = rates.find(name);
  const auto b = rates.find(baseline);
  if (a == rates.end() || b == rates.end()) return;
  const double ratio = by_rate ? a->second / b->second : b->second / a->second;
  std::printf("%-22s %-26s %12.2f %14.0f %8.3f\n", name.c_str(), baseline.c_str(), 1e9 / a->second,
              a->second, ratio);
}

void PrintRatios(const cr::bench::Rates& rates) {
  std::printf("\n%-22s %-26s %12s %14s %8s\n", "logger", "baseline", "ns/line", "lines/s", "ratio");
  Ratio(rates, "info/filtered_out", "raw_write/devnull", false);
  Ratio(rates, "info/stdout_devnull", "raw_write/devnull", false);
  Ratio(rates, "info/file_burst", "raw_write/file", false);
  Ratio(rates, "info/file", "raw_write/file", false);
  Ratio(rates, "info/file_4_threads", "raw_write/file_4_threads", true);
}

}  // namespace

int main(int argc, char** argv) {
  cr::bench::RunWithRatios(argc, argv, PrintRatios);
  std::error_code ignored;
  fs::remove_all(Folder(), ignored);
}
