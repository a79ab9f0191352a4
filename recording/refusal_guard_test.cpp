/*
 * Tests when RefusalGuard starts and ends a hold, the text it gives at those moments, and the
 * helpers that read the settings and the column name. Apart from the threaded test, times are
 * computed from one starting point and passed in, so a window of ten seconds passes without
 * sleeping. A window of 0ms turns the time rule off where only the count matters.
 */
#include "recording/refusal_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace cr::recording {
namespace {

using namespace std::chrono_literals;
using Clock = RefusalGuard::Clock;

// The guard reads only the message of this error, and finds the column region in it.
const Error kTooLong("Error 1406 (22001): Data too long for column 'region' at row 1", 1406,
                     ErrorKind::kRefused);

// Each case is a script of steps at times in ms from the start: 'r' a refusal that must be
// acknowledged, 'h' one that must hold silently, 'H' one that must hold and give the line; 'a' an
// accepted row that ends no hold, 'A' one that ends a hold (and gives its line).
struct Step {
  int at_ms;
  char what;
};

// Both limits are inclusive. With a run of 3, the refusals at 0 and 1 are acknowledged and the one
// at 2 holds; after the accepted row at 5 the count starts over, so the next hold comes at 8. With
// a window of 1000 ms and a row accepted at 900, the run begins at 950: at 1800 it has lasted 850
// ms, at 1950 exactly 1000, and holds.
TEST(RefusalGuard, Scripts) {
  struct Case {
    const char* name;
    RefusalSettings settings;
    std::vector<Step> steps;
  } cases[] = {
      {"the third in a row holds, the hold lasts until a row is accepted",
       {3, 0ms},
       {{0, 'r'}, {1, 'r'}, {2, 'H'}, {3, 'h'}, {4, 'h'}, {5, 'A'}, {6, 'r'}, {7, 'r'}, {8, 'H'}}},
      {"an accepted row between ends the run",
       {3, 0ms},
       {{0, 'r'}, {1, 'r'}, {2, 'a'}, {3, 'r'}, {4, 'r'}, {5, 'a'}, {6, 'a'}, {7, 'r'}}},
      {"a run that lasts the window holds however few it has",
       {100, 10000ms},
       {{0, 'r'}, {5000, 'r'}, {9999, 'r'}, {10000, 'H'}, {10001, 'h'}, {20000, 'A'}}},
      {"one refusal alone never lasts the window",
       {100, 1ms},
       {{0, 'r'}, {1000, 'a'}, {5000, 'r'}, {9000, 'a'}, {9001, 'r'}, {9002, 'H'}}},
      {"the window counts from the first refusal after the last accepted row",
       {100, 1000ms},
       {{0, 'r'}, {900, 'a'}, {950, 'r'}, {1800, 'r'}, {1950, 'H'}}},
      {"both rules off: every refusal is acknowledged",
       {0, -1ms},
       {{0, 'r'}, {1, 'r'}, {100000, 'r'}, {100001, 'r'}, {200000, 'a'}, {200001, 'r'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new guard for each case, so that no count or hold carries over from the one before.
    RefusalGuard guard(c.settings);
    // The guard only subtracts times from each other, so any starting point serves.
    const Clock::time_point start = Clock::now();
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at_ms);
      const Clock::time_point now = start + std::chrono::milliseconds(s.at_ms);
      if (s.what == 'a' || s.what == 'A') {
        const std::string line = guard.Accepted();
        EXPECT_EQ(line.empty(), s.what == 'a') << line;
        EXPECT_FALSE(guard.holding());
        continue;
      }
      const RefusalGuard::Verdict v = guard.Refused(now, kTooLong);
      EXPECT_EQ(v.hold, s.what != 'r');
      // A hold that goes on looks the same as one that starts except for the line, which must come
      // once.
      EXPECT_EQ(v.line.empty(), s.what != 'H') << v.line;
      EXPECT_EQ(guard.holding(), s.what != 'r');
    }
  }
}

TEST(RefusalGuard, Lines) {
  RefusalGuard guard({2, 0ms});
  const Clock::time_point t = Clock::now();
  EXPECT_FALSE(guard.Refused(t, kTooLong).hold);
  // The second refusal reaches the run of 2, and the 1500 ms since the first are printed as 1.5 s.
  EXPECT_EQ(guard.Refused(t + 1500ms, kTooLong).line,
            "every row is refused by the database: 2 in a row over 1.5 s, none accepted, the last "
            "for column region: Error 1406 (22001): Data too long for column 'region' at row 1; "
            "taking it for the table's fault, refused rows are held and tried again, not "
            "acknowledged, until a row is accepted");
  // This refusal is held without a line but still counted, which is why the text below says 3 and
  // not 2.
  EXPECT_TRUE(guard.Refused(t + 2s, kTooLong).hold);
  EXPECT_EQ(guard.Accepted(),
            "a row is accepted again after 3 refused in a row: refused rows are acknowledged "
            "again");
  EXPECT_TRUE(guard.Accepted().empty());

  // With a run of 1 the first refusal already holds and gives the line. A duplicate entry names a
  // key and no column, so the placeholder text appears.
  RefusalGuard unnamed({1, 0ms});
  const Error dup("Error 1062 (23000): Duplicate entry '7' for key 'PRIMARY'", 1062,
                  ErrorKind::kRefused);
  EXPECT_NE(unnamed.Refused(t, dup).line.find("the last for column (not named): Error 1062"),
            std::string::npos);
}

// Callers on several threads share one run: ten threads refused five times each reach a run of
// 50 exactly once, and the accepted row afterwards ends the hold.
TEST(RefusalGuard, SharedAcrossThreads) {
  RefusalGuard guard({50, 0ms});
  std::atomic<int> lines = 0, held = 0;
  {
    // The threads join when this vector goes out of scope, so both counters are final before they
    // are checked.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 5; ++j) {
          const RefusalGuard::Verdict v = guard.Refused(Clock::now(), kTooLong);
          lines += v.line.empty() ? 0 : 1;
          held += v.hold ? 1 : 0;
        }
      });
    }
  }
  EXPECT_EQ(lines, 1);
  // The first 49 refusals, in whatever order the threads make them, are below the run and
  // acknowledged; only the fiftieth is held.
  EXPECT_EQ(held, 1);
  EXPECT_FALSE(guard.Accepted().empty());
}

// Zero means different things in the two places: passed to Of it keeps the default, while in a
// RefusalSettings built directly it turns the rule off. A negative value goes through Of unchanged
// and turns the rule off in the guard.
TEST(RefusalSettings, OfTheConfigurationKeys) {
  struct Case {
    std::int64_t run, window_ms;
    std::int64_t want_run;
    std::chrono::milliseconds want_window;
  } cases[] = {
      {0, 0, 10, 10000ms},
      {3, 0, 3, 10000ms},
      {0, 500, 10, 500ms},
      {-1, -1, -1, -1ms},
  };
  for (const Case& c : cases) {
    const RefusalSettings s = RefusalSettings::Of(c.run, c.window_ms);
    EXPECT_EQ(s.run, c.want_run) << c.run;
    EXPECT_EQ(s.window, c.want_window) << c.window_ms;
  }
}

// Reading starts after the words "for column", so the quoted string value earlier in the second
// message is not taken for a name. Of dotted names the last complete one wins: hashcode there, but
// a where the name after it is never closed.
TEST(RefusedColumn, Forms) {
  struct Case {
    const char* message;
    const char* column;
  } cases[] = {
      {"Error 1406 (22001): Data too long for column 'region' at row 1", "region"},
      {"Error 1366 (22007): Incorrect string value: '\\xF0\\x9F' for column `db`.`create_room`."
       "`hashcode` at row 1",
       "hashcode"},
      {"Error 1264 (22003): Out of range value for column 'clubid' at row 1", "clubid"},
      {"Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'", ""},
      {"Data too long for column 'cut", ""},
      {"for column `a`.`b", "a"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusedColumn(c.message), c.column) << c.message;
}

}  // namespace
}  // namespace cr::recording
