#include "models/message_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/digest/sha256.h"

namespace cr::models {
namespace {

// Values up to the limit are quoted whole, in the lines' long-standing form; longer ones by their
// start, length and digest, so that a line stays within a few times the limit however large the
// message.
TEST(MessageLines, QuoteTheValueUpToTheLimit) {
  const Error err("unexpected end of input", 3);
  EXPECT_EQ(UndecodableLine("ab\x01", err),
            "msg json data: ab\x01 err unexpected end of input  byte:[97 98 1] ");
  EXPECT_EQ(RefusedLine("{}"),
            "msg rejected by the database, acknowledged without a row. data: {}");

  const std::string at_limit(kQuotedValueBytes, 'a');
  EXPECT_EQ(RefusedLine(at_limit),
            "msg rejected by the database, acknowledged without a row. data: " + at_limit);

  struct Case {
    std::size_t size;
  } cases[] = {{kQuotedValueBytes + 1}, {2 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string value(c.size, '\xff');
    value.replace(0, 4, "{\"x\"");
    const std::string start = value.substr(0, kQuotedValueBytes);
    const std::string tail =
        "... (" + std::to_string(c.size) + " bytes, sha256 " + digest::Sha256Hex(value) + ")";
    EXPECT_EQ(RefusedLine(value),
              "msg rejected by the database, acknowledged without a row. data: " + start + tail);
    const std::string line = UndecodableLine(value, err);
    EXPECT_TRUE(line.starts_with("msg json data: " + start + tail +
                                 " err unexpected end of input  byte:[123 34 120 34 255 255 "))
        << line.substr(0, 200);
    EXPECT_TRUE(line.ends_with(" 255 255] ")) << line.substr(line.size() - 50);
    // 4 KiB of value and the decimal list of those bytes (at most 4 characters each).
    EXPECT_LT(line.size(), 6 * kQuotedValueBytes) << line.size();
  }
}

}  // namespace
}  // namespace cr::models
