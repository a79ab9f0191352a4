// Rows per second of the create-room service, end to end (Kafka topic to create_room rows), in
// each of its recording modes, against two raw Connector/C loops of bench/common on the same
// table: L1, the service's one-row statement prepared once and executed per row, and L2, one
// multi-row INSERT of 500 rows per statement.
//
//   service_bench [stack.env] [messages] [rounds] [modes]
//
// stack.env defaults to $CR_STACK_ENV (scripts/stack start writes it); messages (per mode)
// defaults to 100000, rounds to 9; modes is a comma-separated list of the names in kModes
// (default: all), each optionally followed by "@" and the path of another build of the service
// to run in that mode (so that two builds are compared in one run: "at-least-once,at-least-once@
// /tmp/old/create-room"). The benchmark works in its own database "t_bench_service"; every mode
// gets a service process of its own on a fresh topic of four partitions and splits its messages
// into rounds + 1 slices.
//
// The round trip of one insert is short enough that the rate of either side moves with the
// machine's load (how soon a waiting thread runs again), which changes from second to second on
// a shared machine. So the sides take turns on the same table, one slice each per round, the
// order moving one place along per round, and the figures are medians of the per-round rates and
// ratios. A service's slice is produced while its process is stopped (SIGSTOP) and timed after
// it is let go (SIGCONT), so that the producer never sets its pace. The first slice warms each
// side up: for a service it is produced before the process starts and times it from its start
// (process start-up and the group join included).
//
// The mode "at-least-once+metrics" runs the default road with the monitoring listener while a
// thread fetches /metrics every 100 ms; its rates are also given as ratios to "at-least-once" in
// the same round (the cost of the metrics).
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/raw_insert.h"
#include "bench/common/setup.h"
#include "platform/http/client.h"
#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/stack.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::chrono::milliseconds kPoll{5};
constexpr std::chrono::minutes kSliceBound{5};
constexpr int kMultiRows = 500;
constexpr std::chrono::milliseconds kScrapeEvery{100};

using cr::bench::Check;
using cr::bench::Die;

// A recording mode of the service: the recorder section of its configuration file (none: the
// default road), what its start-up output must hold to show that the section was taken, and the
// schema/ file of a table it needs beside create_room (none: empty).
struct Mode {
  const char* name;
  const char* recorder;
  const char* started;
  const char* schema;
};

constexpr Mode kModes[] = {
    {"at-least-once", "", "", ""},
    // The default road with the monitoring listener, scraped every kScrapeEvery meanwhile.
    {"at-least-once+metrics", "metrics:\n  listen: 127.0.0.1:0\n", "metrics: listening on", ""},
    {"workers4", "recorder:\n  workers: 4\n", "Workers:4", ""},
    {"batched", "recorder:\n  delivery: batched\n", "Delivery:batched", ""},
    {"exactly-once", "recorder:\n  delivery: exactly-once\n", "Delivery:exactly-once",
     "create_room_offsets.sql"},
};

// Runs the statements of schema/<file> on `m`.
void RunSchema(MYSQL* m, const std::string& file) {
  std::ifstream in(std::string(CR_SOURCE_DIR) + "/schema/" + file);
  if (!in) Die("cannot read schema/" + file);
  Check(cr::testing::MysqlExec(m, std::string(std::istreambuf_iterator<char>(in), {})), file);
}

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

// The service's rate over the samples that saw it at work (neither the slice's first rows nor
// its end, whose moments fall between samples, count): the least-squares slope of rows over
// time, which a mode that commits hundreds of rows at once does not throw off as two end points
// would.
double SampledRate(const std::vector<Sample>& samples, std::int64_t base, std::int64_t target) {
  std::vector<std::pair<double, double>> at_work;
  for (const Sample& s : samples) {
    if (s.rows <= base || s.rows >= target) continue;
    at_work.emplace_back(Seconds(s.at - samples.front().at).count(), s.rows);
  }
  if (at_work.size() < 3) Die("a slice ended within three samples: make the slices longer");
  double mt = 0, mr = 0;
  for (auto [t, r] : at_work) mt += t, mr += r;
  mt /= at_work.size();
  mr /= at_work.size();
  double cov = 0, var = 0;
  for (auto [t, r] : at_work) cov += (t - mt) * (r - mr), var += (t - mt) * (t - mt);
  return cov / var;
}

// Nanoseconds on a CPU of every thread of process `pid` so far (/proc/<pid>/task/*/schedstat).
std::int64_t ProcessCpuNs(pid_t pid) {
  std::int64_t total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Messages [first, first + n), message i on partition i % 4, so that every partition (and every
// worker of a mode with workers) gets its share; keyless messages would go where the client's
// sticky partitioner puts each burst, often on one or two partitions.
std::vector<cr::testing::KafkaMessage> Messages(std::int64_t first, std::int64_t n) {
  std::vector<cr::testing::KafkaMessage> messages;
  messages.reserve(n);
  for (std::int64_t i = first; i < first + n; ++i) {
    messages.push_back({cr::testing::CreateRoomMessage(i), "", static_cast<int>(i % 4)});
  }
  return messages;
}

// A mode to run and the service binary to run it with.
struct Run {
  const Mode* mode;
  std::string binary;
  std::string label;  // the mode's name, with "@<binary>" for another build
};

std::vector<Run> ParseModes(const char* list) {
  std::vector<Run> runs;
  if (!list) {
    for (const Mode& m : kModes) runs.push_back({&m, CREATE_ROOM_BINARY, m.name});
    return runs;
  }
  std::stringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    const std::size_t at = item.find('@');
    const std::string name = item.substr(0, at);
    const Mode* found = nullptr;
    for (const Mode& m : kModes) {
      if (name == m.name) found = &m;
    }
    if (!found) Die("unknown mode " + name);
    runs.push_back(
        {found, at == std::string::npos ? CREATE_ROOM_BINARY : item.substr(at + 1), item});
  }
  return runs;
}

// Fetches /metrics from the service's listener every kScrapeEvery (the port from its "metrics:
// listening on" line) until destroyed, as a scraper would; counts the answers.
class Scraper {
 public:
  explicit Scraper(const std::string& out) {
    const std::size_t at = out.find(", port ", out.find("metrics: listening on"));
    if (at == std::string::npos) Die("no metrics listening line:\n" + out);
    const std::string address = fmt::format("127.0.0.1:{}", std::atoi(out.c_str() + at + 7));
    thread_ = std::jthread([this, address](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        // A stopped process (between slices) answers late: a short bound, and on.
        auto [reply, err] = cr::http::Fetch(address, "GET", "/metrics", std::chrono::seconds(1));
        (err.ok() && reply.status == 200 ? answered_ : failed_).fetch_add(1);
        std::this_thread::sleep_for(kScrapeEvery);
      }
    });
  }
  std::int64_t answered() const { return answered_.load(); }

 private:
  std::atomic<std::int64_t> answered_{0}, failed_{0};
  std::jthread thread_;
};

// One side of the comparison: what it did in each round.
struct Side {
  std::string name;
  std::function<double(Side&)> slice;  // runs one slice of this side, gives its rate
  std::vector<double> rates;
  std::vector<double> cpu_us;  // CPU per row in each round (the whole process for a service)
};

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t n = argc > 2 ? std::atoll(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  const std::vector<Run> modes = ParseModes(argc > 4 ? argv[4] : nullptr);
  if (rounds < 1 || n / (rounds + 1) < 10 * kMultiRows) Die("too few messages for the rounds");
  // A multiple of the multi-row statement, so that L2's slices are whole statements.
  const std::int64_t slice = n / (rounds + 1) / kMultiRows * kMultiRows;
  auto [env, database, conn] =
      cr::bench::OpenBenchTable(argc > 1 ? argv[1] : std::getenv("CR_STACK_ENV"), "bench_service",
                                "usage: service_bench [stack.env] [messages] [rounds] [modes]");
  MYSQL* m = conn.get();
  const std::string load_before = cr::bench::LoadAverage();

  // Mode k's messages carry recordids k * n ..; the raw loops' rows follow all of them.
  std::int64_t rows = 0;
  std::int64_t next_raw = static_cast<std::int64_t>(modes.size()) * n;
  std::vector<Side> sides;

  cr::bench::RawInsert one(m, cr::bench::RawInsert::Mode::kPreparedOnce);
  Check(one.status(), "prepare");
  cr::bench::RawMultiInsert multi(m, kMultiRows);
  Check(multi.status(), "prepare");
  // A raw slice's rate leaves out its first tenth, as a service's leaves out the rows before its
  // first sample: both are the rates of a side already at work.
  auto raw_slice = [&](Side& side, const std::function<cr::Error(std::int64_t)>& insert,
                       std::int64_t per_call) {
    const std::int64_t lead = slice / 10 / per_call * per_call;
    Check(cr::bench::RowsPerSecond(next_raw, lead, insert, per_call).err, side.name);
    const std::int64_t cpu = cr::bench::ThreadCpuNs();
    auto [rate, err] = cr::bench::RowsPerSecond(next_raw + lead, slice - lead, insert, per_call);
    Check(err, side.name);
    side.cpu_us.push_back((cr::bench::ThreadCpuNs() - cpu) / 1e3 / (slice - lead));
    next_raw += slice;
    rows += slice;
    return rate;
  };
  sides.push_back({"L1 raw, one row per statement",
                   [&](Side& side) {
                     return raw_slice(
                         side, [&](std::int64_t i) { return one.Insert(i); }, 1);
                   },
                   {},
                   {}});
  sides.push_back({"L2 raw, 500 rows per statement",
                   [&](Side& side) {
                     return raw_slice(
                         side, [&](std::int64_t i) { return multi.Insert(i); }, kMultiRows);
                   },
                   {},
                   {}});

  struct Service {
    const Run* run;
    std::string topic;
    std::int64_t next_message;
    std::unique_ptr<cr::testing::ServiceProcess> process;
    double first_slice_rate = 0;
    Seconds first_slice_took{};
    std::int64_t peak_kib = -1;
    std::unique_ptr<Scraper> scraper = nullptr;  // for a mode with the metrics listener
  };
  std::vector<Service> services;
  services.reserve(modes.size());
  for (std::size_t k = 0; k < modes.size(); ++k) {
    Service s{&modes[k], cr::testing::UniqueName(fmt::format("bench_service_{}", k)),
              static_cast<std::int64_t>(k) * n, nullptr};
    Check(cr::testing::CreateTopic(env, s.topic, 4), "topic");
    services.push_back(std::move(s));
  }
  auto produce_slice = [&](Service& s) {
    Check(cr::testing::Produce(env, s.topic, Messages(s.next_message, slice),
                               std::chrono::minutes(2)),
          "produce");
    s.next_message += slice;
  };
  auto service_slice = [&](Service& s, Side& side) {
    const std::int64_t base = rows;
    s.process->Signal(SIGSTOP);
    produce_slice(s);
    const std::int64_t cpu = ProcessCpuNs(s.process->pid());
    s.process->Signal(SIGCONT);
    const auto samples = WaitForRows(m, *s.process, base + slice);
    side.cpu_us.push_back((ProcessCpuNs(s.process->pid()) - cpu) / 1e3 / slice);
    rows += slice;
    return SampledRate(samples, base, base + slice);
  };

  // Warm-up: a slice of each raw loop, then each service from its start on its first slice.
  for (Side& side : sides) {
    side.slice(side);
    side.cpu_us.clear();
  }
  for (Service& s : services) {
    if (*s.run->mode->schema) RunSchema(m, s.run->mode->schema);
    produce_slice(s);
    cr::testing::ServiceSetup setup{env, database, env.kafka_brokers, s.topic, s.topic};
    std::string config = cr::testing::ServiceConfig(setup);
    // Room for a connection per worker and the batched modes' own reads; the default road uses
    // one connection whatever the bound.
    for (auto key : {"max_open: 2", "max_idle: 2"}) {
      config.replace(config.find(key), std::string_view(key).size(),
                     std::string(key, std::string_view(key).size() - 1) + "8");
    }
    config += s.run->mode->recorder;
    const auto start = Clock::now();
    s.process = std::make_unique<cr::testing::ServiceProcess>(
        fmt::format("service_bench_{}", s.topic),
        cr::testing::ServiceProcess::Options{s.run->binary, "create-room", config, false, "", ""});
    WaitForRows(m, *s.process, rows + slice);
    s.first_slice_took = Clock::now() - start;
    s.first_slice_rate = slice / s.first_slice_took.count();
    rows += slice;
    const Mode& mode = *s.run->mode;
    if (*mode.started && s.process->out().find(mode.started) == std::string::npos) {
      Die(fmt::format("the service did not take the recorder section of mode {}:\n{}", s.run->label,
                      s.process->out()));
    }
    if (std::string_view(mode.recorder).find("metrics:") != std::string_view::npos) {
      s.scraper = std::make_unique<Scraper>(s.process->out());
    }
    sides.push_back({fmt::format("service, {}", s.run->label),
                     [&, &svc = s](Side& side) { return service_slice(svc, side); },
                     {},
                     {}});
  }

  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(r + k) % sides.size()];
      side.rates.push_back(side.slice(side));
    }
  }
  for (Service& s : services) {
    if (s.scraper) {
      fmt::print("  {}: {} scrapes of /metrics answered\n", s.run->label, s.scraper->answered());
      s.scraper.reset();
    }
    s.peak_kib = s.process->PeakRssKiB();
    s.process->Signal(SIGTERM);
    s.process->Finish(std::chrono::seconds(30));
  }
  const std::string load_after = cr::bench::LoadAverage();

  bool exact = true;
  fmt::print("build {}; {} slices of {} per side, {} rounds; topics of 4 partitions\n",
             cr::bench::BuildType(), rounds + 1, slice, rounds);
  fmt::print("load average (1, 5, 15 min) before {}, after {}\n", load_before, load_after);
  for (const Service& s : services) {
    const std::int64_t first = s.next_message - (rounds + 1) * slice;
    const std::int64_t distinct = Query(
        m, fmt::format("SELECT COUNT(DISTINCT recordid) FROM create_room WHERE recordid >= {} "
                       "AND recordid < {}",
                       first, s.next_message));
    const std::int64_t in_range = Query(
        m, fmt::format("SELECT COUNT(*) FROM create_room WHERE recordid >= {} AND recordid < {}",
                       first, s.next_message));
    const std::int64_t produced = s.next_message - first;
    fmt::print("  {}: messages recorded {} of {}, rows {}\n", s.run->label, distinct, produced,
               in_range);
    exact = exact && distinct == produced && in_range == produced;
  }
  const std::int64_t total = Query(m, "SELECT COUNT(*) FROM create_room");
  fmt::print("  rows in the table {} of {}\n", total, rows);
  exact = exact && total == rows;

  fmt::print("\nper round, rows/s (CPU us per row):\n");
  for (const Side& side : sides) {
    fmt::print("  {:<34}", side.name);
    for (std::size_t i = 0; i < side.rates.size(); ++i) {
      fmt::print(" {:7.0f} ({:4.1f})", side.rates[i], side.cpu_us[i]);
    }
    fmt::print("\n");
  }
  // Ratios of each side to each raw loop in the same round.
  auto ratios = [&](const Side& a, const Side& b) {
    std::vector<double> out;
    for (std::size_t i = 0; i < a.rates.size(); ++i) out.push_back(a.rates[i] / b.rates[i]);
    return out;
  };
  fmt::print("\n  {:<34} {:>9} {:>8} {:>22} {:>22} {:>9}\n", "median of the rounds", "rows/s",
             "CPU us", "/ L1 (min..max)", "/ L2 (min..max)", "peak RSS");
  for (std::size_t k = 0; k < sides.size(); ++k) {
    const Side& side = sides[k];
    auto range = [](std::vector<double> v) {
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      return fmt::format("{:.3f} ({:.2f}..{:.2f})", cr::bench::Median(v), *lo, *hi);
    };
    const std::string rss =
        k >= 2 ? fmt::format("{:.1f} MiB", services[k - 2].peak_kib / 1024.0) : "";
    fmt::print("  {:<34} {:9.0f} {:8.1f} {:>22} {:>22} {:>9}\n", side.name,
               cr::bench::Median(side.rates), cr::bench::Median(side.cpu_us),
               range(ratios(side, sides[0])), range(ratios(side, sides[1])), rss);
  }
  // A mode with the metrics listener against the same mode without it, round by round.
  for (std::size_t k = 0; k < services.size(); ++k) {
    const std::string& label = services[k].run->label;
    const std::size_t plus = label.find("+metrics");
    if (plus == std::string::npos) continue;
    for (std::size_t j = 0; j < services.size(); ++j) {
      if (services[j].run->label != label.substr(0, plus) + label.substr(plus + 8)) continue;
      const auto v = ratios(sides[k + 2], sides[j + 2]);
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      fmt::print("\n  metrics on / off ({} / {}): median {:.3f} ({:.3f}..{:.3f})\n", label,
                 services[j].run->label, cr::bench::Median(v), *lo, *hi);
    }
  }
  fmt::print("\nfirst slice from the process's start (start-up and group join included):\n");
  for (const Service& s : services) {
    fmt::print("  {:<16} {:7.0f} rows/s ({:.2f} s)\n", s.run->label, s.first_slice_rate,
               s.first_slice_took.count());
  }
  return exact ? 0 : 1;
}
