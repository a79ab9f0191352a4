#include "metrics/process.h"

#include <gtest/gtest.h>

#include <ctime>

namespace cr::metrics {
namespace {

TEST(ParseStat, FieldsAfterAParenthesisedName) {
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itrealvalue starttime vsize rss ...
  const char stat[] =
      "4242 (cr (x) y) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 5 0 12000 "
      "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  const auto f = ParseStat(stat, 100, 4096, 1'700'000'000);
  ASSERT_TRUE(f.has_value());
  EXPECT_DOUBLE_EQ(f->cpu_seconds, 4.0);
  EXPECT_DOUBLE_EQ(f->start_time_seconds, 1'700'000'120);
  EXPECT_DOUBLE_EQ(f->virtual_bytes, 104857600);
  EXPECT_DOUBLE_EQ(f->resident_bytes, 2560.0 * 4096);
}

TEST(ParseStat, RejectsWhatIsNotAStatLine) {
  for (const char* text : {"", "4242 cr S 1", "4242 (cr) S 1 2 3", "4242 (cr) S x y z"}) {
    EXPECT_FALSE(ParseStat(text, 100, 4096, 0).has_value()) << text;
  }
}

TEST(ReadProcess, ThisProcess) {
  const auto f = ReadProcess();
  ASSERT_TRUE(f.has_value());
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(f->start_time_seconds, now + 1);
  EXPECT_GT(f->start_time_seconds, now - 3600);  // a test program started within the hour
  EXPECT_GT(f->resident_bytes, 0);
  EXPECT_GE(f->open_fds, 3);  // standard input, output and error at least
  EXPECT_GE(f->max_fds, f->open_fds);
}

}  // namespace
}  // namespace cr::metrics
