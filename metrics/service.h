#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "pipeline/interfaces.h"
#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/http/server.h"
#include "platform/kafka/consumer.h"
#include "platform/sql/sql.h"

// The service's own figures as the consumer loop reports them, and what the monitoring
// endpoints make of them: /metrics, /healthz, /readyz and the status page.
namespace cr::metrics {

using Clock = std::chrono::steady_clock;

// How the service reaches its database for the figures that are not the loop's.
struct DatabaseProbes {
  std::function<Error()> ping;           // one round trip; blocks
  std::function<sql::PoolStats()> pool;  // the pool's figures now; non-blocking
};

// What the status page says the service is: where it reads from and writes to. Holds no secret.
struct Identity {
  std::string group;
  std::string instance_id;  // empty: a dynamic member
  std::string topic;
  std::vector<std::string> brokers;
  std::string database;  // host:port/name
};

// Asks the cluster for a partition's high watermark now (kafka::WatermarkReader::High with a
// bound); blocks.
using HighWatermarkProbe =
    std::function<Result<std::int64_t>(const std::string& topic, std::int32_t partition)>;

// Observes the consumer loop (see pipeline::ConsumerObserver) and renders the endpoints.
//
// The per-message road (Handled, Turned) updates relaxed atomics and takes no lock that a
// scrape takes, apart from a per-partition lock when a message fails. The partition table
// changes only at rebalances, on the loop's thread.
// Thread safety: the observer calls come from the loop's thread (BatchWritten from any);
// everything else is safe from any thread.
class ServiceMetrics final : public pipeline::ConsumerObserver {
 public:
  // How long the loop may go without turning before /healthz fails.
  static constexpr std::chrono::seconds kTurnBound{5};
  // How long the database may go without answering before /readyz fails.
  static constexpr std::chrono::seconds kDatabaseBound{10};
  // How long a partition may wait to redeliver a given-back message before /readyz fails.
  static constexpr std::chrono::seconds kHeldBound{60};
  // Rows-per-second samples kept for the status page, one a second.
  static constexpr std::size_t kRateSamples = 300;

  // `watermarks`, when given, is asked for every held partition's high watermark each second,
  // off the loop's thread, so that lag follows the broker also while the client fetches nothing.
  // `identity` is shown on the status page.
  ServiceMetrics(std::string version, DatabaseProbes probes, HighWatermarkProbe watermarks = {},
                 Identity identity = {});
  // Stops the background threads, if started.
  ~ServiceMetrics() override;
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // Starts the background threads: one samples the rows-per-second figure every second, one
  // pings the database when nothing else has shown it answering for 2 s, and, with a watermark
  // probe, one asks for the held partitions' high watermarks every second.
  void StartBackground();

  void Turned(kafka::ConsumerGroup& client) override;
  void Rebalanced(const kafka::RebalanceNotification& note) override;
  void Handled(const kafka::ConsumedMessage& msg, const pipeline::HandleResult& result,
               Clock::duration took) override;
  void Applied(const pipeline::PartitionOutcome& outcome) override;
  void BatchWritten(std::size_t rows) override;
  void Wrote(std::size_t messages, Clock::duration took) override;

  // The parts of Turned and of the sampler, for tests: the loop turned at `now`; the high
  // watermark of a held partition; the database answered at `now`; one rate sample.
  void TurnedAt(Clock::time_point now);
  void SetHighWatermark(const std::string& topic, std::int32_t partition, std::int64_t high);
  void DatabaseAnsweredAt(Clock::time_point now);
  void SampleRate(Clock::time_point now);
  // One round of the watermark thread: asks the probe for every held partition in turn.
  void RefreshHighWatermarks();

  // The consumer has ended for good (a fatal client error): /healthz and /readyz fail from now
  // on, naming `reason`. Any thread.
  void ConsumerEnded(const std::string& reason) CR_EXCLUDES(ended_mu_);

  struct Check {
    bool ok = false;
    std::string reason;  // one line without its newline; "ok" when ok
  };
  // 200 material of /healthz: the loop runs (ConsumerEnded was not called) and has turned within
  // kTurnBound of `now`.
  Check Health(Clock::time_point now) const;
  // 200 material of /readyz: the loop runs, partitions held, the database answered within
  // kDatabaseBound, and no partition waiting to redeliver a message for longer than kHeldBound (a
  // failure that goes on while the database answers: a privilege the account lacks, a missing
  // table).
  Check Readiness(Clock::time_point now) const;

  // The exposition body of /metrics.
  std::string Exposition(Clock::time_point now) const;
  // The status page, its state embedded as JSON.
  std::string StatusPage(Clock::time_point now) const;

  // Routes one request: /metrics, /healthz, /readyz, / and 404 for anything else.
  http::Response Serve(const http::Request& request) const;

 private:
  // One held partition. Written by the loop's thread; read by scrapes.
  struct Partition {
    Partition(std::string t, std::int32_t p, Clock::time_point now);
    const std::string topic;
    const std::int32_t partition;
    std::atomic<std::int64_t> recorded{-1};  // the last offset recorded as consumed
    std::atomic<std::int64_t> position{-1};  // the first offset not yet recorded
    std::atomic<std::int64_t> high_watermark{-1};
    std::atomic<std::int64_t> last_row_ns;          // Clock ticks: the last row, or assignment
    std::atomic<bool> paused{false};                // a given-back message waits for redelivery
    std::atomic<std::int64_t> paused_since_ns{-1};  // Clock ticks: paused without a break since
    mutable Mutex mu;
    std::string last_error CR_GUARDED_BY(mu);
    std::int64_t last_error_ns CR_GUARDED_BY(mu) = 0;
    bool last_error_privilege CR_GUARDED_BY(mu) = false;  // the account lacked a privilege
  };
  struct PartitionView {
    std::string topic;
    std::int32_t partition;
    std::int64_t recorded, position, high_watermark, lag;  // -1: unknown
    double since_row;
    bool paused;
    std::string last_error;
    double since_error;
  };
  struct RatePoint {
    std::int64_t at_ns;
    double rows_per_second;
  };

  Partition* Find(const std::string& topic, std::int32_t partition);
  // The partition table as the loop's thread reads it without mu_: only that thread changes it,
  // under mu_, so its own reads cannot race with a change. The loop's thread only.
  const std::vector<std::unique_ptr<Partition>>& LoopPartitions() const
      CR_NO_THREAD_SAFETY_ANALYSIS {
    return partitions_;
  }
  // Sets whether the partition waits to redeliver a message, and since when it has.
  static void SetPaused(Partition& p, bool paused, Clock::time_point now);
  // Adds what became of messages to the counters by reason and class.
  void Count(const pipeline::Counts& counts);
  // Keeps `err` as the partition's last error, seen at `now`.
  static void NoteError(Partition& p, const Error& err, Clock::time_point now);
  std::vector<PartitionView> Partitions(Clock::time_point now) const;
  void Sampler(const std::stop_token& stop);
  void Prober(const std::stop_token& stop);
  // Raises the partition's high watermark to `high`: the client's cache and the probe may report
  // in either order, and a watermark never goes back.
  static void RaiseHighWatermark(Partition& p, std::int64_t high);

  // Immutable after construction.
  const std::string version_;
  const DatabaseProbes probes_;
  const HighWatermarkProbe watermarks_;
  const Identity identity_;
  const Clock::time_point started_;
  const std::chrono::system_clock::time_point started_wall_;

  Counter received_, rows_, undecodable_, refused_acks_, dead_letters_;
  Counter failures_transient_, failures_refused_, failures_permanent_, failures_privilege_;
  Counter redeliveries_, rebalances_;
  Histogram insert_seconds_;
  Histogram batch_rows_;
  std::atomic<bool> batched_{false};
  std::atomic<std::int64_t> last_turn_ns_{-1};
  std::atomic<std::int64_t> last_db_answer_ns_{-1};
  std::atomic<std::int64_t> assigned_{0};
  std::int64_t next_watermarks_ns_ = 0;  // the loop's thread only

  // Changed only by the loop's thread, under mu_; the loop reads them without it
  // (LoopPartitions).
  mutable Mutex mu_;
  std::vector<std::unique_ptr<Partition>> partitions_ CR_GUARDED_BY(mu_);
  Partition* last_found_ = nullptr;  // the loop's thread only

  mutable Mutex rates_mu_;
  std::deque<RatePoint> rates_ CR_GUARDED_BY(rates_mu_);
  std::uint64_t rate_rows_ = 0;  // the sampler's: rows at the previous sample
  std::int64_t rate_at_ns_ = -1;

  mutable Mutex ended_mu_;
  std::string ended_ CR_GUARDED_BY(ended_mu_);  // why the consumer ended; empty while it runs

  std::jthread sampler_, prober_, watermark_reader_;
};

// The monitoring of a running service: its figures, their background threads and the listener
// that serves them. Thread safety: as ServiceMetrics; the destructor from one thread.
class Monitor {
 public:
  // Starts the figures' background threads and the listener on `listen` ("host:port"). Fails
  // with http::Server::Start's line when the listener cannot start; nothing runs then.
  static Result<std::unique_ptr<Monitor>> Start(std::string_view listen, std::string version,
                                                DatabaseProbes probes,
                                                HighWatermarkProbe watermarks = {},
                                                Identity identity = {});

  ServiceMetrics& metrics() { return *metrics_; }
  // The port listened on.
  int port() const { return server_->port(); }

 private:
  Monitor() = default;
  std::unique_ptr<ServiceMetrics> metrics_;
  std::unique_ptr<http::Server> server_;  // stopped before metrics_ goes
};

}  // namespace cr::metrics
