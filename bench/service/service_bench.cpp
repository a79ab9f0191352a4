// Rows per second of the create-room service, end to end (Kafka topic to create_room rows),
// against the raw Connector/C loop of bench/common (the service's statement prepared once).
//
//   service_bench [stack.env] [messages] [rounds]
//
// stack.env defaults to $CR_STACK_ENV (scripts/stack start writes it); messages defaults to
// 100000, rounds to 9. The benchmark works in its own database "t_bench_service" and a fresh
// topic of four partitions, and splits the messages into rounds + 1 slices.
//
// The round trip of one insert is short enough that the rate of either side moves with the
// machine's load (how soon a waiting thread runs again), which changes from second to second on
// a shared machine. So the two sides take turns on the same table, each round a slice of raw
// inserts and then a slice of messages for the running service, and the figures are medians of
// the per-round rates. The first slice warms both up: it is produced
// before the service starts and times the service from its start (process start-up and the group
// join included).
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/common/raw_insert.h"
#include "bench/common/setup.h"
#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/stack.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::chrono::milliseconds kPoll{25};
constexpr std::chrono::minutes kSliceBound{5};

using cr::bench::Check;
using cr::bench::Die;

// The one value of `sql`, a query on create_room.
std::int64_t Query(MYSQL* m, std::string_view sql) {
  auto [rows, err] = cr::testing::MysqlQuery(m, sql);
  Check(err, "query");
  return std::stoll(rows.at(0).at(0).value_or("0"));
}

// The highest id, read from the primary key at once (a count would scan the table and slow the
// inserts it watches). Ids have no gaps here: one side inserts at a time, each row once.
std::int64_t Rows(MYSQL* m) { return Query(m, "SELECT MAX(id) FROM create_room"); }

struct Sample {
  Clock::time_point at;
  std::int64_t rows;
};

// Watches the table every kPoll until it holds `target` rows; the samples taken.
std::vector<Sample> WaitForRows(MYSQL* m, cr::testing::ServiceProcess& service,
                                std::int64_t target) {
  std::vector<Sample> samples;
  const auto bound = Clock::now() + kSliceBound;
  for (;;) {
    samples.push_back({Clock::now(), Rows(m)});
    if (samples.back().rows >= target) return samples;
    if (!service.Running()) Die("the service ended:\n" + service.out() + service.err());
    if (Clock::now() > bound) Die("the service did not record a slice in time");
    std::this_thread::sleep_for(kPoll);
  }
}

// The service's rate between the first and the last sample that saw it at work (neither the
// slice's first rows nor its end, whose moments fall between samples, count).
double SampledRate(const std::vector<Sample>& samples, std::int64_t base, std::int64_t target) {
  const Sample* first = nullptr;
  const Sample* last = nullptr;
  for (const Sample& s : samples) {
    if (s.rows <= base || s.rows >= target) continue;
    if (!first) first = &s;
    last = &s;
  }
  if (!first || first == last) Die("a slice ended within two samples: make the slices longer");
  return (last->rows - first->rows) / Seconds(last->at - first->at).count();
}

std::vector<std::string> Messages(std::int64_t first, std::int64_t n) {
  std::vector<std::string> values;
  values.reserve(n);
  for (std::int64_t i = first; i < first + n; ++i) values.push_back(cr::testing::CreateRoomMessage(i));
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t n = argc > 2 ? std::atoll(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  if (rounds < 1 || n / (rounds + 1) < 100) Die("too few messages for the rounds");
  const std::int64_t slice = n / (rounds + 1);
  auto [env, database, conn] =
      cr::bench::OpenBenchTable(argc > 1 ? argv[1] : std::getenv("CR_STACK_ENV"), "bench_service",
                                "usage: service_bench [stack.env] [messages] [rounds]");
  MYSQL* m = conn.get();
  const std::string topic = cr::testing::UniqueName("bench_service");
  Check(cr::testing::CreateTopic(env, topic, 4), "topic");

  // Messages carry recordids 0 .. slices * slice - 1; the raw loop's rows follow them.
  cr::bench::RawInsert raw(m, cr::bench::RawInsert::Mode::kPreparedOnce);
  Check(raw.status(), "prepare");
  std::int64_t next_message = 0, next_raw = n, rows = 0;
  // A raw slice's rate leaves out its first tenth, as the service's leaves out the rows before
  // its first sample: both are the rates of a side already at work.
  auto raw_slice = [&] {
    auto insert = [&](std::int64_t i) { return raw.Insert(i); };
    const std::int64_t lead = slice / 10;
    Check(cr::bench::RowsPerSecond(next_raw, lead, insert).err, "raw insert");
    auto [rate, err] = cr::bench::RowsPerSecond(next_raw + lead, slice - lead, insert);
    Check(err, "raw insert");
    next_raw += slice;
    rows += slice;
    return rate;
  };
  auto produce_slice = [&] {
    Check(cr::testing::ProduceValues(env, topic, Messages(next_message, slice),
                                     std::chrono::minutes(2)),
          "produce");
    next_message += slice;
  };

  // Warm-up: a raw slice, then the service from its start on the first slice of messages.
  raw_slice();
  produce_slice();
  const cr::testing::ServiceSetup setup{env, database, env.kafka_brokers, topic, topic};
  const auto start = Clock::now();
  cr::testing::ServiceProcess service(
      "service_bench", {CREATE_ROOM_BINARY, "create-room", cr::testing::ServiceConfig(setup),
                        false, "", ""});
  WaitForRows(m, service, rows + slice);
  const Seconds from_start = Clock::now() - start;
  rows += slice;

  std::vector<double> raw_rates, service_rates;
  for (int r = 0; r < rounds; ++r) {
    raw_rates.push_back(raw_slice());
    const std::int64_t base = rows;
    produce_slice();
    service_rates.push_back(SampledRate(WaitForRows(m, service, base + slice), base, base + slice));
    rows += slice;
  }
  const std::int64_t peak_kib = service.PeakRssKiB();
  service.Signal(SIGTERM);
  service.Finish(std::chrono::seconds(30));

  const std::int64_t recorded = Query(
      m, fmt::format("SELECT COUNT(DISTINCT recordid) FROM create_room WHERE recordid < {}", n));
  const std::int64_t total = Query(m, "SELECT COUNT(*) FROM create_room");
  const double raw_median = cr::bench::Median(raw_rates);
  const double service_median = cr::bench::Median(service_rates);
  const double whole = slice / from_start.count();

  fmt::print("messages {} in {} slices of {}, topic of 4 partitions; messages recorded {} of {}, "
             "rows {} of {}\n",
             n, rounds + 1, slice, recorded, next_message, total, rows);
  fmt::print("  per round ({}), rows/s:\n    raw     ", rounds);
  for (double x : raw_rates) fmt::print(" {:6.0f}", x);
  fmt::print("\n    service ");
  for (double x : service_rates) fmt::print(" {:6.0f}", x);
  fmt::print("\n    ratio   ");
  std::vector<double> ratios;
  for (std::size_t i = 0; i < raw_rates.size(); ++i) {
    ratios.push_back(service_rates[i] / raw_rates[i]);
    fmt::print(" {:6.3f}", ratios.back());
  }
  fmt::print("\n  raw loop, prepared once, median  {:9.0f} rows/s\n", raw_median);
  fmt::print("  service, median                  {:9.0f} rows/s\n", service_median);
  fmt::print("  service / raw: ratio of the medians {:.3f}, median of the rounds' ratios {:.3f}\n",
             service_median / raw_median, cr::bench::Median(ratios));
  fmt::print("  service, first slice from its start {:6.0f} rows/s ({:.2f} s; / raw median {:.3f})\n",
             whole, from_start.count(), whole / raw_median);
  fmt::print("  service peak RSS (VmHWM)         {:9.1f} MiB\n", peak_kib / 1024.0);
  return recorded == next_message && total == rows ? 0 : 1;
}
