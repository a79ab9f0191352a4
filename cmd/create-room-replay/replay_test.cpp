/*
 * Tests the replay tool at two levels. ParseTime and IdRanges run in-process over tables of inputs
 * and wanted results, while the command line is tested by starting the built binary through a
 * shell and comparing its exit status and the start of its output. Ids and Send, which work on a
 * database, are not called here.
 */
#include "cmd/create-room-replay/replay.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace cr::replay {
namespace {

TEST(ParseTime, TheThreeShapesOnly) {
  using namespace std::chrono;
  // 2024 is a leap year, so this day exists; the same day in 2023 must be refused.
  const sys_seconds day = sys_days(2024y / February / 29);
  const struct {
    const char* text;
    bool ok;
    sys_seconds want;
  } cases[] = {
      {"2024-02-29", true, day},
      {"2024-02-29 23:59", true, day + 23h + 59min},
      {"2024-02-29T07:08:09", true, day + 7h + 8min + 9s},
      {"2023-02-29", false, {}},
      {"2024-02-29 24:00", false, {}},
      {"2024-02-29 12:60", false, {}},
      {"2024-02-29 12:00:60", false, {}},
      {"2024-2-29", false, {}},
      {"2024-02-29 12:00:", false, {}},
      {"2024-02-29x12:00", false, {}},
      {" 2024-02-29", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto [time, err] = ParseTime(c.text);
    EXPECT_EQ(err.ok(), c.ok) << c.text;
    // Rows that must fail leave `want` at zero, so there is no time to compare.
    if (c.ok) {
      EXPECT_EQ(time.time, c.want) << c.text;
    }
  }
}

TEST(IdRanges, RunsOfConsecutiveIds) {
  // A run of two is already a range: 7, 8 gives "7-8". The last row ends at the largest 64-bit id,
  // where adding one to look for a successor would overflow.
  const struct {
    std::vector<std::int64_t> ids;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{7}, "7"},
      {{7, 8}, "7-8"},
      {{1, 2, 3, 5, 7, 8, 10}, "1-3,5,7-8,10"},
      {{1, 3, 5}, "1,3,5"},
      {{9223372036854775806, 9223372036854775807}, "9223372036854775806-9223372036854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(IdRanges(c.ids), c.want);
}

// The tool's answers that need no server: its help, wrong options, a configuration it cannot read.
TEST(ReplayTool, OptionsAndStatuses) {
  const struct {
    std::string args;
    int status;
    std::string starts;  // of the combined output
  } cases[] = {
      {"--help", 0, "Usage: create-room-replay [OPTION]...\n"},
      {"--bogus", 2, "create-room-replay: unknown option: --bogus\n"},
      {"--reason late", 2, "create-room-replay: --reason must be undecodable or refused\n"},
      {"--since yesterday", 2, "create-room-replay: --since: not a time"},
      {"--to-id -3", 2, "create-room-replay: --to-id must be a whole number: -3\n"},
      {"--send=yes", 2, "create-room-replay: --send takes no value\n"},
      {"--version", 0, "create-room-replay " CR_VERSION "\nbuild: "},
      {"--table ''", 2,
       "create-room-replay: --table must be 1 to 64 letters, digits or underscores: \n"},
      {"--table=", 2,
       "create-room-replay: --table must be 1 to 64 letters, digits or underscores: \n"},
      {"--table 'dl;DROP'", 2,
       "create-room-replay: --table must be 1 to 64 letters, digits or underscores: dl;DROP\n"},
      {"--table", 2, "create-room-replay: --table needs a value\n"},
      {"--config /nonexistent/create-room.yaml", 1,
       "create-room-replay: cannot read /nonexistent/create-room.yaml\n"},
      {"--config /dev/null", 1, "create-room-replay: no dead-letter table: give --table"},
  };
  for (const auto& c : cases) {
    // The shell parses the arguments: `''` arrives as an empty value, and the quotes round
    // `dl;DROP` keep the semicolon from ending the command.
    const std::string command = std::string(CREATE_ROOM_REPLAY_BINARY) + " " + c.args + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    // Drains the pipe to its end before pclose, so the tool never writes into a closed pipe.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not an exit code, hence the two macros.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.args << ": " << out;
    EXPECT_TRUE(out.starts_with(c.starts)) << c.args << ": " << out;
  }
}

}  // namespace
}  // namespace cr::replay
