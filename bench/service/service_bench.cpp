// What a user of the create-room service sees, in each of its recording modes: how long it takes
// to drain a backlog (Kafka topic to create_room rows) from the process's start to the last row,
// against three raw Connector/C loops of bench/common on the same table, and how long a message
// takes from its producer to its row at a steady rate.
//
//   service_bench [stack.env] [backlogs] [rounds] [modes] [rate] [seconds]
//
// stack.env defaults to $CR_STACK_ENV (scripts/stack start writes it); backlogs is a
// comma-separated list of backlog sizes (default 100000,20000; each a multiple of 2,000); rounds
// defaults to 5; modes is a comma-separated list of the names in kModes (default: at-least-once,
// batched, exactly-once, batched4), each optionally followed by "@" and the path of another build
// of the service to run in that mode (so that two builds are compared in one run:
// "batched,batched@/tmp/old/create-room"); rate (default 2000 messages/s) and seconds (default
// 15) shape the latency run.
//
// Drains. Each backlog size has a topic of four partitions holding messages 1..N (message i on
// partition i % 4), produced once before the rounds. In every round each contestant in turn, the
// order moving one place along per round, writes those N rows into the emptied create_room of
// the benchmark's database:
//   L1    one prepared INSERT per row, one connection;
//   L2    500-row INSERTs on one connection (autocommit: one statement, one transaction);
//   L2x4  the same on four connections, a quarter of the rows each;
//   a service mode: a fresh process with a consumer group of its own reads the topic from its
//         start; timed from the moment before the process is started (start-up, connections and
//         the group join included) until the table holds N rows, sampled every kPoll. The process
//         is then stopped (SIGTERM); the rows are checked: each recordid once.
// The rate of a round is N over that time; the figures are medians of the per-round ratios of a
// contestant to each raw loop of the same round, with their ranges, and the 1-minute load average
// at each drain's start beside them. A service's peak RSS is its VmHWM at the end of its drain.
// Each service drain's start-up is also split into phases, in ms from the moment before the
// process is started: its "starts up kafka consumer..." line (the process, the configuration,
// the database pool and its checks), its "rebalance OK" line (the group joined; the loop logs it
// when its poll returns, with the first message at the latest), the first row seen (sampled every
// kPoll) and the last; the medians and ranges are printed per backlog.
//
// Latency. For each mode a fresh process records a fresh topic into a copy of create_room with a
// column `landed TIMESTAMP(6) DEFAULT CURRENT_TIMESTAMP(6)` (the start of the statement that wrote
// the row); once it has recorded a warm-up, messages are produced at `rate` for `seconds`, each
// stamped with the wall-clock time of its send. Produce-to-row is landed minus that stamp (one
// clock, one machine); p50, p99 and the maximum are given.
//
// The mode "at-least-once+metrics" runs the default road with the monitoring listener while a
// thread fetches /metrics every 100 ms; its rates are also given as ratios to "at-least-once" in
// the same round (the cost of the metrics).
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/raw_insert.h"
#include "bench/common/setup.h"
#include "platform/http/client.h"
#include "platform/kafka/producer.h"
#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/stack.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::chrono::milliseconds kPoll{5};
constexpr std::chrono::minutes kDrainBound{5};
constexpr int kMultiRows = 500;
constexpr int kConnections = 4;
constexpr std::chrono::milliseconds kScrapeEvery{100};
constexpr std::chrono::milliseconds kSendEvery{5};
constexpr std::int64_t kWarmUp = 100;
// Latency runs' recordids start here, past every backlog's.
constexpr std::int64_t kLatencyBase = 1'000'000'000;

using cr::bench::Check;
using cr::bench::Die;

// A recording mode of the service: the configuration appended to the usual one (none: the
// default road), what its start-up output must hold to show that it was taken, and the schema/
// file of a table it needs beside create_room (none: empty).
struct Mode {
  const char* name;
  const char* extra;
  const char* started;
  const char* schema;
};

constexpr Mode kModes[] = {
    {"at-least-once", "", "", ""},
    // The default road with the monitoring listener, scraped every kScrapeEvery meanwhile.
    {"at-least-once+metrics", "metrics:\n  listen: 127.0.0.1:0\n", "metrics: listening on", ""},
    {"workers4", "recorder:\n  workers: 4\n", "Workers:4", ""},
    {"batched", "recorder:\n  delivery: batched\n", "Delivery:batched", ""},
    {"batched4", "recorder:\n  delivery: batched\n  workers: 4\n", "Workers:4", ""},
    {"exactly-once", "recorder:\n  delivery: exactly-once\n", "Delivery:exactly-once",
     "create_room_offsets.sql"},
};
constexpr const char* kDefaultModes = "at-least-once,batched,exactly-once,batched4";

// Runs the statements of schema/<file> on `m`.
void RunSchema(MYSQL* m, const std::string& file) {
  auto [text, err] = cr::testing::SchemaText(file);
  Check(err, file);
  Check(cr::testing::MysqlExec(m, text), file);
}

// The one value of `sql`.
std::int64_t Query(MYSQL* m, std::string_view sql) {
  auto [rows, err] = cr::testing::MysqlQuery(m, sql);
  Check(err, "query");
  return std::stoll(rows.at(0).at(0).value_or("0"));
}

double OneMinuteLoad() { return std::atof(cr::bench::LoadAverage().c_str()); }

// Message i of a topic: recordid i on partition i % 4, so that every partition (and every worker
// of a mode with workers) gets its share.
cr::testing::KafkaMessage Message(std::int64_t i) {
  return {cr::testing::CreateRoomMessage(i), "", static_cast<int>(i % 4)};
}

// A mode to run and the service binary to run it with.
struct Run {
  const Mode* mode;
  std::string binary;
  std::string label;  // the mode's name, with "@<binary>" for another build
};

std::vector<Run> ParseModes(const std::string& list) {
  std::vector<Run> runs;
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

std::vector<std::int64_t> ParseSizes(const std::string& list) {
  std::vector<std::int64_t> sizes;
  std::stringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    sizes.push_back(std::atoll(item.c_str()));
    if (sizes.back() < kMultiRows * kConnections || sizes.back() % (kMultiRows * kConnections)) {
      Die(fmt::format("a backlog is a positive multiple of {}", kMultiRows * kConnections));
    }
  }
  return sizes;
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

// A service process of mode `run` recording `topic` as consumer group `group` (unique in the
// program; it also names the process's folder) into `database`, with a connection bound of 8 (a
// connection per worker and the batched modes' own reads).
std::unique_ptr<cr::testing::ServiceProcess> StartService(const cr::testing::StackEnv& env,
                                                          const std::string& database,
                                                          const Run& run, const std::string& topic,
                                                          const std::string& group) {
  cr::testing::ServiceSetup setup{env, database, env.kafka_brokers, group, topic};
  setup.max_open = 8;
  const std::string config = cr::testing::ServiceConfig(setup) + run.mode->extra;
  return std::make_unique<cr::testing::ServiceProcess>(
      group,
      cr::testing::ServiceProcess::Options{run.binary, "create-room", config, false, "", ""});
}

void CheckStarted(cr::testing::ServiceProcess& service, const Run& run) {
  const Mode& mode = *run.mode;
  if (*mode.started && service.out().find(mode.started) == std::string::npos) {
    Die(fmt::format("the service did not take the configuration of mode {}:\n{}", run.label,
                    service.out()));
  }
}

// Waits, sampling every kPoll, until create_room of `m` holds `target` rows (the highest id
// first, which the primary key gives at once, then the count, which scans); dies when the
// service ends or kDrainBound passes. `first_row`, when given, is set to the time of the first
// sample that saw a row.
void WaitForRows(MYSQL* m, cr::testing::ServiceProcess& service, std::int64_t target,
                 Clock::time_point* first_row = nullptr) {
  const auto bound = Clock::now() + kDrainBound;
  bool seen = false;
  for (;;) {
    const std::int64_t highest = Query(m, "SELECT COALESCE(MAX(id), 0) FROM create_room");
    if (first_row && !seen && highest > 0) {
      *first_row = Clock::now();
      seen = true;
    }
    if (highest >= target && Query(m, "SELECT COUNT(*) FROM create_room") >= target) return;
    if (!service.Running()) Die("the service ended:\n" + service.out() + service.err());
    if (Clock::now() > bound) {
      const std::string out = service.out() + service.err();
      service.Signal(SIGKILL);
      Die(fmt::format("{} of {} rows after {} s; the service's last output:\n{}",
                      Query(m, "SELECT COUNT(*) FROM create_room"), target,
                      std::chrono::duration_cast<std::chrono::seconds>(kDrainBound).count(),
                      out.substr(out.size() > 4000 ? out.size() - 4000 : 0)));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// What one drain gave.
struct Drain {
  double rate = 0;      // rows per second
  double load = 0;      // 1-minute load average at its start
  double rss_mib = -1;  // peak RSS of the service process; -1 for a raw loop
  // A service's start-up phases in ms from before its process started (kPhases); -1: not seen.
  std::vector<double> phases;
};

// The start-up phases of a service drain, in the order they come.
constexpr const char* kPhases[] = {"consumer line", "rebalance OK line", "first row", "last row"};

// The wall-clock time of the first line of `out` holding `needle`, from the logger's local time
// at the line's start ("YYYY/MM/DD hh:mm:ss.ffffff"); none when no such line.
std::optional<std::chrono::system_clock::time_point> LineTime(const std::string& out,
                                                              std::string_view needle) {
  const std::size_t at = out.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
  std::tm tm{};
  char fraction[16] = "0";
  if (std::sscanf(out.c_str() + begin, "%4d/%2d/%2d %2d:%2d:%2d.%15[0-9]", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, fraction) < 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const double sub = std::atof((std::string("0.") + fraction).c_str());
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(Seconds(sub));
}

// One contestant and its drains, per backlog size, in round order.
struct Side {
  std::string name;
  std::function<Drain(std::int64_t backlog)> drain;
  std::map<std::int64_t, std::vector<Drain>> drains;
};

std::string MedianRange(std::vector<double> v, const char* form) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format(fmt::runtime(form), cr::bench::Median(v), *lo, *hi);
}

// Produce-to-row figures of one latency run, in milliseconds.
struct Latency {
  double p50 = 0, p99 = 0, max = 0;
  std::int64_t landed = 0, sent = 0;
  double load = 0, rss_mib = 0;
};

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

std::int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One latency run of `run` (see the file's comment) on `m`'s database `database`; `serial` tells
// its topic from the other runs'.
Latency MeasureLatency(const cr::testing::StackEnv& env, MYSQL* m, const std::string& database,
                       const Run& run, int serial, double rate, double seconds) {
  Check(cr::testing::MysqlExec(m, "TRUNCATE TABLE create_room"), "truncate");
  const std::string topic = cr::testing::UniqueName(fmt::format("bench_latency_{}", serial));
  Check(cr::testing::CreateTopic(env, topic, 4), "topic");
  auto service = StartService(env, database, run, topic, topic);

  std::vector<cr::testing::KafkaMessage> warm;
  for (std::int64_t i = 0; i < kWarmUp; ++i) warm.push_back(Message(kLatencyBase + i));
  Check(cr::testing::Produce(env, topic, warm), "produce");
  WaitForRows(m, *service, kWarmUp);
  CheckStarted(*service, run);

  std::vector<std::string> brokers;
  std::stringstream items(env.kafka_brokers);
  for (std::string b; std::getline(items, b, ',');) brokers.push_back(b);
  auto [producer, producer_err] = cr::kafka::Producer::Create({brokers, "service-bench"});
  Check(producer_err, "producer");

  Latency out;
  out.load = OneMinuteLoad();
  const std::int64_t first = kLatencyBase + kWarmUp;
  const auto total = static_cast<std::int64_t>(rate * seconds);
  std::vector<std::int64_t> sent_at(total);
  const auto start = Clock::now();
  std::int64_t sent = 0;
  while (sent < total) {
    const auto due = std::min<std::int64_t>(
        total, static_cast<std::int64_t>(Seconds(Clock::now() - start).count() * rate) + 1);
    std::vector<std::string> values;
    std::vector<cr::kafka::OutgoingMessage> batch;
    values.reserve(due - sent);
    for (std::int64_t i = sent; i < due; ++i) {
      values.push_back(cr::testing::CreateRoomMessage(first + i));
    }
    const std::int64_t now = WallMicros();
    for (std::int64_t i = sent; i < due; ++i) {
      batch.push_back({values[i - sent], std::nullopt, static_cast<std::int32_t>((first + i) % 4)});
      sent_at[i] = now;
    }
    for (const cr::Error& e : producer->Send(topic, batch)) Check(e, "send");
    sent = due;
    std::this_thread::sleep_until(start +
                                  kSendEvery * (1 + Seconds(Clock::now() - start) / kSendEvery));
  }
  out.sent = total;
  const auto bound = Clock::now() + std::chrono::seconds(60);
  while (Query(m, fmt::format("SELECT COUNT(DISTINCT recordid) FROM create_room WHERE recordid "
                              ">= {}",
                              first)) < total &&
         Clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  out.rss_mib = service->PeakRssKiB() / 1024.0;
  service->Signal(SIGTERM);
  service->Finish(std::chrono::seconds(30));

  auto [rows, err] = cr::testing::MysqlQuery(
      m, fmt::format("SELECT recordid, MIN(CAST(UNIX_TIMESTAMP(landed) * 1000000 AS SIGNED)) FROM "
                     "create_room WHERE recordid >= {} GROUP BY recordid",
                     first));
  Check(err, "latency query");
  std::vector<double> ms;
  for (const auto& row : rows) {
    const std::int64_t i = std::stoll(row.at(0).value_or("0")) - first;
    if (i < 0 || i >= total) continue;
    ms.push_back((std::stoll(row.at(1).value_or("0")) - sent_at[i]) / 1e3);
  }
  std::sort(ms.begin(), ms.end());
  out.landed = static_cast<std::int64_t>(ms.size());
  out.p50 = Percentile(ms, 0.50);
  out.p99 = Percentile(ms, 0.99);
  out.max = ms.empty() ? 0 : ms.back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::int64_t> backlogs = ParseSizes(argc > 2 ? argv[2] : "100000,20000");
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::vector<Run> modes = ParseModes(argc > 4 ? argv[4] : kDefaultModes);
  const double rate = argc > 5 ? std::atof(argv[5]) : 2000;
  const double seconds = argc > 6 ? std::atof(argv[6]) : 15;
  if (rounds < 1 || rate <= 0 || seconds <= 0) Die("rounds, rate and seconds must be positive");
  constexpr const char* kUsage =
      "usage: service_bench [stack.env] [backlogs] [rounds] [modes] [rate] [seconds]";
  auto [env, database, conn] = cr::bench::OpenBenchTable(
      argc > 1 ? argv[1] : std::getenv("CR_STACK_ENV"), "bench_service", kUsage);
  MYSQL* m = conn.get();
  for (const Run& run : modes) {
    if (*run.mode->schema) RunSchema(m, run.mode->schema);
  }
  const std::string load_before = cr::bench::LoadAverage();

  std::map<std::int64_t, std::string> topics;
  for (std::int64_t n : backlogs) {
    topics[n] = cr::testing::UniqueName(fmt::format("bench_backlog_{}", n));
    Check(cr::testing::CreateTopic(env, topics[n], 4), "topic");
    std::vector<cr::testing::KafkaMessage> messages;
    messages.reserve(n);
    for (std::int64_t i = 1; i <= n; ++i) messages.push_back(Message(i));
    Check(cr::testing::Produce(env, topics[n], messages, std::chrono::minutes(5)), "produce");
  }

  bool exact = true;
  int services_started = 0;
  auto truncate = [&] {
    Check(cr::testing::MysqlExec(m, "TRUNCATE TABLE create_room"), "truncate");
  };
  auto timed = [&](std::int64_t n, const std::function<void()>& body) {
    Drain d;
    d.load = OneMinuteLoad();
    const auto start = Clock::now();
    body();
    d.rate = n / Seconds(Clock::now() - start).count();
    return d;
  };

  std::vector<Side> sides;
  auto add = [&](std::string name, std::function<Drain(std::int64_t)> drain) {
    sides.push_back({std::move(name), std::move(drain), {}});
  };
  add("L1 raw, one row per statement", [&](std::int64_t n) {
    truncate();
    cr::bench::RawInsert one(m, cr::bench::RawInsert::Mode::kPreparedOnce);
    Check(one.status(), "prepare");
    return timed(n, [&] {
      Check(cr::bench::RowsPerSecond(1, n, [&](std::int64_t i) { return one.Insert(i); }).err,
            "L1");
    });
  });
  add("L2 raw, 500 rows per statement", [&](std::int64_t n) {
    truncate();
    cr::bench::RawMultiInsert multi(m, kMultiRows);
    Check(multi.status(), "prepare");
    return timed(n, [&] {
      Check(cr::bench::RowsPerSecond(
                1, n, [&](std::int64_t i) { return multi.Insert(i); }, kMultiRows)
                .err,
            "L2");
    });
  });
  add("L2x4 raw, the same on 4 connections", [&](std::int64_t n) {
    truncate();
    std::vector<cr::testing::MysqlHandle> conns;
    std::vector<std::unique_ptr<cr::bench::RawMultiInsert>> inserts;
    for (int c = 0; c < kConnections; ++c) {
      auto [h, err] = cr::testing::ConnectMysql(env, database);
      Check(err, "connect");
      inserts.push_back(std::make_unique<cr::bench::RawMultiInsert>(h.get(), kMultiRows));
      Check(inserts.back()->status(), "prepare");
      conns.push_back(std::move(h));
    }
    return timed(n, [&] {
      std::vector<cr::Error> errs(kConnections);
      {
        std::vector<std::jthread> threads;
        for (int c = 0; c < kConnections; ++c) {
          threads.emplace_back([&, c] {
            const std::int64_t share = n / kConnections;
            errs[c] = cr::bench::RowsPerSecond(
                          1 + c * share, share,
                          [&](std::int64_t i) { return inserts[c]->Insert(i); }, kMultiRows)
                          .err;
          });
        }
      }
      for (const cr::Error& e : errs) Check(e, "L2x4");
    });
  });
  for (const Run& run : modes) {
    add(fmt::format("service, {}", run.label), [&, r = &run](std::int64_t n) {
      truncate();
      const std::string group =
          cr::testing::UniqueName(fmt::format("bench_group_{}", ++services_started));
      std::unique_ptr<cr::testing::ServiceProcess> service;
      std::unique_ptr<Scraper> scraper;
      const auto wall_start = std::chrono::system_clock::now();
      const auto start = Clock::now();
      Clock::time_point first_row{};
      Drain d = timed(n, [&] {
        service = StartService(env, database, *r, topics[n], group);
        if (std::string_view(r->mode->extra).find("metrics:") != std::string_view::npos) {
          // The listener's line comes before the first row.
          service->WaitUntil(
              [&] { return service->out().find("metrics: listening on") != std::string::npos; },
              std::chrono::seconds(30));
          scraper = std::make_unique<Scraper>(service->out());
        }
        WaitForRows(m, *service, n, &first_row);
      });
      const auto end = Clock::now();
      CheckStarted(*service, *r);
      const std::string out = service->out();
      for (const char* needle : {"starts up kafka consumer...", "rebalance OK"}) {
        const auto at = LineTime(out, needle);
        d.phases.push_back(at ? std::chrono::duration<double, std::milli>(*at - wall_start).count()
                              : -1);
      }
      d.phases.push_back(std::chrono::duration<double, std::milli>(first_row - start).count());
      d.phases.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      d.rss_mib = service->PeakRssKiB() / 1024.0;
      scraper.reset();
      service->Signal(SIGTERM);
      service->Finish(std::chrono::seconds(30));
      const std::int64_t distinct = Query(m, "SELECT COUNT(DISTINCT recordid) FROM create_room");
      const std::int64_t total = Query(m, "SELECT COUNT(*) FROM create_room");
      if (distinct != n || total != n) {
        fmt::print("  {} drain of {}: {} recordids, {} rows\n", r->label, n, distinct, total);
        exact = false;
      }
      return d;
    });
  }

  for (std::int64_t n : backlogs) {
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < sides.size(); ++k) {
        Side& side = sides[(round + k) % sides.size()];
        side.drains[n].push_back(side.drain(n));
      }
    }
  }

  fmt::print(
      "build {}; backlogs on 4 partitions, {} interleaved rounds; load average (1, 5, 15 "
      "min) before {}, after the drains {}\n",
      cr::bench::BuildType(), rounds, load_before, cr::bench::LoadAverage());
  for (std::int64_t n : backlogs) {
    fmt::print("\nbacklog {}: per round, rows/s [1-minute load at the drain's start]\n", n);
    for (const Side& side : sides) {
      fmt::print("  {:<40}", side.name);
      for (const Drain& d : side.drains.at(n)) fmt::print(" {:7.0f} [{:4.1f}]", d.rate, d.load);
      fmt::print("\n");
    }
    auto ratios = [&](const Side& a, const Side& b) {
      std::vector<double> out;
      for (std::size_t i = 0; i < a.drains.at(n).size(); ++i) {
        out.push_back(a.drains.at(n)[i].rate / b.drains.at(n)[i].rate);
      }
      return out;
    };
    auto field = [&](const Side& side, double Drain::*f) {
      std::vector<double> v;
      for (const Drain& d : side.drains.at(n)) v.push_back(d.*f);
      return v;
    };
    fmt::print("\n  {:<40} {:>8} {:>18} {:>18} {:>18} {:>16} {:>9}\n", "median (min..max)",
               "rows/s", "x L1", "x L2", "x L2x4", "load", "peak RSS");
    for (const Side& side : sides) {
      const auto rss = field(side, &Drain::rss_mib);
      fmt::print("  {:<40} {:8.0f} {:>18} {:>18} {:>18} {:>16} {:>9}\n", side.name,
                 cr::bench::Median(field(side, &Drain::rate)),
                 MedianRange(ratios(side, sides[0]), "{:.3f} ({:.2f}..{:.2f})"),
                 MedianRange(ratios(side, sides[1]), "{:.3f} ({:.2f}..{:.2f})"),
                 MedianRange(ratios(side, sides[2]), "{:.3f} ({:.2f}..{:.2f})"),
                 MedianRange(field(side, &Drain::load), "{:.1f} ({:.1f}..{:.1f})"),
                 rss.front() < 0
                     ? ""
                     : fmt::format("{:.1f} MiB", *std::max_element(rss.begin(), rss.end())));
    }
    // Ratios of modes to one another in the same round: exactly-once to batched, a mode with the
    // metrics listener to the same mode without it, and another build to this one.
    auto pair = [&](std::string_view a, std::string_view b) {
      const Side* sa = nullptr;
      const Side* sb = nullptr;
      for (const Side& s : sides) {
        if (s.name == fmt::format("service, {}", a)) sa = &s;
        if (s.name == fmt::format("service, {}", b)) sb = &s;
      }
      if (sa && sb) {
        fmt::print("  {} / {}: {}\n", a, b,
                   MedianRange(ratios(*sa, *sb), "{:.3f} ({:.2f}..{:.2f})"));
      }
    };
    fmt::print("\n  start-up, ms from before the process started: median (min..max)\n");
    fmt::print("  {:<40}", "");
    for (const char* phase : kPhases) fmt::print(" {:>22}", phase);
    fmt::print("\n");
    for (const Side& side : sides) {
      if (side.drains.at(n).front().phases.empty()) continue;
      fmt::print("  {:<40}", side.name);
      for (std::size_t k = 0; k < std::size(kPhases); ++k) {
        std::vector<double> v;
        for (const Drain& d : side.drains.at(n)) v.push_back(d.phases.at(k));
        fmt::print(" {:>22}", MedianRange(v, "{:.0f} ({:.0f}..{:.0f})"));
      }
      fmt::print("\n");
    }
    fmt::print("\n");
    pair("exactly-once", "batched");
    pair("at-least-once+metrics", "at-least-once");
    for (const Run& run : modes) {
      const std::size_t at = run.label.find('@');
      if (at != std::string::npos) pair(run.label.substr(0, at), run.label);
    }
  }

  fmt::print(
      "\nproduce-to-row at {:.0f} messages/s for {:.0f} s (a copy of create_room with a "
      "defaulted TIMESTAMP(6) column):\n",
      rate, seconds);
  fmt::print("  {:<24} {:>9} {:>9} {:>9} {:>14} {:>6} {:>9}\n", "mode", "p50 ms", "p99 ms",
             "max ms", "rows / sent", "load", "peak RSS");
  auto [latency_db, db_err] = cr::testing::CreateTestDatabase(env, "bench_service_latency");
  Check(db_err, "database");
  auto [lconn, lconn_err] = cr::testing::ConnectMysql(env, latency_db);
  Check(lconn_err, "connect");
  Check(cr::testing::CreateRoomTable(lconn.get()), "table");
  Check(cr::testing::MysqlExec(lconn.get(),
                               "ALTER TABLE create_room ADD landed TIMESTAMP(6) NOT "
                               "NULL DEFAULT CURRENT_TIMESTAMP(6)"),
        "landed column");
  for (std::size_t k = 0; k < modes.size(); ++k) {
    const Run& run = modes[k];
    if (*run.mode->schema) RunSchema(lconn.get(), run.mode->schema);
    const Latency l =
        MeasureLatency(env, lconn.get(), latency_db, run, static_cast<int>(k), rate, seconds);
    fmt::print("  {:<24} {:9.1f} {:9.1f} {:9.1f} {:>14} {:6.1f} {:5.1f} MiB\n", run.label, l.p50,
               l.p99, l.max, fmt::format("{} / {}", l.landed, l.sent), l.load, l.rss_mib);
    exact = exact && l.landed == l.sent;
  }
  return exact ? 0 : 1;
}
