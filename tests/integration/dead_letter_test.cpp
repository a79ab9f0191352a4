// WriteDeadLetter against the stack's MariaDB with the shipped dead-letter table: the bytes that
// land, one row per message however often it is written, and the kind of a failure.
#include "recording/dead_letter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/create_room.h"
#include "tests/integration/database_fixture.h"

namespace cr::testing {
namespace {

// Writes dead letters through the pool and reads the table back over a separate connection,
// comparing stored bytes, row counts and the error of a failed write. SetUp needs the base
// fixture's database before it can open that connection and create the table, whose name contains
// a space. Message fixes the topic and partition, so tests tell messages apart by offset, and
// Write varies the reason, error text and group.
class DeadLetterWrite : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it is checked here
    // before the database is used.
    ASSERT_FALSE(HasFatalFailure());
    auto [conn, err] = ConnectMysql(env_, database_);
    ASSERT_TRUE(err.ok()) << err.message();
    conn_ = std::move(conn);
    ASSERT_TRUE(CreateDeadLetterTable(conn_.get(), kTable).ok());
  }

  Error Write(const kafka::ConsumedMessage& m, recording::DeadLetterReason reason,
              std::string_view error, std::string_view group = "g") {
    return recording::WriteDeadLetter(db_, kTable, {group, m, reason, error});
  }

  // Tests index the columns by their position in this SELECT, for example 4 for the time, 6 for
  // the value and 8 for the error text. The write time differs on each run, so only its presence
  // is selected.
  std::vector<MysqlRow> Rows() {
    auto [rows, err] = MysqlQuery(
        conn_.get(), fmt::format("SELECT consumer_group, topic, kafka_partition, kafka_offset, "
                                 "message_time, message_key, message_value, reason, error_text, "
                                 "written_at IS NOT NULL, replayed FROM `{}` ORDER BY id",
                                 kTable));
    EXPECT_TRUE(err.ok()) << err.message();
    return rows;
  }

  static constexpr const char* kTable = "dead letters";  // a name that needs quoting
  MysqlHandle conn_;
};

kafka::ConsumedMessage Message(std::string value, std::string key, std::int64_t offset) {
  kafka::ConsumedMessage m;
  m.value = std::move(value);
  m.key = std::move(key);
  m.topic = "rooms";
  m.partition = 2;
  m.offset = offset;
  return m;
}

TEST_F(DeadLetterWrite, ValueAndKeyLandByteForByte) {
  // The explicit length is needed because a plain literal would end at the embedded NUL.
  const std::string binary("{\"recordid\":\"1\x00\xFF\xC3(\"}\r\n", 20);
  const std::string big(3 << 20, '\xE9');  // beyond BLOB's 64 KiB, not valid UTF-8
  kafka::ConsumedMessage with_time = Message(big, std::string("k\x00\xFE", 3), 8);
  with_time.timestamp =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'766'275'200'250));
  ASSERT_TRUE(Write(Message(binary, "", 7), recording::DeadLetterReason::kUndecodable,
                    "syntax error at offset 3 \xFF")
                  .ok());
  ASSERT_TRUE(Write(with_time, recording::DeadLetterReason::kRefused,
                    "Error 1406 (22001): Data too long for column 'region' at row 1")
                  .ok());
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // An empty key and an unset timestamp are stored as NULL. The value keeps its invalid bytes, but
  // in the error text \xFF becomes EF BF BD, the UTF-8 replacement character.
  const MysqlRow want0 = {"g",    "rooms",       "2",
                          "7",    std::nullopt,  std::nullopt,
                          binary, "undecodable", "syntax error at offset 3 \xEF\xBF\xBD",
                          "1",    std::nullopt};
  EXPECT_EQ(rows[0], want0);
  EXPECT_EQ(rows[1][4], "2025-12-21 00:00:00.250");
  EXPECT_EQ(rows[1][5], std::string("k\x00\xFE", 3));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
  EXPECT_TRUE(rows[1][6] == big) << "value of " << rows[1][6]->size() << " bytes differs";
  EXPECT_EQ(rows[1][7], "refused");
}

TEST_F(DeadLetterWrite, RedeliveryWritesNoSecondRow) {
  const kafka::ConsumedMessage m = Message("not json", "", 40);
  ASSERT_TRUE(Write(m, recording::DeadLetterReason::kUndecodable, "first").ok());
  ASSERT_TRUE(Write(m, recording::DeadLetterReason::kUndecodable, "again").ok());
  // The reason is not part of the key, so this write also succeeds without adding or changing a
  // row.
  ASSERT_TRUE(Write(m, recording::DeadLetterReason::kRefused, "other reason").ok());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][8], "first");
  // The key is the group, topic, partition and offset: another group's letter is its own.
  ASSERT_TRUE(Write(m, recording::DeadLetterReason::kUndecodable, "other group", "g2").ok());
  kafka::ConsumedMessage next = m;
  next.offset = 41;
  ASSERT_TRUE(Write(next, recording::DeadLetterReason::kUndecodable, "next offset").ok());
  // One row each for offset 40 in group g, offset 40 in g2 and offset 41 in g.
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(DeadLetterWrite, FailureIsTransientAndNamesTheTable) {
  Exec(fmt::format("DROP TABLE `{}`", kTable));
  const Error err = Write(Message("x", "", 1), recording::DeadLetterReason::kUndecodable, "e");
  ASSERT_FALSE(err.ok());
  // A missing table counts as transient, and the server's code 1146 is kept while the table's name
  // is put in front of its message.
  EXPECT_TRUE(err.transient());
  EXPECT_EQ(err.code(), 1146);
  EXPECT_TRUE(err.message().starts_with("dead letter not written to dead letters: Error 1146"))
      << err.message();
}

}  // namespace
}  // namespace cr::testing
