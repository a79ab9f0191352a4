/*
 * Checks, without a database, the pieces a dead-letter write is made of: the quoted table name,
 * the bound arguments and the class of a failed write. The argument test reads values by position,
 * so it also pins the order the insert's placeholders rely on.
 */
#include "recording/dead_letter.h"

#include <gtest/gtest.h>

#include <string>

namespace cr::recording {
namespace {

TEST(QuoteIdentifier, QuotesEveryNameAsOneIdentifier) {
  // The third name tries to close the identifier early; with its backtick doubled, the DROP stays
  // inside the quotes. An empty name is not rejected and gives just the two enclosing backticks.
  const struct {
    std::string name, want;
  } cases[] = {
      {"create_room_dead_letters", "`create_room_dead_letters`"},
      {"a`b", "`a``b`"},
      {"x`; DROP TABLE create_room; -- ", "`x``; DROP TABLE create_room; -- `"},
      {"", "``"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIdentifier(c.name), c.want) << c.name;
}

TEST(DeadLetterArgs, BytesUnchangedAndAbsentPartsNull) {
  kafka::ConsumedMessage m;
  // The explicit length keeps the NUL, where a plain literal would end, and drops the closing
  // quote: the bytes are FF 00, then a brace, a quote and the letter a. Neither valid UTF-8 nor
  // valid JSON, they must still arrive unchanged.
  m.value = std::string("\xFF\x00{\"a\"", 5);
  m.topic = "t";
  m.partition = 3;
  m.offset = 42;
  const DeadLetter bare{"g", m, DeadLetterReason::kUndecodable, "bad \xC3"};
  const sql::Args args = DeadLetterArgs(bare);
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[0], sql::Value("g"));
  EXPECT_EQ(args[1], sql::Value("t"));
  EXPECT_EQ(args[2], sql::Value(3));
  EXPECT_EQ(args[3], sql::Value(42));
  EXPECT_TRUE(args[4].is_null()) << "no timestamp";
  EXPECT_TRUE(args[5].is_null()) << "no key";
  EXPECT_EQ(args[6], sql::Value(sql::Bytes{m.value}));
  EXPECT_EQ(args[7], sql::Value("undecodable"));
  // The lone C3 announces a two-byte character that never comes, so it is replaced by U+FFFD,
  // which is EF BF BD in UTF-8.
  EXPECT_EQ(args[8], sql::Value("bad \xEF\xBF\xBD"));

  m.key = std::string("k\x00", 2);
  // The 123 ms past the whole second show that the conversion to nanoseconds keeps the fraction.
  m.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  const sql::Args full = DeadLetterArgs({"g", m, DeadLetterReason::kRefused, "e"});
  const auto* time = full[4].get_if<sql::DateTime>();
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(time->time.time_since_epoch(), std::chrono::milliseconds(1'700'000'000'123));
  EXPECT_EQ(full[5], sql::Value(sql::Bytes{m.key}));
  EXPECT_EQ(full[7], sql::Value("refused"));
}

// A dead letter that cannot be written waits like a failed insert, but a privilege the account
// lacks keeps its own class, and its code, under the text that names the table.
TEST(DeadLetterNotWritten, TransientButAMissingPrivilegeStaysItself) {
  const struct {
    Error cause;
    bool transient, privilege;
  } cases[] = {
      {Error::Transient("Lost connection", 2013), true, false},
      {Error("Table 'create_room_dead_letters' doesn't exist", 1146), true, false},
      {Error::Privilege("SELECT command denied to user 'cr'@'127.0.0.1' for column 'id' in table "
                        "'create_room_dead_letters'",
                        1143),
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause.message());
    const Error err = DeadLetterNotWritten("create_room_dead_letters", c.cause);
    EXPECT_EQ(err.message(),
              "dead letter not written to create_room_dead_letters: " + c.cause.message());
    // The code must survive both ways out: 2013 and 1146 are handed to Error::Transient, 1143 is
    // kept by WithMessage.
    EXPECT_EQ(err.code(), c.cause.code());
    EXPECT_EQ(err.transient(), c.transient);
    EXPECT_EQ(err.privilege(), c.privilege);
  }
}

}  // namespace
}  // namespace cr::recording
