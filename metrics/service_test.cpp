/*
 * Drives ServiceMetrics through the calls the consumer loop makes, then searches the rendered text
 * for the expected figures. Small builders supply messages, rebalance notes and handling results;
 * a test first assigns partitions of the topic "rooms", then reports outcomes for them, so each
 * later expectation depends on the calls before it. Health, readiness and rate checks pass in
 * their own time points, which lets them cross bounds of many seconds without sleeping. Two tests
 * go beyond direct calls: one scrapes from a second thread during rebalances, and the last starts
 * a Monitor and fetches over loopback HTTP.
 */
#include "metrics/service.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>
#include <tuple>

#include "platform/http/client.h"

namespace cr::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The topic must stay the one Assigned uses, because partitions are looked up by topic and number
// together. Fields not set here keep their defaults.
kafka::ConsumedMessage Message(std::int32_t partition, std::int64_t offset) {
  kafka::ConsumedMessage m;
  m.topic = "rooms";
  m.partition = partition;
  m.offset = offset;
  return m;
}

// A completed rebalance: `current` is the whole set held from now on, not a change to it. A
// partition left out of the list is dropped by the metrics.
kafka::RebalanceNotification Assigned(std::vector<std::int32_t> partitions) {
  kafka::RebalanceNotification n;
  n.kind = kafka::RebalanceNotification::kOK;
  n.current["rooms"] = std::move(partitions);
  return n;
}

// The results handleCreateRoom gives, with their counts.
pipeline::HandleResult Handling(bool mark, Error err, bool wrote, pipeline::Counts counts) {
  // Each result stands for one message, so this overwrites whatever `received` the caller's counts
  // held; six handled results therefore add up to six received.
  counts.received = 1;
  return {mark, std::move(err), wrote, counts};
}
// Marked and written: moves the recorded offset on, adds a row and ends a pause of the partition.
pipeline::HandleResult Row() { return Handling(true, Error(), true, {.rows = 1}); }
// Marked with neither an error nor a write, which is how a message that never reached the database
// looks; it adds nothing to the insert durations.
pipeline::HandleResult Undecodable() { return Handling(true, Error(), false, {.undecodable = 1}); }
// Marked although it carries an error: the database answered and rejected the row, so the offset
// is recorded and the message is not redelivered. It counts twice, as acknowledged without a row
// and as a refused insert.
pipeline::HandleResult Refused() {
  return Handling(true, Error::Refused("Data too long for column", 1406), false,
                  {.refused = 1, .failed_refused = 1});
}
// Not marked: the message is given back, so the partition pauses, a redelivery is counted and the
// recorded offset stays where it was.
pipeline::HandleResult Down() {
  return Handling(false, Error::Transient("Can't connect", 2003), false, {.failed_transient = 1});
}
// Given back like Down, but of the privilege class, which has its own counter and its own wording
// in the readiness reason.
pipeline::HandleResult Denied() {
  return Handling(false, Error::Privilege("INSERT command denied to user", 1142), false,
                  {.failed_privilege = 1});
}
// Uses the plain Error constructor rather than a named class, and is counted as permanent. It is
// still not marked, so even a permanent failure leaves the message waiting for redelivery.
pipeline::HandleResult NoTable() {
  return Handling(false, Error("Table doesn't exist", 1146), false, {.failed_permanent = 1});
}

// The ping is null, so a database answer has to come from DatabaseAnsweredAt or from a handled
// message. The pool figures are expected below as 3 open, 1 idle and 2 waiting, with 2 in use,
// which equals 3 - 1.
DatabaseProbes FixedPool() {
  return {nullptr, [] { return sql::PoolStats{3, 1, 2}; }};
}

// Every test gets a fresh object whose background threads are not started, so its figures change
// through the test's own calls alone.
class ServiceMetricsTest : public ::testing::Test {
 protected:
  ServiceMetrics m_{"1.2.3", FixedPool()};
};

// The steps give 3 redeliveries (Down, NoTable and Denied are unmarked) and 5 insert attempts (6
// messages less the undecodable one). Partition 1 ends paused with 5 recorded, since offset 5 was
// refused on its second delivery and offset 6 failed twice.
TEST_F(ServiceMetricsTest, OutcomesAndPartitionsInTheExposition) {
  // The start of a rebalance is not counted, only its outcome: the total expected below is 1 after
  // these two notes.
  m_.Rebalanced({kafka::RebalanceNotification::kStart, {}, {}, {}});
  m_.Rebalanced(Assigned({0, 1}));
  const struct {
    std::int32_t partition;
    std::int64_t offset;
    pipeline::HandleResult result;
  } steps[] = {
      {0, 10, Row()},    {0, 11, Undecodable()}, {1, 5, Down()},
      {1, 5, Refused()}, {1, 6, NoTable()},      {1, 6, Denied()},
  };
  // 2 ms lies below the 0.0025 s bound, so all 5 attempts fall in that bucket.
  for (const auto& s : steps) m_.Handled(Message(s.partition, s.offset), s.result, 2ms);
  m_.SetHighWatermark("rooms", 0, 20);
  m_.SetHighWatermark("rooms", 1, 9);

  const std::string text = m_.Exposition(Clock::now());
  for (const char* line : {
           "create_room_build_info{version=\"1.2.3\"} 1\n",
           "create_room_messages_received_total 6\n",
           "create_room_rows_recorded_total 1\n",
           "create_room_messages_acknowledged_without_row_total{reason=\"undecodable\"} 1\n",
           "create_room_messages_acknowledged_without_row_total{reason=\"refused\"} 1\n",
           "create_room_dead_letters_kept_total 0\n",
           "create_room_insert_failures_total{class=\"transient\"} 1\n",
           "create_room_insert_failures_total{class=\"refused\"} 1\n",
           "create_room_insert_failures_total{class=\"permanent\"} 1\n",
           "create_room_insert_failures_total{class=\"privilege\"} 1\n",
           "create_room_redeliveries_total 3\n",
           "create_room_rebalances_total 1\n",
           "create_room_partitions_assigned 2\n",
           "create_room_partitions_paused 1\n",
           "create_room_partition_recorded_offset{topic=\"rooms\",partition=\"0\"} 11\n",
           "create_room_partition_recorded_offset{topic=\"rooms\",partition=\"1\"} 5\n",
           "create_room_partition_high_watermark{topic=\"rooms\",partition=\"1\"} 9\n",
           // 20 - 12 after offset 11 was recorded; 9 - 6 with offset 6 still to record.
           "create_room_partition_lag_messages{topic=\"rooms\",partition=\"0\"} 8\n",
           "create_room_partition_lag_messages{topic=\"rooms\",partition=\"1\"} 3\n",
           "create_room_partition_paused{topic=\"rooms\",partition=\"0\"} 0\n",
           "create_room_partition_paused{topic=\"rooms\",partition=\"1\"} 1\n",
           // Insert attempts only: the undecodable message tried none.
           "create_room_insert_duration_seconds_bucket{le=\"0.0025\"} 5\n",
           "create_room_insert_duration_seconds_count 5\n",
           "create_room_db_pool_open_connections 3\n",
           "create_room_db_pool_idle_connections 1\n",
           "create_room_db_pool_in_use_connections 2\n",
           "create_room_db_pool_waiting_callers 2\n",
           "# TYPE process_cpu_seconds_total counter\n",
       }) {
    // The newline that ends each expected line pins the whole value: without it, a total of 1
    // would also match 12.
    EXPECT_THAT(text, HasSubstr(line));
  }
  // No batches yet: no batch family.
  EXPECT_THAT(text, Not(HasSubstr("create_room_batch_rows")));
  // The first batch makes the family appear. 300 rows are counted in the bucket whose upper bound
  // is 500.
  m_.BatchWritten(300);
  EXPECT_THAT(m_.Exposition(Clock::now()),
              HasSubstr("create_room_batch_rows_bucket{le=\"500\"} 1\n"));
}

TEST_F(ServiceMetricsTest, RebalanceKeepsHeldPartitionsAndDropsReleasedOnes) {
  m_.Rebalanced(Assigned({0, 1}));
  m_.Handled(Message(1, 41), Row(), 1ms);
  m_.Handled(Message(0, 7), Row(), 1ms);
  // The start must leave the partition table's figures in place, or partition 1 would lose its
  // offset 41 before the outcome shows that it is still held.
  m_.Rebalanced({kafka::RebalanceNotification::kStart, {}, {}, {}});
  m_.Rebalanced(Assigned({1, 2}));
  const std::string text = m_.Exposition(Clock::now());
  EXPECT_THAT(
      text,
      HasSubstr("create_room_partition_recorded_offset{topic=\"rooms\",partition=\"1\"} 41\n"));
  // Looks for the label alone, so a released partition left behind in any per-partition family
  // would be caught.
  EXPECT_THAT(text, Not(HasSubstr("partition=\"0\"")));
  // A fresh partition has no recorded offset and no lag yet, but its time since assignment.
  EXPECT_THAT(
      text,
      Not(HasSubstr("create_room_partition_recorded_offset{topic=\"rooms\",partition=\"2\"}")));
  EXPECT_THAT(
      text, Not(HasSubstr("create_room_partition_lag_messages{topic=\"rooms\",partition=\"2\"}")));
  // Ends at the space before the value, since the elapsed seconds differ from run to run.
  EXPECT_THAT(
      text,
      HasSubstr("create_room_partition_seconds_since_last_row{topic=\"rooms\",partition=\"2\"} "));
  EXPECT_THAT(text, HasSubstr("create_room_partitions_assigned 2\n"));
  EXPECT_THAT(text, HasSubstr("create_room_rebalances_total 2\n"));
}

// Here the counts arrive summed per partition instead of per message: 5 + 2 gives the 7 received.
// Redeliveries come from the `redelivered` count, not from the number of partitions given back.
TEST_F(ServiceMetricsTest, BatchOutcomesOfTheRecordingWorkers) {
  m_.Rebalanced(Assigned({0, 1}));
  pipeline::PartitionOutcome written{"rooms", 0};
  // `handled` is the last offset done with and shows up unchanged as the recorded offset, 9. It is
  // independent of the counts, which cover 5 messages.
  written.handled = 9;
  written.wrote = true;
  written.counts = {.received = 5,
                    .rows = 3,
                    .undecodable = 1,
                    .refused = 1,
                    .dead_letters = 2,
                    .failed_refused = 1};
  pipeline::PartitionOutcome failed{"rooms", 1};
  // `again` is the offset to read again from. With the default backoff it pauses the partition.
  failed.again = 4;
  failed.outage = true;
  failed.counts = {.received = 2, .failed_transient = 2, .redelivered = 2};
  failed.err = Error::Transient("Lost connection to server during query", 2013);
  m_.Applied(written);
  m_.Applied(failed);
  m_.BatchWritten(3);
  // The time is shared out over the messages: 8 ms / 4 is 2 ms each, observed 4 times. Hence 0 in
  // the 0.001 s bucket, 4 in the 0.0025 s bucket and a count of 4.
  m_.Wrote(4, 8ms);
  std::string text = m_.Exposition(Clock::now());
  for (const char* line : {
           "create_room_messages_received_total 7\n",
           "create_room_rows_recorded_total 3\n",
           "create_room_messages_acknowledged_without_row_total{reason=\"undecodable\"} 1\n",
           "create_room_messages_acknowledged_without_row_total{reason=\"refused\"} 1\n",
           "create_room_dead_letters_kept_total 2\n",
           "create_room_insert_failures_total{class=\"transient\"} 2\n",
           "create_room_insert_failures_total{class=\"refused\"} 1\n",
           "create_room_redeliveries_total 2\n",
           "create_room_insert_duration_seconds_bucket{le=\"0.001\"} 0\n",
           "create_room_insert_duration_seconds_bucket{le=\"0.0025\"} 4\n",
           "create_room_insert_duration_seconds_count 4\n",
           "create_room_partitions_paused 1\n",
           "create_room_partition_recorded_offset{topic=\"rooms\",partition=\"0\"} 9\n",
           "create_room_partition_paused{topic=\"rooms\",partition=\"1\"} 1\n",
           "create_room_batch_rows_bucket{le=\"2\"} 0\n",
           "create_room_batch_rows_bucket{le=\"5\"} 1\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // Set before the move so that the lag can follow the new position: reading on from 7 with a high
  // watermark of 10 leaves 10 - 7 = 3.
  m_.SetHighWatermark("rooms", 1, 10);
  // Read on at once from a position another member moved the partition to: no backoff, no pause.
  pipeline::PartitionOutcome moved{"rooms", 1};
  moved.again = 7;
  // Without a backoff there is no wait, so this outcome also lifts the pause the failed one set.
  // Its counts are empty, which keeps the redeliveries at 2.
  moved.backoff = false;
  m_.Applied(moved);
  text = m_.Exposition(Clock::now());
  EXPECT_THAT(text, HasSubstr("create_room_partitions_paused 0\n"));
  EXPECT_THAT(text, HasSubstr("create_room_redeliveries_total 2\n"));
  // The last error outlives the pause: an outcome that carries no error does not erase the earlier
  // one from the status page.
  EXPECT_THAT(m_.StatusPage(Clock::now()), HasSubstr("Lost connection to server during query"));
  EXPECT_THAT(text,
              HasSubstr("create_room_partition_lag_messages{topic=\"rooms\",partition=\"1\"} 3\n"));
}

// Scrapes read the partition table while the loop's rebalances rebuild it, keeping some
// partitions and dropping others: every scrape sees a whole table.
TEST_F(ServiceMetricsTest, ScrapesDuringRebalancesSeeWholeTables) {
  std::atomic<bool> done{false};
  // The scraper reads while the main thread plays the loop's thread, the single thread allowed to
  // change the partition table.
  std::thread scraper([&] {
    while (!done.load()) {
      const std::string text = m_.Exposition(Clock::now());
      EXPECT_THAT(text, HasSubstr("create_room_partitions_assigned "));
    }
  });
  // Both sets share partitions 1 and 2, so each switch keeps two entries, drops one and adds one.
  // The last round, i = 1999, is odd and leaves {1, 2, 3}.
  for (int i = 0; i < 2000; ++i) {
    m_.Rebalanced(Assigned(i % 2 == 0 ? std::vector<std::int32_t>{0, 1, 2}
                                      : std::vector<std::int32_t>{1, 2, 3}));
  }
  done.store(true);
  // Must come before the thread object goes out of scope, as destroying a joinable std::thread
  // ends the program.
  scraper.join();
  EXPECT_THAT(m_.Exposition(Clock::now()), HasSubstr("create_room_partitions_assigned 3\n"));
}

// kTurnBound is 5 s: 4 s after the turn still passes and 7 s does not. A loop that has never
// turned fails with a reason of its own.
TEST_F(ServiceMetricsTest, HealthFollowsTheLoopsTurns) {
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(m_.Health(t0).reason, "unhealthy: the consumer loop has not started");
  m_.TurnedAt(t0);
  EXPECT_TRUE(m_.Health(t0 + 4s).ok);
  const ServiceMetrics::Check late = m_.Health(t0 + 7s);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.reason, "unhealthy: the consumer loop last turned 7 s ago");
}

// First brings both checks to ok, which takes a turn, a held partition and a database answer, so
// that the failures afterwards can come only from ConsumerEnded.
TEST_F(ServiceMetricsTest, AnEndedConsumerIsNeitherHealthyNorReady) {
  const Clock::time_point t0 = Clock::now();
  m_.TurnedAt(t0);
  m_.Rebalanced(Assigned({0}));
  m_.DatabaseAnsweredAt(t0);
  ASSERT_TRUE(m_.Health(t0).ok);
  ASSERT_TRUE(m_.Readiness(t0).ok);
  m_.ConsumerEnded("fatal error: fenced");
  EXPECT_EQ(m_.Health(t0).reason, "unhealthy: the consumer has ended: fatal error: fenced");
  EXPECT_FALSE(m_.Health(t0).ok);
  EXPECT_EQ(m_.Readiness(t0).reason, "not ready: the consumer has ended: fatal error: fenced");
  EXPECT_FALSE(m_.Readiness(t0).ok);
}

TEST_F(ServiceMetricsTest, ReadinessNeedsPartitionsAndARecentDatabaseAnswer) {
  const Clock::time_point t0 = Clock::now();
  // Neither a partition nor a database answer exists yet; the missing partition is the one named.
  EXPECT_THAT(m_.Readiness(t0).reason, HasSubstr("holds no partition"));
  m_.Rebalanced(Assigned({0}));
  EXPECT_EQ(m_.Readiness(t0).reason, "not ready: the database has not answered yet");
  m_.DatabaseAnsweredAt(t0);
  // 9 s is within kDatabaseBound of 10 s, while the 12 s on the next line is past it and is quoted
  // in the reason.
  EXPECT_TRUE(m_.Readiness(t0 + 9s).ok);
  EXPECT_EQ(m_.Readiness(t0 + 12s).reason, "not ready: the database has not answered for 12 s");
  // A failed insert is no answer; a refused row is.
  m_.Handled(Message(0, 1), Down(), 1ms);
  EXPECT_FALSE(m_.Readiness(Clock::now() + 11s).ok);
  m_.Handled(Message(0, 1), Refused(), 1ms);
  EXPECT_TRUE(m_.Readiness(Clock::now()).ok);
  // A rebalance's start takes the partitions away until its outcome.
  m_.Rebalanced({kafka::RebalanceNotification::kStart, {}, {}, {}});
  EXPECT_THAT(m_.Readiness(Clock::now()).reason, HasSubstr("holds no partition"));
}

// A partition that waits to redeliver a message for over kHeldBound while the database answers
// makes /readyz fail with the partition and its last failure, in one line; a message of the
// partition handled ends the wait.
TEST_F(ServiceMetricsTest, ReadinessFailsWhileAPartitionWaitsTooLong) {
  m_.Rebalanced(Assigned({0, 1}));
  // Read before the first failure, because Handled takes no time point: the wait starts at or just
  // after t0, so the offsets from t0 below fall on the intended side of the bound.
  const Clock::time_point t0 = Clock::now();
  // The line break inside the text checks that the reason is kept to one line: it comes out as a
  // space below. The privilege class adds the words about the account in front.
  const pipeline::HandleResult denied{
      false, Error::Privilege("dead letter not written to letters: SELECT command denied\nto "
                              "user 'cr'@'127.0.0.1' for column 'id' in table 'letters'",
                              1143)};
  m_.Handled(Message(1, 7), denied, 1ms);
  // Partition 0 makes progress in the meantime, which must not end the wait of partition 1.
  m_.Handled(Message(0, 3), Row(), 1ms);
  // The backoff's retries fail alike: the wait goes on from the first failure.
  m_.Handled(Message(1, 7), denied, 1ms);
  const auto bound = ServiceMetrics::kHeldBound;
  // Keeps the database check out of the way: at t0 + 65 s this answer is 5 s old, within the 10 s
  // bound, so the waiting partition alone decides. At t0 + 80 s it is 20 s old and takes
  // precedence.
  m_.DatabaseAnsweredAt(t0 + bound);
  EXPECT_TRUE(m_.Readiness(t0 + bound - 1s).ok);
  const ServiceMetrics::Check held = m_.Readiness(t0 + bound + 5s);
  EXPECT_FALSE(held.ok);
  EXPECT_EQ(held.reason,
            "not ready: partition rooms [1] has waited 65 s (over 60 s) to redeliver a message: "
            "the database account lacks a privilege: dead letter not written to letters: SELECT "
            "command denied to user 'cr'@'127.0.0.1' for column 'id' in table 'letters'");
  // A database that stops answering is named first.
  EXPECT_THAT(m_.Readiness(t0 + bound + 20s).reason,
              HasSubstr("the database has not answered for"));
  // One handled message clears the wait, so readiness returns at the same instant that failed
  // above.
  m_.Handled(Message(1, 7), Row(), 1ms);
  m_.DatabaseAnsweredAt(t0 + bound + 5s);
  EXPECT_TRUE(m_.Readiness(t0 + bound + 5s).ok);
  // The recording workers' road: a partition given back waits the same.
  pipeline::PartitionOutcome again{"rooms", 0};
  again.again = 4;
  m_.Applied(again);
  // That is t0 + 125 s. The pause of partition 0 began near t0, so it is far over 60 s, and a
  // fresh database answer leaves it as the reason.
  m_.DatabaseAnsweredAt(t0 + 2 * bound + 5s);
  EXPECT_THAT(m_.Readiness(t0 + 2 * bound + 5s).reason, HasSubstr("partition rooms [0]"));
}

TEST_F(ServiceMetricsTest, RoutesAndStatusPage) {
  m_.Rebalanced(Assigned({3}));
  // An error text that would end the page's script element if it were not escaped.
  m_.Handled(Message(3, 9), {false, Error("</script><img src=x onerror=alert(1)>")}, 1ms);
  const Clock::time_point t0 = Clock::now();
  // The first sample only sets the starting point. One row follows, so the second sample a second
  // later yields the single rate point, 1 row / 1 s = 1.
  m_.SampleRate(t0);
  m_.Handled(Message(3, 9), Row(), 1ms);
  m_.SampleRate(t0 + 1s);

  const struct {
    const char* path;
    int status;
    const char* type;
  } routes[] = {
      {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"/healthz", 503, "text/plain; charset=utf-8"},
      {"/readyz", 200, "text/plain; charset=utf-8"},
      {"/", 200, "text/html; charset=utf-8"},
      {"/metrics/", 404, "text/plain; charset=utf-8"},
      {"/index.html", 404, "text/plain; charset=utf-8"},
  };
  // /healthz is 503 because the loop never turned, while /readyz is 200: the recorded row counts
  // as a database answer and ended the pause. Paths match exactly, so a trailing slash gives 404.
  for (const auto& r : routes) {
    const http::Response response = m_.Serve({"GET", r.path});
    EXPECT_EQ(response.status, r.status) << r.path;
    EXPECT_EQ(response.content_type, r.type) << r.path;
  }
  EXPECT_EQ(m_.Serve({"GET", "/readyz"}).body, "ok\n");

  // Rendered at the time of the second sample, which puts that point at 0 in the `rate` pair.
  const std::string page = m_.StatusPage(t0 + 1s);
  EXPECT_THAT(page, HasSubstr("\"topic\":\"rooms\",\"partition\":3,\"offset\":9,"));
  EXPECT_THAT(page, HasSubstr("\"rate\":[[0,1]]"));
  EXPECT_THAT(page, HasSubstr("\\u003c/script\\u003e\\u003cimg"));
  EXPECT_THAT(page, Not(HasSubstr("<img")));
  EXPECT_THAT(page, Not(HasSubstr("http:")));  // no external asset
  EXPECT_THAT(page, Not(HasSubstr("https:")));
}

// The probe's answers move each partition's high watermark, and so its lag, on; a late (lower) or
// failed answer takes nothing back, and the high watermark shown is never at or below the
// recorded offset, whatever the last answer said.
TEST(ServiceMetricsWatermarks, FollowTheProbeAndStayAboveTheRecordedOffset) {
  // Declared before the metrics object, whose probe refers to it, so that it is destroyed after
  // it.
  std::map<std::int32_t, Result<std::int64_t>> answers;
  ServiceMetrics m("1.2.3", FixedPool(),
                   [&](const std::string& topic, std::int32_t partition) -> Result<std::int64_t> {
                     EXPECT_EQ(topic, "rooms");
                     return answers[partition];
                   });
  m.Rebalanced(Assigned({0, 1}));
  m.Handled(Message(0, 10), Row(), 1ms);
  m.Handled(Message(1, 4), Row(), 1ms);
  // The rounds build on each other. Partition 0 recorded 10, so its high watermark starts at 10 +
  // 1 = 11 with lag 0; 100 then gives 100 - 11 = 89, 60 changes nothing, and 250 gives 239.
  // Partition 1 recorded 4: the answer 3 is below 5 and is ignored, then 9 gives 9 - 5 = 4, which
  // survives the failed last round.
  const struct {
    Result<std::int64_t> answer0, answer1;
    const char *high0, *lag0, *high1, *lag1;
  } rounds[] = {
      {{-1, Error::Transient("timed out")},
       {-1, Error::Transient("timed out")},
       "11",
       "0",
       "5",
       "0"},
      {{100, Error()}, {3, Error()}, "100", "89", "5", "0"},
      {{60, Error()}, {9, Error()}, "100", "89", "9", "4"},
      {{250, Error()}, {-1, Error::Transient("timed out")}, "250", "239", "9", "4"},
  };
  int round = 0;
  for (const auto& r : rounds) {
    SCOPED_TRACE(round++);
    answers[0] = r.answer0;
    answers[1] = r.answer1;
    // Runs one round on this thread instead of starting the watermark thread, so the answers are
    // in place when the text is rendered.
    m.RefreshHighWatermarks();
    const std::string text = m.Exposition(Clock::now());
    for (const auto& [name, partition, value] :
         {std::tuple{"high_watermark", 0, r.high0}, std::tuple{"lag_messages", 0, r.lag0},
          std::tuple{"high_watermark", 1, r.high1}, std::tuple{"lag_messages", 1, r.lag1}}) {
      // Doubled braces are fmt's escape for the literal ones around the labels.
      EXPECT_THAT(text, HasSubstr(fmt::format(
                            "create_room_partition_{}{{topic=\"rooms\",partition=\"{}\"}} {}\n",
                            name, partition, value)));
    }
  }
  EXPECT_THAT(m.StatusPage(Clock::now()),
              HasSubstr("\"partition\":1,\"offset\":4,\"high\":9,\"lag\":4,"));
}

// The page's state names where the service reads and writes, escaped like every other text, and
// the time it was taken.
TEST(ServiceMetricsPage, StateNamesTheServiceAndItsTime) {
  // The identity is filled by position: group, instance id, topic, brokers, database. The topic
  // holds a quote and angle brackets to exercise both kinds of escaping.
  ServiceMetrics m("1.2.3", FixedPool(), {},
                   {"rooms-group",
                    "",
                    "rooms\"<x>",
                    {"127.0.0.1:9092", "127.0.0.2:9092"},
                    "db.example:3306/records"});
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string page = m.StatusPage(Clock::now());
  // One unbroken match also fixes the order of the keys. The empty instance id is still written
  // out, as an empty string.
  EXPECT_THAT(page, HasSubstr("\"group\":\"rooms-group\",\"instance\":\"\","
                              "\"topic\":\"rooms\\\"\\u003cx\\u003e\",\"database\":"
                              "\"db.example:3306/records\",\"brokers\":[\"127.0.0.1:9092\","
                              "\"127.0.0.2:9092\"],\"partitions\":["));
  std::smatch now;
  // Asserts rather than expects, since std::stod would throw on the empty group of a failed match.
  ASSERT_TRUE(std::regex_search(page, now, std::regex("\"now\":([0-9.]+),")));
  // The wall clock was read before the page was rendered; the 5 s tolerance absorbs that gap and
  // the dropped fraction of a second.
  EXPECT_NEAR(std::stod(now[1]), static_cast<double>(wall), 5);
}

TEST(Monitor, ServesOverHttpAndReportsATakenPort) {
  // Port 0 lets the system choose a free port, which port() then reports, so the test does not
  // collide with other listeners.
  auto [monitor, err] = Monitor::Start("127.0.0.1:0", "1.2.3", FixedPool());
  // Must stop the test on failure, because the monitor would be null and is dereferenced next.
  ASSERT_TRUE(err.ok()) << err.message();
  const std::string address = fmt::format("127.0.0.1:{}", monitor->port());
  auto [reply, fetch_err] = http::Fetch(address, "GET", "/metrics");
  ASSERT_TRUE(fetch_err.ok()) << fetch_err.message();
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, HasSubstr("create_room_build_info{version=\"1.2.3\"} 1\n"));
  // HEAD is routed like GET and carries the same status: 503, as no loop has turned.
  EXPECT_EQ(http::Fetch(address, "HEAD", "/healthz").value.status, 503);

  // The first monitor is still listening on this address, so the second start must fail, with a
  // null monitor and an error that names the address.
  auto [second, second_err] = Monitor::Start(address, "1.2.3", FixedPool());
  EXPECT_EQ(second, nullptr);
  EXPECT_THAT(second_err.message(), HasSubstr("cannot listen on " + address));
}

}  // namespace
}  // namespace cr::metrics
