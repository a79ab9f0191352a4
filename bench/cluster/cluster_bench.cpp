// The create-room group past one process, as the chart runs it: members are processes of the
// service binary, each with its own recorder.instance_id, in one consumer group on one topic of
// eight partitions.
//
//   cluster_bench scale [stack.env] [slice] [rounds] [members]
//   cluster_bench rolling [stack.env] [rate] [modes]
//
// stack.env defaults to $CR_STACK_ENV (scripts/stack start writes it).
//
// scale: for each member count of `members` (default "1,2,4,8") a group of that many batched
// members on a topic of its own, against a raw loop of as many connections, each inserting
// 500-row multi-row INSERTs (bench/common), into the same table. The sides take turns, one slice
// of `slice` rows each (default 40000) per round (default 5), the order moving one place along
// per round, after a warm-up slice each; a group's slice is produced while its members are
// stopped (SIGSTOP), so the producer never sets their pace, and timed once they go on. A slice's
// rate is taken between the moments its 10th and 90th percent of rows are in the table (its
// start-up and its last batch left out), for both sides alike. Prints each side's median over
// the rounds, each group's ratio to the raw loop of as many connections in the same round, its
// members' peak resident set and the load average while its slices ran.
//
// rolling: for each delivery mode of `modes` (default "batched,exactly-once") four static members
// on a topic of eight partitions while messages stream in at `rate` per second (default 2000);
// each member in turn gets SIGTERM, is started again with the same instance id once it has exited,
// and the next waits until it answers /readyz. Once the stream has ended and every message is in
// (or no row came for 30 s) it counts the messages with no row (lost) and with more than one
// (duplicated). Exits 1 when a message was lost, one was duplicated exactly once, or a stop did
// not end with status 0.
//
// Both work in the database "t_bench_cluster"; the load averages are printed beside the figures.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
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
using namespace std::chrono_literals;

using cr::bench::Check;
using cr::bench::Die;

constexpr int kPartitions = 8;
constexpr int kMultiRows = 500;
constexpr auto kPoll = 5ms;
constexpr auto kSliceBound = 5min;
constexpr auto kReadyBound = 90s;
// Each group's (and each mode's) messages carry recordids from its index times this.
constexpr std::int64_t kIdSpan = 100'000'000;

const char kUsage[] =
    "usage: cluster_bench scale [stack.env] [slice] [rounds] [members]\n"
    "       cluster_bench rolling [stack.env] [rate] [modes]";

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  return items;
}

std::int64_t QueryInt(MYSQL* m, const std::string& sql) {
  auto [rows, err] = cr::testing::MysqlQuery(m, sql);
  Check(err, sql);
  return std::stoll(rows.at(0).at(0).value_or("0"));
}

// The highest id, from the primary key at once (a count would scan the table). One side writes
// at a time and no insert is rolled back, so the ids have no gaps.
std::int64_t MaxId(MYSQL* m) { return QueryInt(m, "SELECT MAX(id) FROM create_room"); }

// Messages [first, first + n), message i on partition i % kPartitions.
std::vector<cr::testing::KafkaMessage> Messages(std::int64_t first, std::int64_t n) {
  std::vector<cr::testing::KafkaMessage> out;
  out.reserve(n);
  for (std::int64_t i = first; i < first + n; ++i) {
    out.push_back({cr::testing::CreateRoomMessage(i), "", static_cast<int>(i % kPartitions)});
  }
  return out;
}

// Rows per second while the table went from `base` + 10 % to `base` + 90 % of `rows` more rows,
// sampled every kPoll, the moments interpolated between samples. Dies when `alive` turns false or
// kSliceBound passes first.
double SliceRate(MYSQL* m, std::int64_t base, std::int64_t rows,
                 const std::function<bool()>& alive) {
  const double low = base + 0.1 * rows, high = base + 0.9 * rows;
  std::optional<double> t_low, t_high;
  const auto start = Clock::now();
  double prev_t = 0, prev_n = base;
  while (!t_high) {
    const double t = Seconds(Clock::now() - start).count();
    const double n = MaxId(m);
    auto at = [&](double level) { return prev_t + (t - prev_t) * (level - prev_n) / (n - prev_n); };
    if (!t_low && n >= low) t_low = at(low);
    if (n >= high) t_high = at(high);
    prev_t = t, prev_n = n;
    if (t_high) break;
    if (!alive()) Die("a side stopped before its slice was in");
    if (Clock::now() - start > kSliceBound) Die("a slice was not in within 5 minutes");
    std::this_thread::sleep_for(kPoll);
  }
  while (MaxId(m) < base + rows) {
    if (!alive() || Clock::now() - start > kSliceBound) Die("a slice's last rows did not come");
    std::this_thread::sleep_for(kPoll);
  }
  return 0.8 * rows / (*t_high - *t_low);
}

// The port of a member's monitoring listener, from its "metrics: listening on" line.
std::string MetricsAddress(cr::testing::ServiceProcess& p) {
  std::string out;
  p.WaitUntil(
      [&] {
        out = p.out();
        return out.find(", port ", out.find("metrics: listening on")) != std::string::npos;
      },
      kReadyBound);
  const std::size_t at = out.find(", port ", out.find("metrics: listening on"));
  if (at == std::string::npos) Die("no metrics listening line:\n" + out);
  return fmt::format("127.0.0.1:{}", std::atoi(out.c_str() + at + 7));
}

// Waits until the member answers /readyz with 200 (it holds partitions, the database answers).
void WaitReady(cr::testing::ServiceProcess& p) {
  const std::string address = MetricsAddress(p);
  const auto bound = Clock::now() + kReadyBound;
  for (;;) {
    auto [reply, err] = cr::http::Fetch(address, "GET", "/readyz", 2s);
    if (err.ok() && reply.status == 200) return;
    if (!p.Running()) Die("a member ended:\n" + p.out() + p.err());
    if (Clock::now() > bound) Die("a member was not ready within 90 s:\n" + p.out());
    std::this_thread::sleep_for(100ms);
  }
}

// One member: create-room.yaml for `setup` with `recorder` as its recorder section (instance id
// included) and a monitoring listener on a free port.
std::unique_ptr<cr::testing::ServiceProcess> StartMember(const cr::testing::ServiceSetup& setup,
                                                         const std::string& label) {
  std::string config = cr::testing::ServiceConfig(setup) + "metrics:\n  listen: 127.0.0.1:0\n";
  return std::make_unique<cr::testing::ServiceProcess>(
      label, cr::testing::ServiceProcess::Options{CREATE_ROOM_BINARY, "create-room", config, false,
                                                  "", ""});
}

cr::testing::ServiceSetup Setup(const cr::bench::BenchTable& t, const std::string& topic,
                                const std::string& recorder) {
  cr::testing::ServiceSetup s{t.env, t.database, t.env.kafka_brokers, topic, topic};
  s.logs = "{level: 2, savefile: false}";
  s.recorder = recorder;
  s.max_open = 2;
  return s;
}

// A connection for the counts, which scan the whole table (there is no index on recordid): its
// reads may take minutes.
cr::testing::MysqlHandle CountingConnection(const cr::bench::BenchTable& t) {
  auto [conn, err] = cr::testing::ConnectMysql(t.env, t.database, 10min);
  Check(err, "connect");
  return std::move(conn);
}

// A group's messages recorded: distinct recordids and rows in [first, end).
struct Count {
  std::int64_t distinct, rows;
};
Count CountRange(MYSQL* m, std::int64_t first, std::int64_t end) {
  const std::string where = fmt::format("WHERE recordid >= {} AND recordid < {}", first, end);
  return {QueryInt(m, "SELECT COUNT(DISTINCT recordid) FROM create_room " + where),
          QueryInt(m, "SELECT COUNT(*) FROM create_room " + where)};
}

// The load average over the last minute (/proc/loadavg's first figure).
double LoadNow() { return std::atof(cr::bench::LoadAverage().c_str()); }

std::string Range(std::vector<double> v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:.2f} ({:.2f}..{:.2f})", cr::bench::Median(v), *lo, *hi);
}

int Scale(const char* env_path, std::int64_t slice, int rounds, const std::string& list) {
  std::vector<int> counts;
  for (const std::string& c : SplitList(list)) counts.push_back(std::atoi(c.c_str()));
  for (int k : counts) {
    if (k < 1 || k > kPartitions) Die("member counts are from 1 to 8");
  }
  if (rounds < 1 || slice < 10 * kMultiRows * kPartitions || slice % (kMultiRows * kPartitions)) {
    Die("slice: a multiple of 4000, at least 40000; rounds: at least 1");
  }
  auto table = cr::bench::OpenBenchTable(env_path, "bench_cluster", kUsage);
  MYSQL* m = table.conn.get();
  const std::string load_before = cr::bench::LoadAverage();

  struct Group {
    int members;
    std::string topic;
    std::int64_t first, next;
    std::vector<std::unique_ptr<cr::testing::ServiceProcess>> processes;
    std::vector<double> rates, loads;  // loads: the 1-minute load average after each slice
    std::int64_t peak_kib = 0;
  };
  struct Raw {
    int connections;
    std::vector<cr::testing::MysqlHandle> conns;
    std::vector<std::unique_ptr<cr::bench::RawMultiInsert>> loops;
    std::vector<double> rates, loads;
  };
  std::vector<Group> groups;
  std::vector<Raw> raws;
  std::int64_t next_raw = static_cast<std::int64_t>(counts.size() + 1) * kIdSpan;
  for (std::size_t g = 0; g < counts.size(); ++g) {
    const std::int64_t first = static_cast<std::int64_t>(g + 1) * kIdSpan;
    groups.push_back({counts[g],
                      cr::testing::UniqueName(fmt::format("bench_cluster_{}", counts[g])),
                      first,
                      first,
                      {},
                      {},
                      {}});
    Check(cr::testing::CreateTopic(table.env, groups.back().topic, kPartitions), "topic");
    Raw raw{counts[g], {}, {}, {}, {}};
    for (int c = 0; c < counts[g]; ++c) {
      auto [conn, err] = cr::testing::ConnectMysql(table.env, table.database);
      Check(err, "connect");
      raw.loops.push_back(std::make_unique<cr::bench::RawMultiInsert>(conn.get(), kMultiRows));
      Check(raw.loops.back()->status(), "prepare");
      raw.conns.push_back(std::move(conn));
    }
    raws.push_back(std::move(raw));
  }

  auto group_alive = [](Group& g) {
    return [&g] {
      for (auto& p : g.processes) {
        if (!p->Running()) return false;
      }
      return true;
    };
  };
  auto produce = [&](Group& g) {
    Check(cr::testing::Produce(table.env, g.topic, Messages(g.next, slice), 2min), "produce");
    g.next += slice;
  };
  auto group_slice = [&](Group& g) {
    const std::int64_t base = MaxId(m);
    for (auto& p : g.processes) p->Signal(SIGSTOP);
    produce(g);
    for (auto& p : g.processes) p->Signal(SIGCONT);
    return SliceRate(m, base, slice, group_alive(g));
  };
  // The raw loop's connections insert their shares of the slice at once, one thread each.
  auto raw_slice = [&](Raw& r) {
    const std::int64_t base = MaxId(m);
    const std::int64_t share = slice / r.connections;
    std::atomic<bool> failed{false};
    std::vector<std::jthread> threads;
    for (int c = 0; c < r.connections; ++c) {
      threads.emplace_back([&, c, first = next_raw + c * share] {
        for (std::int64_t i = first; i < first + share && !failed; i += kMultiRows) {
          if (!r.loops[c]->Insert(i).ok()) failed = true;
        }
      });
    }
    const double rate = SliceRate(m, base, slice, [&] { return !failed.load(); });
    threads.clear();
    next_raw += slice;
    return rate;
  };

  // Warm-up: each raw loop once; each group started on its first slice, then every member
  // ready (each holds partitions).
  for (Raw& r : raws) raw_slice(r);
  for (Group& g : groups) {
    const std::int64_t base = MaxId(m);
    produce(g);
    for (int j = 0; j < g.members; ++j) {
      g.processes.push_back(
          StartMember(Setup(table, g.topic,
                            fmt::format("{{delivery: batched, instance_id: {}-{}}}", g.topic, j)),
                      fmt::format("{}_{}", g.topic, j)));
    }
    SliceRate(m, base, slice, group_alive(g));
    for (auto& p : g.processes) WaitReady(*p);
  }

  // Side s is group s / 2 (odd s: its raw loop); the order moves one place per round.
  const std::size_t sides = 2 * groups.size();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < sides; ++k) {
      const std::size_t s = (r + k) % sides;
      if (s % 2 == 0) {
        groups[s / 2].rates.push_back(group_slice(groups[s / 2]));
        groups[s / 2].loads.push_back(LoadNow());
      } else {
        raws[s / 2].rates.push_back(raw_slice(raws[s / 2]));
        raws[s / 2].loads.push_back(LoadNow());
      }
    }
  }
  bool exact = true;
  for (Group& g : groups) {
    for (auto& p : g.processes) {
      g.peak_kib = std::max(g.peak_kib, p->PeakRssKiB());
      p->Signal(SIGTERM);
    }
    for (auto& p : g.processes) {
      if (!cr::testing::ExitedWith(p->Finish(60s), 0)) {
        fmt::print("  {} members: a member did not stop with status 0\n", g.members);
        exact = false;
      }
    }
  }
  const std::string load_after = cr::bench::LoadAverage();

  const auto counting = CountingConnection(table);
  fmt::print("build {}; topics of {} partitions; {} slices of {} rows per side, {} rounds\n",
             cr::bench::BuildType(), kPartitions, rounds + 1, slice, rounds);
  fmt::print("load average (1, 5, 15 min) before {}, after {}\n", load_before, load_after);
  for (const Group& g : groups) {
    const Count c = CountRange(counting.get(), g.first, g.next);
    fmt::print("  {} members: messages recorded {} of {}, rows {}\n", g.members, c.distinct,
               g.next - g.first, c.rows);
    exact = exact && c.distinct == g.next - g.first && c.rows == c.distinct;
  }
  fmt::print("\n  {:<9} {:>14} {:>14} {:>26} {:>26} {:>10} {:>12}\n", "members", "group rows/s",
             "raw rows/s", "group / raw (min..max)", "/ 1 member", "peak RSS", "load (1 min)");
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<double> ratio, scale;
    for (int r = 0; r < rounds; ++r) {
      ratio.push_back(groups[g].rates[r] / raws[g].rates[r]);
      scale.push_back(groups[g].rates[r] / groups[0].rates[r]);
    }
    std::vector<double> loads = groups[g].loads;
    loads.insert(loads.end(), raws[g].loads.begin(), raws[g].loads.end());
    fmt::print("  {:<9} {:>14.0f} {:>14.0f} {:>26} {:>26} {:>7.1f} MiB {:>12.1f}\n",
               groups[g].members, cr::bench::Median(groups[g].rates),
               cr::bench::Median(raws[g].rates), Range(ratio), Range(scale),
               groups[g].peak_kib / 1024.0, cr::bench::Median(loads));
  }
  fmt::print(
      "  (raw: as many connections as members, {} rows per statement; \"/ 1 member\": "
      "against the first group in the same round; load: the median of the 1-minute load average "
      "after each of the row's slices)\n",
      kMultiRows);
  return exact ? 0 : 1;
}

// Produces messages [first, ...) at `rate` per second, in chunks every 500 ms (each chunk is one
// producer's flush), until stopped.
class Stream {
 public:
  Stream(const cr::testing::StackEnv& env, const std::string& topic, std::int64_t first, int rate)
      : next_(first) {
    thread_ = std::jthread([this, &env, topic, rate](const std::stop_token& stop) {
      const std::int64_t chunk = std::max(1, rate / 2);
      auto due = Clock::now();
      while (!stop.stop_requested()) {
        Check(cr::testing::Produce(env, topic, Messages(next_, chunk), 1min), "stream");
        next_ += chunk;
        due += 500ms;
        std::this_thread::sleep_until(due);
      }
    });
  }
  // Stops the stream; the end of what it produced.
  std::int64_t Stop() {
    thread_.request_stop();
    thread_.join();
    return next_.load();
  }

 private:
  std::atomic<std::int64_t> next_;
  std::jthread thread_;
};

int Rolling(const char* env_path, int rate, const std::string& modes) {
  constexpr int kMembers = 4;
  auto table = cr::bench::OpenBenchTable(env_path, "bench_cluster", kUsage);
  MYSQL* m = table.conn.get();
  Check(cr::testing::CreateOffsetsTable(m), "offsets table");
  const auto counting = CountingConnection(table);
  bool ok = true;
  std::vector<std::string> lines;
  int index = 0;
  for (const std::string& mode : SplitList(modes)) {
    if (mode != "batched" && mode != "exactly-once") Die("modes: batched, exactly-once");
    const std::string load_before = cr::bench::LoadAverage();
    const std::string topic = cr::testing::UniqueName("bench_cluster_rolling_" + mode);
    Check(cr::testing::CreateTopic(table.env, topic, kPartitions), "topic");
    const std::int64_t first = ++index * kIdSpan;
    auto setup = [&](int j) {
      return Setup(table, topic, fmt::format("{{delivery: {}, instance_id: member-{}}}", mode, j));
    };
    std::vector<std::unique_ptr<cr::testing::ServiceProcess>> members;
    int generation = 0;
    for (int j = 0; j < kMembers; ++j) {
      members.push_back(StartMember(setup(j), fmt::format("{}_{}_{}", topic, j, generation)));
    }
    for (auto& p : members) WaitReady(*p);

    const auto stream_start = Clock::now();
    Stream stream(table.env, topic, first, rate);
    std::this_thread::sleep_for(5s);
    std::vector<double> stops, readies;
    for (int j = 0; j < kMembers; ++j) {
      const auto t0 = Clock::now();
      members[j]->Signal(SIGTERM);
      const auto status = members[j]->Finish(60s);
      stops.push_back(Seconds(Clock::now() - t0).count());
      if (!cr::testing::ExitedWith(status, 0)) {
        fmt::print("  {}: member-{} did not stop with status 0:\n{}\n", mode, j, members[j]->err());
        ok = false;
      }
      const auto t1 = Clock::now();
      members[j] = StartMember(setup(j), fmt::format("{}_{}_{}", topic, j, ++generation));
      WaitReady(*members[j]);
      readies.push_back(Seconds(Clock::now() - t1).count());
      std::this_thread::sleep_for(3s);
    }
    std::this_thread::sleep_for(5s);
    const std::int64_t end = stream.Stop();
    const std::int64_t produced = end - first;
    const double produced_rate = produced / Seconds(Clock::now() - stream_start).count();

    // Every message in, or no new row for 30 s.
    const auto stream_end = Clock::now();
    Count c{0, 0};
    auto last_change = Clock::now();
    for (;;) {
      const Count now = CountRange(counting.get(), first, end);
      if (now.rows != c.rows) last_change = Clock::now();
      c = now;
      if (c.distinct == produced || Clock::now() - last_change > 30s) break;
      std::this_thread::sleep_for(200ms);
    }
    const double settle = Seconds(Clock::now() - stream_end).count();
    std::this_thread::sleep_for(2s);
    c = CountRange(counting.get(), first, end);
    for (auto& p : members) p->Signal(SIGTERM);
    for (auto& p : members) ok = cr::testing::ExitedWith(p->Finish(60s), 0) && ok;
    const std::int64_t lost = produced - c.distinct, duplicated = c.rows - c.distinct;
    ok = ok && lost == 0 && (mode != "exactly-once" || duplicated == 0);
    auto list = [](const std::vector<double>& v) {
      std::string out;
      for (double x : v) out += fmt::format("{}{:.1f}", out.empty() ? "" : " ", x);
      return out;
    };
    lines.push_back(fmt::format(
        "  {:<13} produced {} at {:.0f}/s; lost {}, duplicated {}; stops {} s; ready again after "
        "{} s; all in {:.1f} s after the stream's end; load {} / {}",
        mode, produced, produced_rate, lost, duplicated, list(stops), list(readies), settle,
        load_before, cr::bench::LoadAverage()));
  }
  fmt::print("build {}; rolling restart of 4 static members, topic of {} partitions\n",
             cr::bench::BuildType(), kPartitions);
  for (const std::string& line : lines) fmt::print("{}\n", line);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  const char* env_path = argc > 2 ? argv[2] : std::getenv("CR_STACK_ENV");
  if (verb == "scale") {
    return Scale(env_path, argc > 3 ? std::atoll(argv[3]) : 40000,
                 argc > 4 ? std::atoi(argv[4]) : 5, argc > 5 ? argv[5] : "1,2,4,8");
  }
  if (verb == "rolling") {
    return Rolling(env_path, argc > 3 ? std::atoi(argv[3]) : 2000,
                   argc > 4 ? argv[4] : "batched,exactly-once");
  }
  Die(kUsage);
}
