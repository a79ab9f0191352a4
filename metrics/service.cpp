/*
 * Collects the figures of a consumer that writes messages to a database and serves them over HTTP
 * as metrics, health and readiness answers and a status page. The consumer reports through calls
 * such as Turned, Rebalanced, Handled and Applied, which update counters and per-partition
 * records. Background threads sample the row rate, ping a quiet database and refresh high
 * watermarks. Serve derives its answers from this shared state: mu_ guards the partition table, a
 * partition's own lock guards its last error, and the other changing figures of a partition are
 * atomics.
 */
#include "metrics/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "metrics/process.h"
#include "metrics/status_page.h"

namespace cr::metrics {
namespace {

using std::chrono::duration;
using std::chrono::seconds;

constexpr std::chrono::seconds kWatermarkEvery{1};
constexpr std::chrono::seconds kSampleEvery{1};
constexpr std::chrono::seconds kProbeEvery{1};
// The prober pings only when nothing has shown the database answering for this long.
constexpr std::chrono::seconds kProbeQuiet{2};

// Times are kept as bare tick counts so that they fit in an atomic integer; the readers below take
// a negative count as not set.
std::int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point FromTicks(std::int64_t ticks) {
  return Clock::time_point(Clock::duration(ticks));
}
double SecondsBetween(std::int64_t from_ticks, Clock::time_point to) {
  // Another thread may note a time just after `to` was taken; the negative span is cut to 0.
  return std::max(0.0, duration<double>(to - FromTicks(from_ticks)).count());
}

// Sleeps `d` or until `stop` is requested; false when stopped.
bool Pause(const std::stop_token& stop, Clock::duration d) {
  // Nobody notifies this local condition variable, and the predicate stays false. The wait
  // therefore ends only by the timeout or by the stop token, which wakes the sleeper at once, and
  // a spurious wake-up goes back to waiting for the rest of `d`.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// `text` as a JSON string that is also safe inside an HTML script element.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '<':
      case '>':
      case '&':
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
        break;
      default:
        if (u < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// JSON has no form for infinity or NaN, so both become null.
std::string JsonNumber(double v) { return std::isfinite(v) ? FormatValue(v) : "null"; }

}  // namespace

// last_row_ns starts at the time of assignment, so a partition without rows reports the seconds
// since it was assigned.
ServiceMetrics::Partition::Partition(std::string t, std::int32_t p, Clock::time_point now)
    : topic(std::move(t)), partition(p), last_row_ns(Ticks(now)) {}

// Both clocks are read at the start so that StatusPage can turn a Clock time into wall time by
// adding the span since started_ to started_wall_.
ServiceMetrics::ServiceMetrics(std::string version, DatabaseProbes probes,
                               HighWatermarkProbe watermarks, Identity identity)
    : version_(std::move(version)),
      probes_(std::move(probes)),
      watermarks_(std::move(watermarks)),
      identity_(std::move(identity)),
      started_(Clock::now()),
      started_wall_(std::chrono::system_clock::now()),
      insert_seconds_(
          {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}),
      batch_rows_({1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000}) {}

ServiceMetrics::~ServiceMetrics() = default;

// The first SampleRate runs here before the sampler thread exists, so its base values are touched
// by one thread at a time and need no lock. Each thread gets the stop token of its own jthread and
// leaves its loop at the next Pause once a stop is requested.
void ServiceMetrics::StartBackground() {
  SampleRate(Clock::now());  // the first second's rate counts from here
  sampler_ = std::jthread([this](const std::stop_token& stop) { Sampler(stop); });
  prober_ = std::jthread([this](const std::stop_token& stop) { Prober(stop); });
  // Without a watermark probe this thread is not started; Turned still fetches the marks from the
  // client it is given.
  if (watermarks_) {
    watermark_reader_ = std::jthread([this](const std::stop_token& stop) {
      do {
        RefreshHighWatermarks();
      } while (Pause(stop, kWatermarkEvery));
    });
  }
}

// Moves the mark up and never down, because the consumer loop and the reader thread may bring
// values out of order. A failed exchange reloads `seen`: if another thread has stored 120
// meanwhile, a call with 110 stops and a call with 130 tries again.
void ServiceMetrics::RaiseHighWatermark(Partition& p, std::int64_t high) {
  std::int64_t seen = p.high_watermark.load(std::memory_order_relaxed);
  while (high > seen &&
         !p.high_watermark.compare_exchange_weak(seen, high, std::memory_order_relaxed)) {
  }
}

void ServiceMetrics::RefreshHighWatermarks() {
  // The names are copied so that the probes run without mu_; under the lock, a slow probe would
  // hold up scrapes and Rebalanced.
  std::vector<std::pair<std::string, std::int32_t>> held;
  {
    const MutexLock lock(mu_);
    for (const auto& p : partitions_) held.emplace_back(p->topic, p->partition);
  }
  for (const auto& [topic, partition] : held) {
    auto [high, err] = watermarks_(topic, partition);
    // A failed or negative answer leaves the last known mark in place.
    if (!err.ok() || high < 0) continue;
    // Under the lock: a rebalance may have dropped the partition meanwhile.
    const MutexLock lock(mu_);
    // Looked up again by name, because Rebalanced may have freed the object that was in the table
    // when the names were copied.
    for (const auto& p : partitions_) {
      if (p->partition == partition && p->topic == topic) RaiseHighWatermark(*p, high);
    }
  }
}

void ServiceMetrics::Sampler(const std::stop_token& stop) {
  while (Pause(stop, kSampleEvery)) SampleRate(Clock::now());
}

void ServiceMetrics::Prober(const std::stop_token& stop) {
  do {
    const std::int64_t last = last_db_answer_ns_.load(std::memory_order_relaxed);
    // A negative `last` means no answer yet, so the first round pings at once. Later, an answer
    // noted by Handled or Applied within kProbeQuiet makes the ping needless. A failed ping
    // changes nothing: the age of the last answer just grows until Readiness reports it.
    if (probes_.ping && (last < 0 || Clock::now() - FromTicks(last) >= kProbeQuiet)) {
      if (probes_.ping().ok()) DatabaseAnsweredAt(Clock::now());
    }
  } while (Pause(stop, kProbeEvery));
}

// Divides the rows since the last sample by the time that really passed, not by the nominal
// second: 300 rows in 1.5 s give 200 per second. While rate_at_ns_ is negative there is nothing to
// compare with, so the call only sets the base.
void ServiceMetrics::SampleRate(Clock::time_point now) {
  const std::uint64_t rows = rows_.Value();
  const std::int64_t at = Ticks(now);
  if (rate_at_ns_ >= 0 && at > rate_at_ns_) {
    const double elapsed = duration<double>(Clock::duration(at - rate_at_ns_)).count();
    // The lock is for rates_, which StatusPage reads from other threads; the oldest point goes
    // once there are more than kRateSamples.
    const MutexLock lock(rates_mu_);
    rates_.push_back({at, static_cast<double>(rows - rate_rows_) / elapsed});
    if (rates_.size() > kRateSamples) rates_.pop_front();
  }
  rate_rows_ = rows;
  rate_at_ns_ = at;
}

void ServiceMetrics::TurnedAt(Clock::time_point now) {
  last_turn_ns_.store(Ticks(now), std::memory_order_relaxed);
}

void ServiceMetrics::DatabaseAnsweredAt(Clock::time_point now) {
  last_db_answer_ns_.store(Ticks(now), std::memory_order_relaxed);
}

// Notes on each call that the loop is alive, which Health depends on, but asks the client for high
// watermarks at most once per kWatermarkEvery, however fast the loop turns.
void ServiceMetrics::Turned(kafka::ConsumerGroup& client) {
  const Clock::time_point now = Clock::now();
  TurnedAt(now);
  if (Ticks(now) < next_watermarks_ns_) return;
  next_watermarks_ns_ = Ticks(now + kWatermarkEvery);
  for (const auto& p : LoopPartitions()) {
    const std::int64_t high = client.HighWatermark(p->topic, p->partition);
    if (high >= 0) RaiseHighWatermark(*p, high);
  }
}

// Stores the mark as given, even a lower one, unlike RaiseHighWatermark. A partition that is not
// held is ignored.
void ServiceMetrics::SetHighWatermark(const std::string& topic, std::int32_t partition,
                                      std::int64_t high) {
  if (Partition* p = Find(topic, partition)) {
    p->high_watermark.store(high, std::memory_order_relaxed);
  }
}

// Tries the partition found last before it searches, which pays off when messages of one partition
// follow each other. last_found_ is read without a lock and points into partitions_, so this must
// not run beside Rebalanced. Returns null for a partition that is not held.
ServiceMetrics::Partition* ServiceMetrics::Find(const std::string& topic, std::int32_t partition) {
  if (last_found_ != nullptr && last_found_->partition == partition &&
      last_found_->topic == topic) {
    return last_found_;
  }
  for (const auto& p : LoopPartitions()) {
    if (p->partition == partition && p->topic == topic) return last_found_ = p.get();
  }
  return nullptr;
}

void ServiceMetrics::Rebalanced(const kafka::RebalanceNotification& note) {
  // The start of a rebalance only clears the count, so that Readiness fails until the rebalance
  // completes. The table stays, because partitions that are kept need their figures afterwards.
  if (note.kind == kafka::RebalanceNotification::kStart) {
    assigned_.store(0, std::memory_order_relaxed);
    return;
  }
  rebalances_.Add();
  const Clock::time_point now = Clock::now();
  std::vector<std::unique_ptr<Partition>> next;
  std::int64_t held = 0;
  // Under the lock throughout: the partitions kept are moved out of the table a scrape reads.
  const MutexLock lock(mu_);
  for (const auto& [topic, numbers] : note.current) {
    for (const std::int32_t number : numbers) {
      ++held;
      // An entry already moved to `next` leaves a null pointer behind, hence the check of p before
      // its fields.
      auto kept = std::find_if(partitions_.begin(), partitions_.end(), [&](const auto& p) {
        return p && p->partition == number && p->topic == topic;
      });
      // A partition held before keeps its offsets, pause and last error; a new one starts afresh.
      // With 0 and 1 in the table and 1 and 2 in the note, 1 is moved, 2 is created and 0 stays
      // behind.
      next.push_back(kept != partitions_.end() ? std::move(*kept)
                                               : std::make_unique<Partition>(topic, number, now));
    }
  }
  // `next` now holds the old table. It was declared before the lock, so the partitions given up
  // are freed after mu_ is released.
  partitions_.swap(next);
  // The cached pointer may refer to a partition that is about to be freed.
  last_found_ = nullptr;
  assigned_.store(held, std::memory_order_relaxed);
}

// The counts are signed and Counter takes an unsigned number: a negative one would turn into a
// huge addition, so anything not above 0 is skipped.
void ServiceMetrics::Count(const pipeline::Counts& c) {
  const auto add = [](Counter& counter, std::int64_t n) {
    if (n > 0) counter.Add(static_cast<std::uint64_t>(n));
  };
  add(rows_, c.rows);
  add(undecodable_, c.undecodable);
  add(refused_acks_, c.refused);
  add(dead_letters_, c.dead_letters);
  add(failures_transient_, c.failed_transient);
  add(failures_refused_, c.failed_refused);
  add(failures_permanent_, c.failed_permanent);
  add(failures_privilege_, c.failed_privilege);
}

// Takes in the result of one message handled on its own. With `mark` the message counts as
// consumed, with or without a row; an error without `mark` means it will be handed over again. The
// totals are updated even when the partition is no longer held.
void ServiceMetrics::Handled(const kafka::ConsumedMessage& msg,
                             const pipeline::HandleResult& result, Clock::duration took) {
  received_.Add();
  const bool failed = !result.err.ok();
  const bool inserted = result.wrote || failed;  // an insert was tried: rows and failures
  const Clock::time_point now = Clock::now();
  // A message with neither a write nor an error tried no insert, and its time would only pull the
  // histogram down.
  if (inserted) insert_seconds_.Observe(duration<double>(took).count());
  Count(result.counts);
  // The database answered: it wrote, or it refused the row for its content.
  if (result.wrote || (result.mark && failed)) DatabaseAnsweredAt(now);
  if (!result.mark && failed) redeliveries_.Add();
  Partition* p = Find(msg.topic, msg.partition);
  if (p == nullptr) return;
  // A marked offset 41 sets recorded to 41 and position, the next offset to handle, to 42. An
  // unmarked message sets the position only while none is known, so that the lag can be worked out
  // before the first mark.
  if (result.mark) {
    p->recorded.store(msg.offset, std::memory_order_relaxed);
    p->position.store(msg.offset + 1, std::memory_order_relaxed);
  } else if (p->position.load(std::memory_order_relaxed) < 0) {
    p->position.store(msg.offset, std::memory_order_relaxed);
  }
  if (result.counts.rows > 0) p->last_row_ns.store(Ticks(now), std::memory_order_relaxed);
  // Any result other than an unmarked failure ends the pause.
  SetPaused(*p, !result.mark && failed, now);
  if (failed) NoteError(*p, result.err, now);
}

// The fields are written together under the partition's lock, so a reader cannot pair the text of
// one failure with the time or the privilege flag of another.
void ServiceMetrics::NoteError(Partition& p, const Error& err, Clock::time_point now) {
  const MutexLock lock(p.mu);
  p.last_error = err.message();
  p.last_error_ns = Ticks(now);
  p.last_error_privilege = err.privilege();
}

// Does for a batch what Handled does for one message: one outcome sums up a partition's share.
// `handled` is the last offset done and `again` the offset to resume from; either is ignored when
// negative.
void ServiceMetrics::Applied(const pipeline::PartitionOutcome& o) {
  const Clock::time_point now = Clock::now();
  if (o.counts.received > 0) received_.Add(static_cast<std::uint64_t>(o.counts.received));
  Count(o.counts);
  if (o.counts.redelivered > 0) redeliveries_.Add(static_cast<std::uint64_t>(o.counts.redelivered));
  if (o.wrote) DatabaseAnsweredAt(now);
  // Messages to be taken up again without a backoff do not count as a pause.
  const bool given_back = o.again >= 0 && o.backoff;
  Partition* p = Find(o.topic, o.partition);
  if (p == nullptr) return;
  if (o.handled >= 0) {
    p->recorded.store(o.handled, std::memory_order_relaxed);
    p->position.store(o.handled + 1, std::memory_order_relaxed);
  }
  // Stored after handled + 1, so the offset to resume from wins when both are given.
  if (o.again >= 0) p->position.store(o.again, std::memory_order_relaxed);
  if (o.counts.rows > 0) p->last_row_ns.store(Ticks(now), std::memory_order_relaxed);
  SetPaused(*p, given_back, now);
  if (!o.err.ok()) NoteError(*p, o.err, now);
}

// The flag makes Exposition include the batch histogram, which is left out as long as no batch has
// been written.
void ServiceMetrics::BatchWritten(std::size_t rows) {
  batched_.store(true, std::memory_order_relaxed);
  batch_rows_.Observe(static_cast<double>(rows));
}

// Health and Readiness take a non-empty text as the sign that the consumer has ended, so `reason`
// must not be empty. Both fail from then on, whatever the other figures say.
void ServiceMetrics::ConsumerEnded(const std::string& reason) {
  MutexLock lock(ended_mu_);
  ended_ = reason;
}

void ServiceMetrics::Wrote(std::size_t messages, Clock::duration took) {
  // Each message of the batch is given its share of the batch's time, so that the histogram's
  // sum over its count is the time per message on every road.
  if (messages == 0) return;
  // A batch of 200 messages that took 1 s enters 200 observations of 0.005 s. The check for 0
  // above keeps this from dividing by zero.
  const double each = duration<double>(took).count() / static_cast<double>(messages);
  for (std::size_t i = 0; i < messages; ++i) insert_seconds_.Observe(each);
}

// Tells whether the consumer loop is alive: it must not have ended, must have turned at least
// once, and its last turn must be no older than kTurnBound. The database plays no part, so an
// outage there fails Readiness but not this check.
ServiceMetrics::Check ServiceMetrics::Health(Clock::time_point now) const {
  {
    MutexLock lock(ended_mu_);
    if (!ended_.empty()) return {false, "unhealthy: the consumer has ended: " + ended_};
  }
  const std::int64_t last = last_turn_ns_.load(std::memory_order_relaxed);
  if (last < 0) return {false, "unhealthy: the consumer loop has not started"};
  const double since = SecondsBetween(last, now);
  if (since > duration<double>(kTurnBound).count()) {
    return {false, fmt::format("unhealthy: the consumer loop last turned {:.0f} s ago", since)};
  }
  return {true, "ok"};
}

// paused_since_ns holds the start of the wait. Repeated failures leave it alone, so its age grows
// across redeliveries until Readiness sees it pass kHeldBound; the first call without a pause
// resets it to -1.
void ServiceMetrics::SetPaused(Partition& p, bool paused, Clock::time_point now) {
  p.paused.store(paused, std::memory_order_relaxed);
  if (!paused) {
    p.paused_since_ns.store(-1, std::memory_order_relaxed);
  } else if (p.paused_since_ns.load(std::memory_order_relaxed) < 0) {
    p.paused_since_ns.store(Ticks(now), std::memory_order_relaxed);
  }
}

// The checks run in order and the first that fails gives the reason: the consumer has ended, no
// partition is assigned, the database has been silent too long, or a partition has waited too long
// to redeliver.
ServiceMetrics::Check ServiceMetrics::Readiness(Clock::time_point now) const {
  {
    MutexLock lock(ended_mu_);
    if (!ended_.empty()) return {false, "not ready: the consumer has ended: " + ended_};
  }
  if (assigned_.load(std::memory_order_relaxed) <= 0) {
    return {false,
            "not ready: the consumer holds no partition (group not joined or no assignment)"};
  }
  const std::int64_t last = last_db_answer_ns_.load(std::memory_order_relaxed);
  if (last < 0) return {false, "not ready: the database has not answered yet"};
  const double since = SecondsBetween(last, now);
  if (since > duration<double>(kDatabaseBound).count()) {
    return {false, fmt::format("not ready: the database has not answered for {:.0f} s", since)};
  }
  // The partition that has waited longest, when over the bound, with its last failure.
  const MutexLock lock(mu_);
  const Partition* held = nullptr;
  // Starting at the bound lets one comparison do two jobs: shorter waits never pass it, and each
  // hit moves the limit to an older start. If the bound were 60 s, waits of 30, 70 and 90 s would
  // pass over the first, take the second and end with the third.
  std::int64_t held_since = Ticks(now - kHeldBound);
  for (const auto& p : partitions_) {
    const std::int64_t paused_since = p->paused_since_ns.load(std::memory_order_relaxed);
    if (paused_since >= 0 && paused_since < held_since) {
      held = p.get();
      held_since = paused_since;
    }
  }
  if (held != nullptr) {
    std::string reason = fmt::format(
        "not ready: partition {} [{}] has waited {:.0f} s (over {} s) to redeliver a message",
        held->topic, held->partition, SecondsBetween(held_since, now), kHeldBound.count());
    // mu_ is taken first and the partition's lock second, as in Partitions; the reverse order
    // elsewhere could deadlock. mu_ also keeps `held` from being freed while its text is read.
    const MutexLock error_lock(held->mu);
    if (held->last_error_privilege) reason += ": the database account lacks a privilege";
    if (!held->last_error.empty()) reason += ": " + held->last_error;
    // One line, whatever the error's text holds.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    return {false, std::move(reason)};
  }
  return {true, "ok"};
}

// Copies the table into plain values, sorted by topic and number, so that callers can build their
// text without holding mu_. The lag and the time since the last error stay at -1 when they are not
// known.
std::vector<ServiceMetrics::PartitionView> ServiceMetrics::Partitions(Clock::time_point now) const {
  std::vector<PartitionView> views;
  const MutexLock lock(mu_);
  views.reserve(partitions_.size());
  for (const auto& p : partitions_) {
    PartitionView v{p->topic,
                    p->partition,
                    p->recorded.load(std::memory_order_relaxed),
                    p->position.load(std::memory_order_relaxed),
                    p->high_watermark.load(std::memory_order_relaxed),
                    -1,
                    SecondsBetween(p->last_row_ns.load(std::memory_order_relaxed), now),
                    p->paused.load(std::memory_order_relaxed),
                    {},
                    -1};
    // The partition holds the recorded message, so its high watermark is above it, whatever a
    // report a second old said.
    if (v.recorded >= 0) v.high_watermark = std::max(v.high_watermark, v.recorded + 1);
    // Position 42 and a high watermark of 50 give a lag of 8. The two come from different reports,
    // so a mark that trails the position is cut to 0 instead of giving a negative lag.
    if (v.position >= 0 && v.high_watermark >= 0) {
      v.lag = std::max<std::int64_t>(0, v.high_watermark - v.position);
    }
    const MutexLock error_lock(p->mu);
    if (!p->last_error.empty()) {
      v.last_error = p->last_error;
      v.since_error = SecondsBetween(p->last_error_ns, now);
    }
    views.push_back(std::move(v));
  }
  std::sort(views.begin(), views.end(), [](const PartitionView& a, const PartitionView& b) {
    return std::tie(a.topic, a.partition) < std::tie(b.topic, b.partition);
  });
  return views;
}

// Builds the whole body of a scrape. The counters are read one after another while the consumer
// goes on, so they may differ by work in flight; the per-partition families share one result of
// Partitions and agree on which partitions are held.
std::string ServiceMetrics::Exposition(Clock::time_point now) const {
  Writer out;
  out.Family("create_room_build_info", "gauge", "The running build; its version as a label.");
  out.Sample("create_room_build_info", {{"version", version_}}, 1);
  out.Family("create_room_messages_received_total", "counter",
             "Messages handed to the handler, redeliveries included.");
  out.Sample("create_room_messages_received_total", static_cast<double>(received_.Value()));
  out.Family("create_room_rows_recorded_total", "counter", "Rows written to create_room.");
  out.Sample("create_room_rows_recorded_total", static_cast<double>(rows_.Value()));
  out.Family("create_room_messages_acknowledged_without_row_total", "counter",
             "Messages recorded as consumed without a row, by reason.");
  out.Sample("create_room_messages_acknowledged_without_row_total", {{"reason", "undecodable"}},
             static_cast<double>(undecodable_.Value()));
  out.Sample("create_room_messages_acknowledged_without_row_total", {{"reason", "refused"}},
             static_cast<double>(refused_acks_.Value()));
  out.Family("create_room_dead_letters_kept_total", "counter",
             "Messages acknowledged without a row that the dead-letter table keeps.");
  out.Sample("create_room_dead_letters_kept_total", static_cast<double>(dead_letters_.Value()));
  out.Family("create_room_insert_failures_total", "counter", "Failed inserts, by class.");
  // The list holds pointers because a Counter contains an atomic and cannot be copied.
  for (const auto& [name, counter] :
       {std::pair{"transient", &failures_transient_}, std::pair{"refused", &failures_refused_},
        std::pair{"permanent", &failures_permanent_},
        std::pair{"privilege", &failures_privilege_}}) {
    out.Sample("create_room_insert_failures_total", {{"class", name}},
               static_cast<double>(counter->Value()));
  }
  out.Family("create_room_redeliveries_total", "counter",
             "Messages given back after a failed insert, to be handed over again.");
  out.Sample("create_room_redeliveries_total", static_cast<double>(redeliveries_.Value()));
  out.Family("create_room_rebalances_total", "counter", "Completed group rebalances.");
  out.Sample("create_room_rebalances_total", static_cast<double>(rebalances_.Value()));

  const std::vector<PartitionView> parts = Partitions(now);
  out.Family("create_room_partitions_assigned", "gauge", "Partitions held now.");
  out.Sample("create_room_partitions_assigned", static_cast<double>(parts.size()));
  out.Family("create_room_partitions_paused", "gauge",
             "Held partitions waiting to redeliver a message after a failed insert.");
  out.Sample("create_room_partitions_paused",
             static_cast<double>(std::count_if(parts.begin(), parts.end(),
                                               [](const PartitionView& v) { return v.paused; })));
  // Writes one gauge family with a series per partition. The views use a negative number for
  // unknown, and such a series is left out rather than shown as -1.
  auto per_partition = [&](std::string_view name, std::string_view help, auto value) {
    out.Family(name, "gauge", help);
    for (const PartitionView& v : parts) {
      const double x = value(v);
      if (x < 0) continue;
      out.Sample(name, {{"topic", v.topic}, {"partition", std::to_string(v.partition)}}, x);
    }
  };
  per_partition("create_room_partition_recorded_offset",
                "The last offset recorded as consumed (absent before the first).",
                [](const PartitionView& v) { return static_cast<double>(v.recorded); });
  per_partition("create_room_partition_high_watermark",
                "The offset the next message produced will get, as the broker told it last.",
                [](const PartitionView& v) { return static_cast<double>(v.high_watermark); });
  per_partition("create_room_partition_lag_messages",
                "Messages after the last recorded one (absent until the first message).",
                [](const PartitionView& v) { return static_cast<double>(v.lag); });
  per_partition("create_room_partition_seconds_since_last_row",
                "Seconds since the partition's last row, or since it was assigned.",
                [](const PartitionView& v) { return v.since_row; });
  per_partition("create_room_partition_paused",
                "1 while the partition waits to redeliver a message after a failed insert.",
                [](const PartitionView& v) { return v.paused ? 1.0 : 0.0; });

  out.Family("create_room_insert_duration_seconds", "histogram",
             "Time to decode and insert one message, failures included.");
  out.Histogram("create_room_insert_duration_seconds", insert_seconds_.Read());
  if (batched_.load(std::memory_order_relaxed)) {
    out.Family("create_room_batch_rows", "histogram", "Rows per batch written.");
    out.Histogram("create_room_batch_rows", batch_rows_.Read());
  }

  if (probes_.pool) {
    // One call serves all four figures, so in use is worked out from a single reading: 10 open and
    // 4 idle make 6.
    const sql::PoolStats pool = probes_.pool();
    const std::pair<const char*, std::int64_t> pool_figures[] = {
        {"create_room_db_pool_open_connections", pool.open},
        {"create_room_db_pool_idle_connections", pool.idle},
        {"create_room_db_pool_in_use_connections", pool.open - pool.idle},
        {"create_room_db_pool_waiting_callers", pool.waiting},
    };
    // Matched to pool_figures by index, so both lists must keep the same order and length.
    const char* helps[] = {"Database connections open, in use or idle.",
                           "Database connections idle in the pool.", "Database connections in use.",
                           "Callers waiting for a connection because of the open limit."};
    for (std::size_t i = 0; i < std::size(pool_figures); ++i) {
      out.Family(pool_figures[i].first, "gauge", helps[i]);
      out.Sample(pool_figures[i].first, static_cast<double>(pool_figures[i].second));
    }
  }
  // Uses the function behind /readyz, so the gauge follows the same rules as that answer.
  const bool ready = Readiness(now).ok;
  out.Family("create_room_ready", "gauge", "1 while /readyz answers 200.");
  out.Sample("create_room_ready", ready ? 1 : 0);
  // When the process figures cannot be read, the scrape goes out without them.
  if (const auto process = ReadProcess()) WriteProcess(out, *process);
  return out.Take();
}

// Gathers the state into one JSON object and passes it to RenderStatusPage. Free text goes through
// JsonString and the floating-point values through JsonNumber, so a quote in an error or an
// infinite value does not break the object.
std::string ServiceMetrics::StatusPage(Clock::time_point now) const {
  std::string state = "{";
  const Check health = Health(now);
  const Check ready = Readiness(now);
  fmt::format_to(
      std::back_inserter(state),
      "\"version\":{},\"uptime\":{},\"started\":{},\"rows\":{},\"received\":{},"
      "\"healthy\":{},\"health\":{},\"ready\":{},\"readiness\":{},\"now\":{},\"group\":{},"
      "\"instance\":{},\"topic\":{},\"database\":{},\"brokers\":[",
      JsonString(version_), JsonNumber(duration<double>(now - started_).count()),
      std::chrono::duration_cast<std::chrono::seconds>(started_wall_.time_since_epoch()).count(),
      rows_.Value(), received_.Value(), health.ok, JsonString(health.reason), ready.ok,
      JsonString(ready.reason),
      // The wall clock of `now`, in seconds since the epoch.
      JsonNumber(duration<double>((started_wall_ + (now - started_)).time_since_epoch()).count()),
      JsonString(identity_.group), JsonString(identity_.instance_id), JsonString(identity_.topic),
      JsonString(identity_.database));
  for (std::size_t i = 0; i < identity_.brokers.size(); ++i) {
    fmt::format_to(std::back_inserter(state), "{}{}", i == 0 ? "" : ",",
                   JsonString(identity_.brokers[i]));
  }
  state += "],\"partitions\":[";
  bool first = true;
  for (const PartitionView& v : Partitions(now)) {
    fmt::format_to(std::back_inserter(state),
                   "{}{{\"topic\":{},\"partition\":{},\"offset\":{},\"high\":{},\"lag\":{},"
                   "\"paused\":{},\"sinceRow\":{},\"error\":{},\"sinceError\":{}}}",
                   first ? "" : ",", JsonString(v.topic), v.partition, v.recorded, v.high_watermark,
                   v.lag, v.paused, JsonNumber(v.since_row), JsonString(v.last_error),
                   JsonNumber(v.since_error));
    first = false;
  }
  state += "],\"rate\":[";
  {
    // Held only while the points are copied into the text, so the sampler does not wait for the
    // page to be rendered.
    const MutexLock lock(rates_mu_);
    first = true;
    for (const RatePoint& r : rates_) {
      // Each point is a pair of seconds relative to now and rows per second: a sample taken 5 s
      // ago at 200 rows per second becomes [-5,200].
      fmt::format_to(std::back_inserter(state), "{}[{},{}]", first ? "" : ",",
                     JsonNumber(-SecondsBetween(r.at_ns, now)), JsonNumber(r.rows_per_second));
      first = false;
    }
  }
  state += "]}";
  return RenderStatusPage(state);
}

// One `now` serves the whole request, so the ages in an answer refer to the same moment. The
// checks answer 503 when they fail, so a caller can go by the status alone; the body gives the
// reason. Paths have to match exactly.
http::Response ServiceMetrics::Serve(const http::Request& request) const {
  const Clock::time_point now = Clock::now();
  if (request.path == "/metrics") {
    return {200, std::string(kExpositionType), Exposition(now)};
  }
  if (request.path == "/healthz" || request.path == "/readyz") {
    const Check check = request.path == "/healthz" ? Health(now) : Readiness(now);
    return {check.ok ? 200 : 503, "text/plain; charset=utf-8", check.reason + "\n"};
  }
  if (request.path == "/") {
    return {200, "text/html; charset=utf-8", StatusPage(now)};
  }
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

// Starts the server before the background threads, so a listen address that fails returns its
// error with no sampler or prober running. The handler keeps a bare pointer to the metrics object,
// which the monitor owns on the heap: handing the monitor to the caller does not move it, but it
// has to outlive the server.
Result<std::unique_ptr<Monitor>> Monitor::Start(std::string_view listen, std::string version,
                                                DatabaseProbes probes,
                                                HighWatermarkProbe watermarks, Identity identity) {
  std::unique_ptr<Monitor> monitor(new Monitor());
  monitor->metrics_ = std::make_unique<ServiceMetrics>(std::move(version), std::move(probes),
                                                       std::move(watermarks), std::move(identity));
  ServiceMetrics* figures = monitor->metrics_.get();
  auto [server, err] =
      http::Server::Start(listen, [figures](const http::Request& r) { return figures->Serve(r); });
  if (!err.ok()) return {nullptr, err};
  monitor->server_ = std::move(server);
  figures->StartBackground();
  return {std::move(monitor), Error()};
}

}  // namespace cr::metrics
