/*
 * Pins down the exact text of the exposition and checks that concurrent counting loses nothing.
 * The format tests compare whole strings, so a change of spacing, order or escaping makes them
 * fail. The concurrency test gets its expected totals from a second, single-threaded pass over the
 * same formula.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace cr::metrics {
namespace {

TEST(FormatValue, Forms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e-4, "0.0001"},
      {9007199254740992.0, "9007199254740992"},  // past 1e15 the float form is kept
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValue(c.value), c.text) << c.value;
  }
}

TEST(EscapeLabel, EscapesBackslashQuoteAndNewline) {
  EXPECT_EQ(EscapeLabel("plain"), "plain");
  EXPECT_EQ(EscapeLabel("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

TEST(Writer, FamiliesSamplesAndHistogram) {
  Histogram h({0.1, 1});
  // 0.05 and 0.1 fall in the first bucket, 0.5 and 1.0 in the second and 3.0 above both, which
  // gives running totals of 2, 4 and 5.
  for (const double v : {0.05, 0.1, 0.5, 1.0, 3.0}) h.Observe(v);
  Writer out;
  out.Family("x_total", "counter", "Help with \\ and\nnewline.");
  out.Sample("x_total", {{"topic", "t\"1"}, {"partition", "0"}}, 7);
  out.Family("lat_seconds", "histogram", "Latency.");
  out.Histogram("lat_seconds", h.Read());
  EXPECT_EQ(out.text(),
            "# HELP x_total Help with \\\\ and\\nnewline.\n"
            "# TYPE x_total counter\n"
            "x_total{topic=\"t\\\"1\",partition=\"0\"} 7\n"
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            // A value equal to a bound falls in that bound's bucket.
            "lat_seconds_bucket{le=\"0.1\"} 2\n"
            "lat_seconds_bucket{le=\"1\"} 4\n"
            "lat_seconds_bucket{le=\"+Inf\"} 5\n"
            "lat_seconds_sum 4.65\n"
            "lat_seconds_count 5\n");
}

TEST(Histogram, ConcurrentObservationsAllCounted) {
  Histogram h({1, 2});
  Counter c;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  {
    // The jthreads join when the vector leaves this scope, so the reads below come after the last
    // observation.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it while the threads run; h and c are meant
      // to be shared.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          h.Observe(static_cast<double>((i + t) % 3));  // 0, 1, 2 in turn
          c.Add();
        }
      });
    }
  }
  std::uint64_t up_to_one = 0;
  double sum = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // The comparison adds 1 for the values 0 and 1, which the bound 1 takes in. The value 2
      // falls in the second bucket, so +Inf adds nothing of its own.
      up_to_one += (i + t) % 3 < 2;
      sum += (i + t) % 3;
    }
  }
  const Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.cumulative,
            (std::vector<std::uint64_t>{up_to_one, kThreads * kEach, kThreads * kEach}));
  EXPECT_EQ(c.Value(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_DOUBLE_EQ(s.sum, sum);  // small integers: exact in doubles whatever the order
}

}  // namespace
}  // namespace cr::metrics
