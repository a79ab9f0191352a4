// The create-room service: records the room-creation events of a Kafka topic in the game-record
// database, and stops in order on a quit, terminate or interrupt signal.

#include <fmt/core.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "apis/ctrls/create_room.h"
#include "cmd/create-room/check.h"
#include "cmd/create-room/options.h"
#include "cmd/create-room/signal_queue.h"
#include "config/apiconf.h"
#include "config/dbconf.h"
#include "db/cache.h"
#include "db/queue.h"
#include "logs/logs.h"
#include "metrics/service.h"
#include "platform/base/context.h"
#include "platform/base/printf.h"
#include "platform/base/waitgroup.h"
#include "platform/kafka/watermarks.h"

namespace {

// How long one high watermark question to the brokers may take.
constexpr std::chrono::seconds kWatermarkBound{1};
// The longest the stop may take from the signal to the consumer's close (the pause, the batches
// in flight, the commit of the marked offsets, leaving the group); the queued log lines take up to
// two seconds more. Well inside the unit's TimeoutStopSec=30s.
constexpr std::chrono::seconds kStopBound{20};

// Exit statuses beside 0 (stopped in order) and 1 (no database at start).
constexpr int kStopNotCommitted = 3;  // the stop could not commit the marked offsets in time
constexpr int kConsumerFailed = 4;    // the consumer ended on a fatal client error

// Posted to the signal queue when the consumer ends on a fatal error; no signal has its number.
constexpr int kConsumerEndedPost = 100;

// Ends the process at once with `status`: other threads are neither awaited nor joined. Log lines
// already queued for the daily file are written first, waiting at most two seconds so that a
// stuck disk cannot hold the exit; then standard output is flushed.
[[noreturn]] void endProcess(int status) {
  cr::logs::Flush(std::chrono::seconds(2));
  std::fflush(stdout);
  std::_Exit(status);
}

// The libraries' own start-up, in order: the data access library's cache and statement queue
// (its worker idles, as this service queues nothing), then the logger's defaults.
void StartLibraries() {
  cr::db::Cache();
  cr::db::StartQueue();
  cr::logs::Default();
}

void StopLine(std::string_view text) { fmt::print(stderr, "{}\n", text); }

// Ends a stop that could not commit the marked offsets, saying why on standard error.
[[noreturn]] void StopNotCommitted(std::string_view why) {
  StopLine(
      fmt::format("Stop not committed within {} s: {}; the messages since the last commit "
                  "are recorded again after the restart",
                  kStopBound.count(), why));
  endProcess(kStopNotCommitted);
}

// Hands the logs block of the configuration to the logger, without a prefix.
void initLogs() {
  const cr::config::EntityLogs& logs = cr::config::GetLogs();
  cr::logs::Init(logs.Dir, logs.File, logs.Level, logs.SaveFile);
}

// Opens, tunes and pings the game-record database of the configuration's mysql_zhanji block and
// publishes it as MySQLZhanJi.
cr::Error initMysql() {
  const cr::config::EntityMysql m = cr::config::conf.MysqlZhanJi;
  return cr::config::InitMySQLZhanJi(cr::config::MySQLConnString(m), m.MaxOpen, m.MaxIdle);
}

// Lifts the soft limit of open files to the hard one (1024 is a common soft default): the
// listener keeps a descriptor for each client it holds, slow ones included, and a process at its
// limit could accept no probe.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The monitoring endpoints of the metrics block, when it names an address; otherwise none and
// no output. A listener that cannot start is reported on standard output and the service goes
// on without it.
std::unique_ptr<cr::metrics::Monitor> InitMetrics() {
  const std::string& listen = cr::config::conf.Metrics.Listen;
  if (listen.empty()) return nullptr;
  RaiseOpenFileLimit();
  const std::shared_ptr<cr::sql::Pool> pool = cr::config::MySQLZhanJi->DB;
  cr::metrics::DatabaseProbes probes{[pool] { return pool->Ping(); },
                                     [pool] { return pool->Stats(); }};
  // The partitions' high watermarks come from the brokers on a client of their own, asked beside
  // the consumer loop; without brokers the consumer does not start either.
  cr::metrics::HighWatermarkProbe watermarks;
  auto [reader, reader_err] = cr::kafka::WatermarkReader::Create(cr::config::GetKafka().Brokers);
  if (reader_err.ok()) {
    watermarks = [reader = std::shared_ptr<cr::kafka::WatermarkReader>(std::move(reader))](
                     const std::string& topic, std::int32_t partition) {
      return reader->High(topic, partition, kWatermarkBound);
    };
  }
  const cr::config::KafkaConfig& kafka = cr::config::GetKafka();
  const cr::config::EntityMysql& mysql = cr::config::conf.MysqlZhanJi;
  cr::metrics::Identity identity{
      kafka.GroupID,
      cr::config::conf.Recorder ? cr::config::conf.Recorder->InstanceID : std::string(),
      kafka.TopicWithdrawal, kafka.Brokers, mysql.Addr + "/" + mysql.Database};
  auto [monitor, err] = cr::metrics::Monitor::Start(listen, CR_VERSION, std::move(probes),
                                                    std::move(watermarks), std::move(identity));
  if (!err.ok()) {
    fmt::print("metrics listener error: {}; the service goes on without it\n", err.message());
    std::fflush(stdout);
    return nullptr;
  }
  cr::logs::Info(cr::Sprintf("metrics: listening on %s, port %d", listen, monitor->port()));
  return std::move(monitor);
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments nothing here writes or ends anything: the start-up below is the service's.
  cr::service::Options options;
  if (const std::optional<int> status = cr::service::ReadOptions(argc, argv, options)) {
    return *status;
  }
  if (options.check) return cr::service::Check(options);

  StartLibraries();

  // The root context of the service, and the consumer's, cancelled only through it.
  auto [ctxServiceStop, cancel] = cr::Context::WithCancel(cr::Context::Background());
  const cr::Context ctxconsumer = cr::Context::WithCancel(ctxServiceStop).first;

  // The start-up routine: configuration, then the logger.
  (void)cr::service::InitConfig(options);
  initLogs();

  cr::SignalQueue signals;

  if (cr::Error err = initMysql(); !err.ok()) {
    fmt::print("failed to init mysql ,err: {}\n", err.message());
    endProcess(1);
  }

  // Never destroyed: the process ends with _Exit while its threads may still serve.
  const std::unique_ptr<cr::metrics::Monitor> monitor = InitMetrics();

  cr::WaitGroup wg;
  const cr::pipeline::KafkaConsumerTask consumer =
      cr::ctrls::StartCreateRoom(ctxconsumer, wg, monitor ? &monitor->metrics() : nullptr);
  // A consumer ended by a fatal client error (a fenced static member) must not stay up looking
  // alive: monitoring turns unhealthy and the process ends at once, so that its supervisor sees it.
  const auto fatal_watch = consumer.OnEnd([&signals, &monitor](const cr::pipeline::LoopEnd& end) {
    if (end.kind != cr::pipeline::LoopEnd::kFatal) return;
    if (monitor) monitor->metrics().ConsumerEnded(end.err.message());
    signals.Post(kConsumerEndedPost);
  });

  // Until here signals keep their default effect.
  for (;;) {
    signals.Subscribe({SIGHUP, SIGQUIT, SIGTERM, SIGINT});
    const int sig = signals.Wait();
    if (sig == kConsumerEndedPost) endProcess(kConsumerFailed);
    if (sig != SIGHUP) break;
  }

  // Signals that arrive from now on stay queued or are dropped: the stop runs once.
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  StopLine("Received the signal to exit server");
  cancel();
  StopLine("To send cancel signal");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (!wg.WaitUntil(deadline)) StopNotCommitted("the batches in flight did not finish");
  StopLine("Waitgroup all done");
  // The consumer's close commits the offsets of the recorded messages; ending before it would
  // make a restart record them again. A close that hangs must not hold the exit for ever.
  const std::optional<cr::pipeline::LoopEnd> end = consumer.WaitUntil(deadline);
  if (!end) StopNotCommitted("the consumer did not close");
  if (end->kind == cr::pipeline::LoopEnd::kCloseFailed) {
    StopNotCommitted(cr::Sprintf("the consumer's close failed: %s", end->err.message()));
  }
  if (end->kind == cr::pipeline::LoopEnd::kFatal) endProcess(kConsumerFailed);
  endProcess(0);
}
