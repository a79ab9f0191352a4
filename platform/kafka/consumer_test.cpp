/*
 * Checks what the consumer code does without a running broker: how a rebalance notification
 * prints, which settings an Options value turns into, which prefetch sizes are computed for
 * batches, and how creating a group fails. The settings are read back through the one line of text
 * that SettingsText gives, so its layout is part of what is tested. Creation is tried with an
 * empty broker list, a closed local port and a cancelled context.
 */
#include "platform/kafka/consumer.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/net.h"

namespace cr::kafka {
namespace {

TEST(RebalanceNotification, TextFormByReference) {
  struct Case {
    RebalanceNotification n;
    std::string want;
  } cases[] = {
      {{RebalanceNotification::kStart, {}, {}, {}}, "&{rebalance start map[] map[] map[]}"},
      {{RebalanceNotification::kOK, {{"T", {0, 1, 2}}}, {}, {{"T", {0, 1, 2}}}},
       "&{rebalance OK map[T:[0 1 2]] map[] map[T:[0 1 2]]}"},
      // Topics in ascending byte order ("B" < "a"); an empty list stays "[]".
      {{RebalanceNotification::kOK, {{"a", {3}}, {"B", {}}}, {{"a", {0, 1}}}, {{"a", {2, 3}}}},
       "&{rebalance OK map[B:[] a:[3]] map[a:[0 1]] map[a:[2 3]]}"},
      {{RebalanceNotification::kError, {}, {}, {{"T", {1}}}},
       "&{rebalance error map[] map[] map[T:[1]]}"},
      {{0, {}, {}, {}}, "&{unknown map[] map[] map[]}"},
      {{7, {}, {}, {}}, "&{unknown map[] map[] map[]}"},
  };
  // TextForm takes a pointer, and the expected texts start with "&" to match. Kinds without a
  // name, here 0 and 7, must still print, as "unknown".
  for (const auto& c : cases) EXPECT_EQ(TextForm(&c.n), c.want);
}

TEST(SettingsText, SortedAndWithoutCallbacks) {
  Options options{{"h1:1", "h2:2"}, "g", {"t"}};
  std::string text = SettingsText(options);
  // A search backwards from position 0 can match only there, so this is a prefix test: it also
  // proves that the two settings are the first and stand in that order.
  EXPECT_EQ(text.rfind("map[auto.commit.interval.ms:1000 auto.offset.reset:earliest ", 0), 0u)
      << text;
  EXPECT_NE(text.find(" bootstrap.servers:h1:1,h2:2 "), std::string::npos) << text;
  EXPECT_NE(text.find(" group.id:g "), std::string::npos) << text;
}

TEST(Prefetch, DefaultForOneMessageAtATimeSizedForBatches) {
  const std::string text = SettingsText(Options{{"h:1"}, "g", {"t"}});
  // The spaces around the pair make the match exact: without the last one, 2048 would also match
  // 20480. A setting printed first or last in the map would not be found this way.
  EXPECT_NE(text.find(" queued.max.messages.kbytes:2048 "), std::string::npos) << text;
  EXPECT_NE(text.find(" queued.min.messages:10000 "), std::string::npos) << text;
  EXPECT_NE(text.find(" fetch.wait.max.ms:250 "), std::string::npos) << text;
  EXPECT_NE(text.find(" max.partition.fetch.bytes:262144 "), std::string::npos) << text;
  EXPECT_NE(text.find(" fetch.max.bytes:1048576 "), std::string::npos) << text;

  struct Case {
    std::size_t batch_bytes, workers;
    int kbytes, messages, fetch_wait_ms;
  };
  const Case cases[] = {
      {1 << 20, 1, 16384, 16384, 250},  // the default batch: 16 MiB, a message per KiB
      {1 << 20, 0, 16384, 16384, 250},  // no workers counts as one
      {1 << 20, 2, 24576, 24576, 50},   // beyond the bound: the bound; a shorter fetch wait
      {1 << 20, 4, 24576, 24576, 50},
      {64 << 10, 1, 4096, 16384, 250},  // small batches: never below the least bytes or messages
      {1000, 1, 4096, 16384, 250},
      {std::size_t{1} << 40, 64, 24576, 24576, 50},  // no overflow on absurd sizes
  };
  for (const Case& c : cases) {
    // The rows go up to a bound: one worker with 1 MiB batches gets 16384 KiB, while two and four
    // workers both get 24576.
    const Prefetch p = BatchPrefetch(c.batch_bytes, c.workers);
    EXPECT_EQ(p.kbytes, c.kbytes) << c.batch_bytes << " x " << c.workers;
    EXPECT_EQ(p.messages, c.messages) << c.batch_bytes << " x " << c.workers;
    EXPECT_EQ(p.fetch_wait.count(), c.fetch_wait_ms) << c.batch_bytes << " x " << c.workers;
  }
  Options sized{{"h:1"}, "g", {"t"}};
  // The computed sizes must reach the client's settings: 16384 replaces both defaults checked
  // above, 2048 KiB and 10000 messages.
  sized.prefetch = BatchPrefetch(1 << 20, 1);
  const std::string sized_text = SettingsText(sized);
  EXPECT_NE(sized_text.find(" queued.max.messages.kbytes:16384 "), std::string::npos) << sized_text;
  EXPECT_NE(sized_text.find(" queued.min.messages:16384 "), std::string::npos) << sized_text;
}

TEST(ConsumerGroupCreate, FailuresTellConfigurationFromReachability) {
  auto [none, empty_err] = ConsumerGroup::Create(Options{{}, "g", {"t"}});
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(empty_err.code(), kCreateFailed);
  EXPECT_FALSE(empty_err.transient()) << "an empty broker list is not worth retrying";

  // Every setting is accepted (no kInvalidConfig) and a refused broker ends the probe long
  // before its 30 s bound.
  std::string broker = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  // A steady clock is not moved by changes of the system time, which could otherwise break the 20
  // s limit below.
  auto started = std::chrono::steady_clock::now();
  auto [client, err] = ConsumerGroup::Create(Options{{broker}, "g", {"t"}});
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(err.code(), kCreateFailed) << err.message();
  EXPECT_TRUE(err.transient());
  EXPECT_NE(err.message().find("unreachable"), std::string::npos) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  // The context is cancelled before Create is called. Just the null client and the code are
  // checked, so whether this failure is transient is left open.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [cancelled_client, cancelled_err] =
      ConsumerGroup::Create(Options{{broker}, "g", {"t"}}, ctx);
  EXPECT_EQ(cancelled_client, nullptr);
  EXPECT_EQ(cancelled_err.code(), kCreateFailed);
}

}  // namespace
}  // namespace cr::kafka
