// The monitoring endpoints of the real binary on the stack: a real Prometheus scrapes the service
// while messages flow, promtool checks a scraped body, readiness follows a database that stops
// and starts again, and the status page loads in headless Chromium.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "tests/integration/create_room.h"
#include "tests/integration/service.h"
#include "tests/integration/stack.h"
#include "tests/support/net.h"
#include "tests/support/slow_clients.h"

extern char** environ;

namespace cr::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kBound = 90s;
constexpr int kMessages = 2000;
constexpr int kPartitions = 4;

// Where a test leaves what it shows: <working directory>/monitoring_test_output/<test name>.
fs::path OutputDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::current_path() / "monitoring_test_output" /
                 fmt::format("{}.{}", info->test_suite_name(), info->name());
  fs::create_directories(dir);
  return dir;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A child program with standard input from /dev/null (or `input`) and both output streams into
// `log`; killed and reaped when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& log,
        const fs::path& input = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit code once the child has ended within `bound`; none when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (Clock::now() >= deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end within `bound`; its exit code (-1 when it did not end) and output.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& argv, const fs::path& log,
                                       std::chrono::milliseconds bound,
                                       const fs::path& input = "/dev/null") {
  Child child(argv, log, input);
  if (!child.started()) return {-1, "cannot start " + argv[0]};
  const std::optional<int> code = child.Wait(bound);
  return {code.value_or(-1), ReadFile(log)};
}

// Polls `fn` every 200 ms until it holds or `bound` passes.
template <typename Fn>
bool Eventually(Fn fn, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    if (fn()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

// The port the service reports in its "metrics: listening on" line, or 0.
int ListenedPort(const std::string& out) {
  static const std::regex re("metrics: listening on [^,\n]*, port ([0-9]+)");
  std::smatch m;
  return std::regex_search(out, m, re) ? std::stoi(m[1]) : 0;
}

// The services's configuration with a metrics block listening on `listen`.
std::string WithMetrics(const ServiceSetup& setup, const std::string& listen) {
  return ServiceConfig(setup) + fmt::format("metrics:\n  listen: \"{}\"\n", listen);
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    env_ = Stack();
  }

  // A database with the table and a fresh topic for `mysql`.
  void Prepare(const StackEnv& mysql) {
    auto [db, err] = CreateTestDatabase(mysql, "metrics_" + name_);
    ASSERT_TRUE(err.ok()) << err.message();
    setup_ = {mysql, db, env_.kafka_brokers, UniqueName("crm_" + name_),
              UniqueName("crm_" + name_)};
    auto [conn, conn_err] = ConnectMysql(mysql, db);
    ASSERT_TRUE(conn_err.ok()) << conn_err.message();
    conn_ = std::move(conn);
    ASSERT_TRUE(CreateRoomTable(conn_.get()).ok());
    const Error topic_err = CreateTopic(env_, setup_.topic, kPartitions);
    ASSERT_TRUE(topic_err.ok()) << topic_err.message();
  }

  // Starts the service with metrics on a free port; its address once it listens.
  std::string StartService() {
    service_ = std::make_unique<ServiceProcess>(
        fmt::format("crm_{}", name_),
        ServiceProcess::Options{CREATE_ROOM_BINARY, "create-room",
                                WithMetrics(setup_, "127.0.0.1:0") + extra_config_, false, "", ""});
    int port = 0;
    EXPECT_TRUE(
        service_->WaitUntil([&] { return (port = ListenedPort(service_->out())) > 0; }, kBound))
        << service_->out();
    return fmt::format("127.0.0.1:{}", port);
  }

  std::int64_t Rows() {
    auto [rows, err] = MysqlQuery(conn_.get(), "SELECT COUNT(*) FROM create_room");
    return err.ok() && !rows.empty() ? std::stoll(rows[0][0].value_or("0")) : -1;
  }

  // Messages [first, first + n), dealt round the partitions so that each gets some.
  void ProduceMessages(int n, int first = 0) {
    std::vector<KafkaMessage> messages;
    for (int i = first; i < first + n; ++i) {
      messages.push_back({CreateRoomMessage(i), "", i % kPartitions});
    }
    const Error err = Produce(env_, setup_.topic, messages);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // A scrape of /metrics once it shows lag 0 for every partition of the topic, with high
  // watermarks that count all `messages` produced (the watermarks are asked for once a second).
  http::Reply ScrapeWithLag(const std::string& address, int messages) {
    http::Reply scrape;
    const std::regex high_re(fmt::format(
        "create_room_partition_high_watermark\\{{topic=\"{}\",partition=\"[0-9]+\"\\}} ([0-9]+)\n",
        setup_.topic));
    EXPECT_TRUE(Eventually(
        [&] {
          scrape = http::Fetch(address, "GET", "/metrics").value;
          for (int p = 0; p < kPartitions; ++p) {
            const std::string line = fmt::format(
                "create_room_partition_lag_messages{{topic=\"{}\",partition=\"{}\"}} 0\n",
                setup_.topic, p);
            if (scrape.body.find(line) == std::string::npos) return false;
          }
          long long high = 0;
          for (std::sregex_iterator it(scrape.body.begin(), scrape.body.end(), high_re), end;
               it != end; ++it) {
            high += std::stoll((*it)[1]);
          }
          return high == messages;
        },
        kBound))
        << scrape.body;
    return scrape;
  }

  // A scrape of /metrics once it holds `line`; the last one tried when none did within kBound.
  http::Reply ScrapeShowing(const std::string& address, const std::string& line) {
    http::Reply scrape;
    EXPECT_TRUE(Eventually(
        [&] {
          scrape = http::Fetch(address, "GET", "/metrics").value;
          return scrape.body.find(line) != std::string::npos;
        },
        kBound))
        << line;
    return scrape;
  }

  std::string name_;
  StackEnv env_;
  ServiceSetup setup_;
  MysqlHandle conn_;
  std::unique_ptr<ServiceProcess> service_;
  std::string extra_config_;  // more configuration after the metrics block
};

// The answer of Prometheus's API to an instant query; status 0 when it did not answer.
http::Reply PrometheusQuery(const std::string& prometheus, const std::string& query) {
  std::string encoded;
  for (const char c : query) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return http::Fetch(prometheus, "GET", "/api/v1/query?query=" + encoded).value;
}

// The single sample value of a Prometheus instant query, or none.
std::optional<std::string> QueryValue(const std::string& prometheus, const std::string& query) {
  const http::Reply reply = PrometheusQuery(prometheus, query);
  if (reply.status != 200) return std::nullopt;
  static const std::regex re(R"re("value":\[[0-9.]+,"([^"]*)"\])re");
  std::smatch m;
  if (!std::regex_search(reply.body, m, re)) return std::nullopt;
  return m[1].str();
}

TEST_F(Metrics, PrometheusScrapesTheServiceWhileMessagesFlow) {
  ASSERT_NO_FATAL_FAILURE(Prepare(env_));
  const std::string address = StartService();
  ASSERT_TRUE(Eventually([&] { return http::Fetch(address, "GET", "/readyz").value.status == 200; },
                         kBound))
      << service_->out();

  const fs::path out = OutputDir();
  const int prometheus_port = ClosedPort();
  const std::string prometheus = fmt::format("127.0.0.1:{}", prometheus_port);
  {
    std::ofstream config(out / "prometheus.yml");
    config << fmt::format(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: create-room\n    static_configs:\n"
        "      - targets: [\"{}\"]\n",
        address);
  }
  fs::remove_all(out / "tsdb");
  Child server({"prometheus", "--config.file=" + (out / "prometheus.yml").string(),
                "--storage.tsdb.path=" + (out / "tsdb").string(),
                "--web.listen-address=" + prometheus, "--log.level=warn"},
               out / "prometheus.log");
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(Eventually(
      [&] { return http::Fetch(prometheus, "GET", "/-/ready").value.status == 200; }, kBound))
      << ReadFile(out / "prometheus.log");

  // Messages flow while Prometheus scrapes every second.
  for (int slice = 0; slice < 4; ++slice) {
    ProduceMessages(kMessages / 4, slice * kMessages / 4);
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(Eventually([&] { return Rows() == kMessages; }, kBound)) << Rows();
  std::optional<std::string> value;
  EXPECT_TRUE(Eventually(
      [&] {
        value = QueryValue(prometheus, "create_room_rows_recorded_total{job=\"create-room\"}");
        return value == std::to_string(kMessages);
      },
      kBound))
      << value.value_or("no value") << "\n"
      << ReadFile(out / "prometheus.log");
  EXPECT_EQ(QueryValue(prometheus, "up{job=\"create-room\"}"), "1");
  EXPECT_EQ(QueryValue(prometheus, "sum(create_room_partition_lag_messages)"), "0");
  EXPECT_EQ(QueryValue(prometheus, "count(create_room_partition_recorded_offset)"),
            std::to_string(kPartitions));
  EXPECT_EQ(QueryValue(prometheus, "create_room_ready"), "1");
  EXPECT_EQ(QueryValue(prometheus, "create_room_insert_duration_seconds_count"),
            std::to_string(kMessages));

  // Every panel of the shipped dashboard plots what its title says, and each of its queries
  // runs in this Prometheus.
  const struct {
    const char* title;
    std::set<std::string> metrics;
  } panels[] = {
      {"Ready", {"create_room_ready"}},
      {"Rows per second", {"create_room_rows_recorded_total"}},
      {"Total lag", {"create_room_partition_lag_messages"}},
      {"Partitions paused", {"create_room_partitions_paused"}},
      {"Rows recorded per second", {"create_room_rows_recorded_total"}},
      {"Lag by partition", {"create_room_partition_lag_messages"}},
      {"Seconds since last row", {"create_room_partition_seconds_since_last_row"}},
      {"Paused partitions", {"create_room_partition_paused"}},
      {"Insert latency", {"create_room_insert_duration_seconds_bucket"}},
      {"Failures, redeliveries, messages without a row",
       {"create_room_insert_failures_total", "create_room_redeliveries_total",
        "create_room_messages_acknowledged_without_row_total"}},
      {"Rows per batch", {"create_room_batch_rows_bucket"}},
      {"Database pool",
       {"create_room_db_pool_in_use_connections", "create_room_db_pool_idle_connections",
        "create_room_db_pool_waiting_callers"}},
      {"Rebalances", {"create_room_rebalances_total"}},
      {"Resident memory", {"process_resident_memory_bytes"}},
      {"CPU", {"process_cpu_seconds_total"}},
  };
  const char* source = std::getenv("CR_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string json =
      ReadFile(fs::path(source) / "packaging/monitoring/grafana-dashboard.json");
  rapidjson::Document dashboard;
  ASSERT_FALSE(dashboard.Parse(json.c_str()).HasParseError());
  const auto& shipped = dashboard["panels"].GetArray();
  ASSERT_EQ(shipped.Size(), std::size(panels));
  static const std::regex metric_re("(create_room|process)_[a-z_]+");
  for (rapidjson::SizeType i = 0; i < shipped.Size(); ++i) {
    const std::string title = shipped[i]["title"].GetString();
    SCOPED_TRACE(fmt::format("panel {} \"{}\"", i + 1, title));
    EXPECT_EQ(title, panels[i].title);
    std::set<std::string> plotted;
    for (const auto& target : shipped[i]["targets"].GetArray()) {
      std::string expr = target["expr"].GetString();
      for (std::sregex_iterator it(expr.begin(), expr.end(), metric_re), end; it != end; ++it) {
        plotted.insert(it->str());
      }
      expr = std::regex_replace(expr, std::regex(R"(\$job)"), "create-room");
      expr = std::regex_replace(expr, std::regex(R"(\$instance)"), ".*");
      const http::Reply answer = PrometheusQuery(prometheus, expr);
      EXPECT_EQ(answer.status, 200) << expr << "\n" << answer.body;
      EXPECT_THAT(answer.body, HasSubstr("\"status\":\"success\"")) << expr;
    }
    EXPECT_EQ(plotted, panels[i].metrics);
  }
}

TEST_F(Metrics, ScrapedBodyPassesPromtoolAndEndpointsAnswer) {
  ASSERT_NO_FATAL_FAILURE(Prepare(env_));
  const std::string address = StartService();
  ProduceMessages(101);
  ASSERT_TRUE(ProduceValues(env_, setup_.topic, {"not json"}).ok());
  ASSERT_TRUE(Eventually([&] { return Rows() == 101; }, kBound)) << Rows();

  const http::Reply scrape = ScrapeWithLag(address, 102);
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(http::HeaderValue(scrape, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const fs::path out = OutputDir();
  { std::ofstream(out / "scrape.txt") << scrape.body; }
  const auto [code, lint] =
      RunProgram({"promtool", "check", "metrics"}, out / "promtool.log", 60s, out / "scrape.txt");
  EXPECT_EQ(code, 0) << lint;
  EXPECT_EQ(lint, "") << "promtool has remarks";
  for (const std::string line : {
           "create_room_rows_recorded_total 101\n",
           "create_room_messages_acknowledged_without_row_total{reason=\"undecodable\"} 1\n",
           "create_room_messages_received_total 102\n",
           "create_room_build_info{version=\"",
           "create_room_db_pool_open_connections ",
           "process_resident_memory_bytes ",
           "process_open_fds ",
       }) {
    EXPECT_THAT(scrape.body, HasSubstr(line));
  }

  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;  // a part of it
  } cases[] = {
      {"GET", "/healthz", 200, "ok\n"},
      {"GET", "/readyz", 200, "ok\n"},
      {"HEAD", "/metrics", 200, ""},
      {"GET", "/nothing", 404, "not found"},
      {"GET", "/metrics.json", 404, "not found"},
      {"POST", "/metrics", 405, "only GET and HEAD"},
      {"PUT", "/readyz", 405, "only GET and HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    auto [reply, fetch_err] = http::Fetch(address, c.method, c.target);
    ASSERT_TRUE(fetch_err.ok()) << fetch_err.message();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(reply.body, HasSubstr(c.body));
    if (std::string_view(c.method) == "HEAD") {
      EXPECT_EQ(reply.body, "");
    }
  }
  // Nothing served holds the password or the connection string.
  for (const char* target : {"/", "/metrics", "/readyz", "/healthz"}) {
    const std::string body = http::Fetch(address, "GET", target).value.body;
    EXPECT_THAT(body, Not(HasSubstr(setup_.mysql.mysql_password))) << target;
    EXPECT_THAT(body, Not(HasSubstr("@tcp("))) << target;
  }
  // Every create_room_ name the shipped alerts and dashboard use is one the service serves (the
  // batch histogram only once batches are written).
  const char* source = std::getenv("CR_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  for (const char* file : {"alerts.yml", "grafana-dashboard.json"}) {
    const std::string text = ReadFile(fs::path(source) / "packaging/monitoring" / file);
    ASSERT_FALSE(text.empty()) << file;
    static const std::regex name_re("create_room_[a-z_]+");
    for (std::sregex_iterator it(text.begin(), text.end(), name_re), end; it != end; ++it) {
      std::string name = it->str();
      for (const char* suffix : {"_bucket", "_count", "_sum"}) {
        if (name.ends_with(suffix)) name.resize(name.size() - std::string_view(suffix).size());
      }
      if (name == "create_room_batch_rows") continue;
      EXPECT_THAT(scrape.body, HasSubstr("# TYPE " + name + " ")) << file;
    }
  }
  // One more summary line.
  EXPECT_THAT(service_->out(), HasSubstr(" Metrics:{Listen:127.0.0.1:0}\n--init config end\n"));
}

// The recording workers' road (batched delivery) reports its rows, batches and partitions too.
TEST_F(Metrics, BatchedRecorderReportsRowsAndBatches) {
  ASSERT_NO_FATAL_FAILURE(Prepare(env_));
  extra_config_ = "recorder:\n  delivery: batched\n  workers: 2\n";
  const std::string address = StartService();
  ProduceMessages(1000);
  ASSERT_TRUE(Eventually([&] { return Rows() == 1000; }, kBound)) << Rows();
  const http::Reply scrape = ScrapeWithLag(address, 1000);
  EXPECT_THAT(scrape.body, HasSubstr("create_room_rows_recorded_total 1000\n"));
  EXPECT_THAT(scrape.body, HasSubstr("create_room_partitions_assigned 4\n"));
  EXPECT_THAT(scrape.body, HasSubstr("create_room_partitions_paused 0\n"));
  EXPECT_THAT(scrape.body, HasSubstr("create_room_batch_rows_bucket{le=\"+Inf\"} "));
  EXPECT_THAT(scrape.body, Not(HasSubstr("create_room_batch_rows_count 0\n")));
  EXPECT_EQ(http::Fetch(address, "GET", "/readyz").value.status, 200);
  EXPECT_EQ(http::Fetch(address, "GET", "/healthz").value.status, 200);
}

// Every road counts a message once, by what became of it: a row, acknowledged without a row
// (undecodable, or refused for its content) whether or not a dead letter keeps it, and each
// failed write by its class and as one redelivery per message; the insert time and the last
// error come from every road too.
TEST_F(Metrics, EveryRoadCountsMessagesByReason) {
  const struct {
    const char* name;
    const char* recorder;  // the recorder section's keys beside the dead-letter table
  } roads[] = {
      {"one_row", ""},
      {"workers", "  workers: 2\n"},
      {"batched", "  delivery: batched\n  workers: 2\n"},
      {"exactly_once", "  delivery: exactly-once\n"},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    name_ = fmt::format("ByReason_{}", road.name);
    ASSERT_NO_FATAL_FAILURE(Prepare(env_));
    ASSERT_TRUE(
        MysqlExec(conn_.get(), "ALTER TABLE create_room MODIFY region VARCHAR(8) NOT NULL").ok());
    ASSERT_TRUE(CreateDeadLetterTable(conn_.get()).ok());
    ASSERT_TRUE(CreateOffsetsTable(conn_.get()).ok());
    extra_config_ =
        std::string("recorder:\n  dead_letter_table: create_room_dead_letters\n") + road.recorder;
    const std::string address = StartService();
    // 5 rows, 4 undecodable, 3 refused, spread over the partitions with rows between refusals.
    std::vector<KafkaMessage> messages;
    for (int i = 0; i < 12; ++i) {
      std::string value = CreateRoomMessage(i);
      if (i % 3 == 1) value = fmt::format("not json {}", i);  // 1, 4, 7, 10
      if (i % 3 == 2 && i < 9) {                              // 2, 5, 8
        value = fmt::format(R"({{"recordid":"{}","region":"longer than 8"}})", i);
      }
      messages.push_back({value, "", i % kPartitions});
    }
    ASSERT_TRUE(Produce(env_, setup_.topic, messages).ok());
    ASSERT_TRUE(Eventually([&] { return Rows() == 5; }, kBound)) << Rows();
    http::Reply scrape = ScrapeShowing(address, "create_room_messages_received_total 12\n");
    EXPECT_THAT(scrape.body, HasSubstr("create_room_rows_recorded_total 5\n"));
    EXPECT_THAT(scrape.body, HasSubstr("create_room_messages_acknowledged_without_row_total{"
                                       "reason=\"undecodable\"} 4\n"));
    EXPECT_THAT(scrape.body, HasSubstr("create_room_messages_acknowledged_without_row_total{"
                                       "reason=\"refused\"} 3\n"));
    EXPECT_THAT(scrape.body, HasSubstr("create_room_dead_letters_kept_total 7\n"));
    EXPECT_THAT(scrape.body, HasSubstr("create_room_insert_failures_total{class=\"refused\"} 3\n"));
    EXPECT_THAT(scrape.body, HasSubstr("create_room_redeliveries_total 0\n"));
    EXPECT_THAT(scrape.body, Not(HasSubstr("create_room_insert_duration_seconds_count 0\n")));

    // With the table away every write fails for good: each failed message is counted by its
    // class and given back once per try, and the partition shows the error.
    ASSERT_TRUE(MysqlExec(conn_.get(), "RENAME TABLE create_room TO create_room_away").ok());
    ASSERT_TRUE(Produce(env_, setup_.topic, {{CreateRoomMessage(100), "", 0}}).ok());
    const std::string permanent = "create_room_insert_failures_total{class=\"permanent\"} ";
    ASSERT_TRUE(Eventually(
        [&] {
          scrape = http::Fetch(address, "GET", "/metrics").value;
          return scrape.body.find(permanent) != std::string::npos &&
                 scrape.body.find(permanent + "0\n") == std::string::npos;
        },
        kBound))
        << scrape.body;
    EXPECT_THAT(http::Fetch(address, "GET", "/").value.body, HasSubstr("doesn't exist"));
    ASSERT_TRUE(MysqlExec(conn_.get(), "RENAME TABLE create_room_away TO create_room").ok());
    ASSERT_TRUE(Eventually([&] { return Rows() == 6; }, kBound)) << Rows();
    scrape = ScrapeShowing(address, "create_room_rows_recorded_total 6\n");
    // The value of the sample line that starts with `prefix`; -1 when there is none.
    const auto figure = [&](const std::string& prefix) {
      const std::size_t at = scrape.body.find("\n" + prefix);
      return at == std::string::npos ? -1 : std::stoll(scrape.body.substr(at + 1 + prefix.size()));
    };
    const std::int64_t failures = figure(permanent);
    EXPECT_GT(failures, 0);
    EXPECT_EQ(figure("create_room_redeliveries_total "), failures);
    EXPECT_EQ(figure("create_room_messages_received_total "), 13 + failures);
    service_.reset();
  }
}

TEST_F(Metrics, StatusPageLoadsInChromium) {
  ASSERT_NO_FATAL_FAILURE(Prepare(env_));
  extra_config_ = "recorder:\n  instance_id: crm-page-1\n";
  const std::string address = StartService();
  ProduceMessages(400);
  ASSERT_TRUE(Eventually([&] { return Rows() == 400; }, kBound)) << Rows();
  // Let the page's chart have a few samples.
  std::this_thread::sleep_for(3s);

  const fs::path out = OutputDir();
  auto chromium = [&](const std::string& url, const std::string& what) {
    fs::remove_all(out / "profile");
    return RunProgram({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                       "--user-data-dir=" + (out / "profile").string(), "--enable-logging=stderr",
                       "--v=0", "--window-size=1100,900", "--virtual-time-budget=5000", what, url},
                      out / "chromium.log", 120s);
  };
  // Console messages show in the log as CONSOLE lines: a page that throws shows one.
  const auto [bad_code, bad_log] =
      chromium("data:text/html,<script>undefinedFunction()</script>", "--dump-dom");
  ASSERT_EQ(bad_code, 0) << bad_log;
  ASSERT_THAT(bad_log, HasSubstr(":CONSOLE"));

  const std::string url = fmt::format("http://{}/", address);
  const auto [code, dom] = chromium(url, "--dump-dom");
  ASSERT_EQ(code, 0) << dom;
  EXPECT_THAT(dom, Not(HasSubstr(":CONSOLE"))) << "console messages";
  EXPECT_THAT(dom, Not(HasSubstr("Uncaught")));
  for (int p = 0; p < kPartitions; ++p) {
    // The table the page drew: topic (never wrapped) and partition cells.
    EXPECT_THAT(dom,
                HasSubstr(fmt::format("<td class=\"name\">{}</td><td>{}</td>", setup_.topic, p)));
  }
  EXPECT_THAT(dom, HasSubstr("rows 400"));
  // What the service reads and writes, the password left out, and when the page was taken.
  std::string brokers = setup_.brokers;
  for (std::size_t at = brokers.find(','); at != std::string::npos; at = brokers.find(',', at)) {
    brokers.replace(at, 1, ", ");
  }
  for (const std::string& part : {
           "<span>group " + setup_.group + "</span>",
           std::string("<span>instance crm-page-1</span>"),
           "<span>topic " + setup_.topic + "</span>",
           "<span>brokers " + brokers + "</span>",
           "<span>database " + MysqlSettings(setup_.mysql, setup_.database).Addr + "/" +
               setup_.database + "</span>",
       }) {
    EXPECT_THAT(dom, HasSubstr(part));
  }
  EXPECT_THAT(dom, Not(HasSubstr(setup_.mysql.mysql_password)));
  EXPECT_TRUE(std::regex_search(
      dom, std::regex("<span>as of 20[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC<")))
      << dom;
  // The chart's axis: its unit, and ticks from 0 in even steps of 1, 2 or 5 times a power of 10.
  EXPECT_THAT(dom, HasSubstr("axis in rows/s: "));
  std::smatch ticks_match;
  ASSERT_TRUE(std::regex_search(dom, ticks_match, std::regex("data-ticks=\"([0-9. ]+)\""))) << dom;
  std::vector<double> ticks;
  std::stringstream tick_text(ticks_match[1].str());
  for (double t; tick_text >> t;) ticks.push_back(t);
  ASSERT_GE(ticks.size(), 2u) << ticks_match[1];
  EXPECT_EQ(ticks[0], 0);
  const double step = ticks[1] - ticks[0];
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_NEAR(ticks[i] - ticks[i - 1], step, step * 1e-6) << ticks_match[1];
  }
  const double mantissa = step / std::pow(10, std::floor(std::log10(step)));
  EXPECT_TRUE(std::abs(mantissa - 1) < 1e-6 || std::abs(mantissa - 2) < 1e-6 ||
              std::abs(mantissa - 5) < 1e-6)
      << ticks_match[1];
  const auto [shot_code, shot_log] = chromium(url, "--screenshot=" + (out / "status.png").string());
  EXPECT_EQ(shot_code, 0) << shot_log;
  EXPECT_THAT(shot_log, Not(HasSubstr(":CONSOLE")));
  EXPECT_GT(fs::file_size(out / "status.png"), 10000u);
}

// While the table is locked the service records nothing and its client soon stops fetching (its
// queue and the workers' are full), yet producing goes on at a steady rate: the high watermark
// and the lag follow what the broker holds within a few seconds, and fall back to 0 lag once
// the rows can be written again.
TEST_F(Metrics, LagFollowsTheBrokerWhileRecordingIsHeldUp) {
  ASSERT_NO_FATAL_FAILURE(Prepare(env_));
  // Small batches keep the client's prefetch at its least (4 MiB, some 17,000 of these
  // messages), well below what is produced while the lock holds.
  extra_config_ = "recorder:\n  delivery: batched\n  workers: 2\n  batch_bytes: 65536\n";
  // A batch waiting for the lock waits it out rather than failing and fetching its partition
  // again, which would refresh the client's own copy of the high watermark by the way.
  setup_.mysql_lines = "  read_timeout: 120\n";
  const std::string address = StartService();
  ProduceMessages(100);
  ASSERT_TRUE(Eventually([&] { return Rows() == 100; }, kBound)) << Rows();
  ScrapeWithLag(address, 100);

  ASSERT_TRUE(MysqlExec(conn_.get(), "LOCK TABLES create_room WRITE").ok());
  constexpr int kSlices = 30, kSlice = 2000;  // 60,000 messages over about 6 s
  for (int slice = 0; slice < kSlices; ++slice) {
    ProduceMessages(kSlice, 100 + slice * kSlice);
    std::this_thread::sleep_for(200ms);
  }
  // Each partition holds 25 recorded messages and 15,000 waiting ones: the broker's high
  // watermark is 15,025 and the lag 15,000, none of it recorded while the lock holds.
  const int high = (100 + kSlices * kSlice) / kPartitions;
  const int waiting = kSlices * kSlice / kPartitions;
  http::Reply scrape;
  auto shows = [&](std::string_view family, int partition, int value) {
    return scrape.body.find(fmt::format("create_room_partition_{}{{topic=\"{}\",partition=\"{}\"}} "
                                        "{}\n",
                                        family, setup_.topic, partition, value)) !=
           std::string::npos;
  };
  EXPECT_TRUE(Eventually(
      [&] {
        scrape = http::Fetch(address, "GET", "/metrics").value;
        for (int p = 0; p < kPartitions; ++p) {
          if (!shows("high_watermark", p, high) || !shows("lag_messages", p, waiting)) return false;
        }
        return true;
      },
      10s))
      << scrape.body;
  EXPECT_EQ(Rows(), 100);

  ASSERT_TRUE(MysqlExec(conn_.get(), "UNLOCK TABLES").ok());
  EXPECT_TRUE(Eventually(
      [&] {
        scrape = http::Fetch(address, "GET", "/metrics").value;
        for (int p = 0; p < kPartitions; ++p) {
          if (!shows("high_watermark", p, high) || !shows("lag_messages", p, 0)) return false;
        }
        return true;
      },
      kBound))
      << scrape.body;
}

// 2,000 idle or dripping clients on the listener: liveness and readiness probes are answered
// within a second each time, and the messages are recorded as usual.
TEST_F(Metrics, ProbesAnswerAndRecordingGoesOnUnderASlowClientFlood) {
  ASSERT_NO_FATAL_FAILURE(Prepare(env_));
  const std::string address = StartService();
  ASSERT_TRUE(Eventually([&] { return http::Fetch(address, "GET", "/readyz").value.status == 200; },
                         kBound))
      << service_->out();
  auto [flood, err] = SlowClients::Open(address, 2000, 500ms, 120s);
  ASSERT_TRUE(err.ok()) << err.message();
  ProduceMessages(kMessages);
  for (int probe = 0; probe < 6; ++probe) {
    for (const char* target : {"/healthz", "/readyz"}) {
      SCOPED_TRACE(fmt::format("{} probe {}", target, probe));
      auto [reply, probe_err] = http::Fetch(address, "GET", target, 1s);
      ASSERT_TRUE(probe_err.ok()) << probe_err.message();
      EXPECT_EQ(reply.status, 200) << reply.body;
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(Eventually([&] { return Rows() == kMessages; }, kBound)) << Rows();
  EXPECT_GE(flood->StillOpen(), 1900);
}

// The account may insert dead letters but not read their ids, as the insert's duplicate-key
// clause needs: the partition of an undecodable message waits to redeliver it while the database
// answers. Once it has waited over a minute /readyz fails, naming the partition and the missing
// privilege; the service stays alive, and the grant makes it ready again.
TEST_F(Metrics, ReadinessFailsWhileAMissingPrivilegeHoldsAPartition) {
  ASSERT_NO_FATAL_FAILURE(Prepare(env_));
  ASSERT_TRUE(CreateDeadLetterTable(conn_.get()).ok());
  auto [root, root_err] = ConnectMysqlAsAdmin(env_);
  ASSERT_TRUE(root_err.ok()) << root_err.message();
  const std::string user = UniqueName("crm_priv");
  const std::string account = fmt::format("'{}'@'127.0.0.1'", user);
  for (const std::string& sql : {
           fmt::format("DROP USER IF EXISTS {}", account),
           fmt::format("CREATE USER {} IDENTIFIED BY 'priv-password'", account),
           fmt::format("GRANT INSERT ON {}.create_room TO {}", setup_.database, account),
           fmt::format("GRANT INSERT, UPDATE ON {}.create_room_dead_letters TO {}", setup_.database,
                       account),
       }) {
    ASSERT_TRUE(MysqlExec(root.get(), sql).ok()) << sql;
  }
  setup_.mysql.mysql_user = user;
  setup_.mysql.mysql_password = "priv-password";
  setup_.recorder = "{dead_letter_table: create_room_dead_letters}";
  const std::string address = StartService();
  auto readyz = [&] { return http::Fetch(address, "GET", "/readyz").value; };
  ASSERT_TRUE(Eventually([&] { return readyz().status == 200; }, kBound)) << service_->out();

  ASSERT_TRUE(ProduceValues(env_, setup_.topic, {"not json"}).ok());
  http::Reply held;
  EXPECT_TRUE(Eventually([&] { return (held = readyz()).status == 503; },
                         90s))  // the 60 s bound, and time for the first failures
      << held.body << service_->out();
  EXPECT_THAT(held.body, HasSubstr("not ready: partition " + setup_.topic + " ["));
  EXPECT_THAT(held.body, HasSubstr("(over 60 s) to redeliver a message: the database account "
                                   "lacks a privilege: dead letter not written to "
                                   "create_room_dead_letters: "));
  EXPECT_THAT(held.body, HasSubstr("SELECT command denied to user '" + user + "'@'127.0.0.1'"));
  EXPECT_EQ(std::count(held.body.begin(), held.body.end(), '\n'), 1) << held.body;
  EXPECT_EQ(http::Fetch(address, "GET", "/healthz").value.status, 200);

  ASSERT_TRUE(MysqlExec(root.get(), fmt::format("GRANT SELECT ON {}.create_room_dead_letters TO {}",
                                                setup_.database, account))
                  .ok());
  EXPECT_TRUE(Eventually([&] { return readyz().status == 200; }, kBound)) << readyz().body;
  ASSERT_TRUE(MysqlExec(root.get(), fmt::format("DROP USER {}", account)).ok());
}

TEST_F(Metrics, ReadinessFollowsTheDatabase) {
  ScopedStack mysql(PrivateStackDir(), "mysql");
  ASSERT_TRUE(mysql.status().ok()) << mysql.status().message();
  ASSERT_NO_FATAL_FAILURE(Prepare(mysql.env()));
  const std::string address = StartService();
  auto readyz = [&] { return http::Fetch(address, "GET", "/readyz").value; };
  ASSERT_TRUE(Eventually([&] { return readyz().status == 200; }, kBound)) << service_->out();

  ASSERT_TRUE(mysql.Run("mysql-stop").ok());
  http::Reply down;
  EXPECT_TRUE(Eventually([&] { return (down = readyz()).status == 503; }, 30s));
  EXPECT_THAT(down.body, HasSubstr("not ready: the database has not answered for"));
  EXPECT_EQ(std::count(down.body.begin(), down.body.end(), '\n'), 1) << down.body;
  // The loop goes on turning: the service is alive, only not ready.
  EXPECT_EQ(http::Fetch(address, "GET", "/healthz").value.status, 200);

  ASSERT_TRUE(mysql.Run("mysql-start").ok());
  EXPECT_TRUE(Eventually([&] { return readyz().status == 200; }, 30s)) << readyz().body;
}

TEST_F(Metrics, ATakenAddressIsReportedAndTheServiceGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Prepare(env_));
  // Hold a port, then ask the service to listen on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));

  struct Case {
    std::string listen;
    std::string line;
    bool records;  // messages flow while it runs
  } cases[] = {
      {"no-such-host.invalid:9464",
       "metrics listener error: listen address \"no-such-host.invalid:9464\"", false},
      {taken, "metrics listener error: cannot listen on " + taken + ": ", true},
  };
  int label = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    ServiceSetup setup = setup_;
    // A group of its own each, so that a killed member does not hold up the next one's join.
    setup.group += fmt::format("_{}", label);
    ServiceProcess service(
        fmt::format("crm_{}_{}", name_, label++),
        {CREATE_ROOM_BINARY, "create-room", WithMetrics(setup, c.listen), false, "", ""});
    EXPECT_TRUE(service.WaitForSignalLoop(kBound)) << service.out();
    EXPECT_THAT(service.out(), HasSubstr(c.line));
    EXPECT_THAT(service.out(), HasSubstr("; the service goes on without it\n"));
    EXPECT_THAT(service.out(), Not(HasSubstr("metrics: listening on")));
    if (c.records) {
      ProduceMessages(10);
      EXPECT_TRUE(Eventually([&] { return Rows() == 10; }, kBound)) << service.out();
    }
    EXPECT_TRUE(service.Running());
  }
  ::close(fd);
}

}  // namespace
}  // namespace cr::testing
