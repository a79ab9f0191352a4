#include "apis/ctrls/create_room.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/dbconf.h"
#include "platform/digest/sha256.h"
#include "tests/support/scripted_driver.h"

namespace cr::ctrls {
namespace {

// The handler's outcomes over a scripted game-record database: what it gives back to the
// consumer, whether a statement was sent, and which lines it writes.
TEST(HandleCreateRoom, OutcomesByDecodeAndInsertResult) {
  auto driver = std::make_shared<testing::ScriptedDriver>();
  sql::driver::Register("scripted-ctrls", driver);
  config::MySQLZhanJi = std::make_shared<db::Database>();
  config::MySQLZhanJi->DB = sql::Pool::Open("scripted-ctrls", "").value;
  const std::string room = R"({"clubid":"1","region":"eu"})";
  const Error refused = Error::Refused("Error 1406 (22001): Data too long", 1406);
  const Error lost = Error::Transient("Error 2013 (HY000): Lost connection", 2013);
  const Error missing = Error("Error 1146 (42S02): Table doesn't exist", 1146);
  const Error denied = Error::Privilege("Error 1142 (42000): INSERT command denied", 1142);

  const recording::RefusalSettings holds_at_once{.run = 1};

  struct Case {
    std::string value;
    Error insert_error;  // what the database answers; none: the row is written
    recording::RefusalSettings guard;
    bool mark;
    Error want_error;
    bool wrote;
    std::size_t sent;
    std::string line;  // a text the log must hold
    bool rejected_line;
    pipeline::Counts counts;  // what became of the message, beside the one received
  } cases[] = {
      {"null", {}, {}, true, {}, false, 0, "msg json data: null", false, {.undecodable = 1}},
      {"[1]", {}, {}, true, {}, false, 0, "msg json data: [1]", false, {.undecodable = 1}},
      {room, {}, {}, true, {}, true, 1, "", false, {.rows = 1}},
      {room,
       refused,
       {},
       true,
       refused,
       false,
       1,
       "larkspur insert err :" + refused.message(),
       true,
       {.refused = 1, .failed_refused = 1}},
      // A refusal the guard holds is kept and tried again like a lost connection.
      {room,
       refused,
       holds_at_once,
       false,
       Error::Transient(refused.message(), refused.code()),
       false,
       1,
       "larkspur insert err :" + refused.message(),
       false,
       {.failed_transient = 1}},
      {room,
       lost,
       {},
       false,
       lost,
       false,
       1,
       "larkspur insert err :" + lost.message(),
       false,
       {.failed_transient = 1}},
      {room,
       missing,
       {},
       false,
       missing,
       false,
       1,
       "larkspur insert err :" + missing.message(),
       false,
       {.failed_permanent = 1}},
      {room,
       denied,
       {},
       false,
       denied,
       false,
       1,
       "larkspur insert err :" + denied.message(),
       false,
       {.failed_privilege = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " / " + c.insert_error.message());
    testing::Script script;
    script.query_error = c.insert_error;
    script.exec = sql::ExecResult({7, Error()}, {1, Error()});
    driver->Play(script);
    const std::size_t sent_before = driver->sent().size();
    WaitGroup wg;
    recording::RefusalGuard guard(c.guard);
    kafka::ConsumedMessage msg;
    msg.value = c.value;

    ::testing::internal::CaptureStdout();
    const pipeline::HandleResult result = handleCreateRoom(wg, guard, msg);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(result.mark, c.mark);
    EXPECT_EQ(result.err, c.want_error);
    EXPECT_EQ(result.wrote, c.wrote);
    pipeline::Counts want = c.counts;
    want.received = 1;
    EXPECT_EQ(result.counts, want);
    const auto sent = driver->sent();
    ASSERT_EQ(sent.size() - sent_before, c.sent);
    if (c.sent > 0) {
      EXPECT_TRUE(sent.back().statement.starts_with("INSERT INTO create_room SET "));
      EXPECT_EQ(sent.back().args.size(), 11u);
    }
    if (c.line.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("msg rejected by the database, acknowledged without a row. data: " + room) !=
                  std::string::npos,
              c.rejected_line)
        << out;
    wg.Wait();  // the handler's count is back to zero
  }
  config::MySQLZhanJi->Close();
}

// A 2 MiB message that does not decode, and one whose row is refused, each write lines of a few
// KiB that name the value's length and digest, not 2 MiB of value and 6 MiB of byte list.
TEST(HandleCreateRoom, LongValuesGiveBoundedLines) {
  auto driver = std::make_shared<testing::ScriptedDriver>();
  sql::driver::Register("scripted-ctrls-long", driver);
  config::MySQLZhanJi = std::make_shared<db::Database>();
  config::MySQLZhanJi->DB = sql::Pool::Open("scripted-ctrls-long", "").value;
  const std::string region(2 << 20, 'r');
  struct Case {
    std::string value;
    std::string line_start;
  } cases[] = {
      {"{\"region\":\"" + region, "msg json data: {\"region\":\"rrr"},
      {"{\"region\":\"" + region + "\"}",
       "msg rejected by the database, acknowledged without a row. data: {\"region\":\"rrr"},
  };
  for (const Case& c : cases) {
    testing::Script script;
    script.query_error = Error::Refused("Error 1406 (22001): Data too long", 1406);
    driver->Play(script);
    WaitGroup wg;
    recording::RefusalGuard guard;
    kafka::ConsumedMessage msg;
    msg.value = c.value;
    ::testing::internal::CaptureStdout();
    const pipeline::HandleResult result = handleCreateRoom(wg, guard, msg);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result.mark);
    EXPECT_LT(out.size(), 32u << 10) << c.line_start;
    EXPECT_NE(out.find(c.line_start), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(out.find(fmt::format("... ({} bytes, sha256 {})", c.value.size(),
                                   digest::Sha256Hex(c.value))),
              std::string::npos)
        << c.line_start;
  }
  config::MySQLZhanJi->Close();
}

}  // namespace
}  // namespace cr::ctrls
