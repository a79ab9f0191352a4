#include "cmd/create-room-replay/replay.h"

#include <gtest/gtest.h>

#include <chrono>

namespace cr::replay {
namespace {

TEST(ParseTime, TheThreeShapesOnly) {
  using namespace std::chrono;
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
    if (c.ok) {
      EXPECT_EQ(time.time, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace cr::replay
