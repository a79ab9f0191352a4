#include "recording/batch_recorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scripted_driver.h"

namespace cr::recording {
namespace {

Settings ExactlyOnce() {
  Settings settings;
  settings.exactly_once = true;
  settings.group = "g";
  settings.offsets_table = "create_room_offsets";
  return settings;
}

// The exactly-once positions as a state machine: what a partition starts from at an assignment,
// what the compare-and-set expects of the table, and what each answer of the table makes of the
// batch, from a server that runs the compound statement moving the position and committing, and
// from one that cannot parse it (then the UPDATE and COMMIT go apart), on connections with
// autocommit off and through a driver that cannot switch it (then BEGIN opens the transaction).
// A scripted driver plays the table; the real server's side is in
// tests/integration/batch_recorder_test.cpp.
TEST(BatchRecorderPositions, StartCompareAndAnswers) {
  constexpr std::int64_t kNone = -1;
  struct Case {
    const char* label;
    std::int64_t stored;          // the table's position at the assignment; kNone: no row
    std::int64_t committed;       // the group's committed offset; kNone: none
    bool committed_fails;         // the committed offsets could not be read
    std::int64_t start;           // the start given to the client; kNone: none (the committed one)
    Error position_error;         // the answer to the position's UPDATE, or INSERT without a row
    bool moved;                   // the compare-and-set finds another stored value
    std::int64_t update_expects;  // the stored value the UPDATE compares with; kNone: no UPDATE
    std::int64_t handled, again;
    bool backoff;
  } cases[] = {
      {"group committed later (a mode switch)", 100, 200, false, 200, Error(), false, 100, 209,
       kNone, true},
      {"stored later (the commit lags a kill)", 100, 90, false, 100, Error(), false, 100, 109,
       kNone, true},
      {"committed offsets unreadable", 100, kNone, true, 100, Error(), false, 100, 109, kNone,
       true},
      {"no stored position", kNone, 50, false, kNone, Error(), false, kNone, 59, kNone, true},
      {"refused position", kNone, 50, false, kNone,
       Error::Refused("Error 1406 (22001): Data too long for column 'consumer_group'", 1406), false,
       kNone, kNone, 50, true},
      {"another member's first position", kNone, 50, false, kNone,
       Error::Refused("Error 1062 (23000): Duplicate entry", 1062), false, kNone, kNone, 70, false},
      {"another member moved it", 100, 100, false, 100, Error(), true, 100, kNone, 70, false},
      {"lock wait", 100, 100, false, 100,
       Error::Transient("Error 1205 (HY000): Lock wait timeout exceeded", 1205), false, 100, kNone,
       100, true},
  };
  for (const bool manual : {true, false}) {
    for (const bool compound : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (compound ? "" : ", no compound statements") +
                     (manual ? "" : ", BEGIN"));
        cr::testing::ScriptedDb db(std::string("positions_") + std::to_string(&c - cases) +
                                   (compound ? "" : "_apart") + (manual ? "" : "_begin"));
        db.driver->Respond([&](std::string_view statement, std::span<const sql::Value>) {
          cr::testing::Script s;
          s.exec = sql::ExecResult({0, Error()}, {1, Error()});
          if (statement.starts_with("SET autocommit") && !manual) {
            s.query_error =
                Error("sql: the driver cannot turn autocommit off", sql::driver::kNoAutocommit);
          } else if (statement.starts_with("SELECT kafka_partition")) {
            s.columns = {"kafka_partition", "next_offset"};
            if (c.stored != kNone) s.rows = {{std::int64_t{0}, c.stored}};
          } else if (statement.starts_with("SELECT next_offset")) {
            s.columns = {"next_offset"};
            s.rows = {{std::int64_t{70}}};  // what another member wrote meanwhile
          } else if (statement.starts_with("BEGIN NOT ATOMIC")) {
            s.query_error =
                !compound ? Error("Error 1064 (42000): You have an error in your SQL syntax", 1064)
                : c.moved ? Error("Error 1644 (45000): the position has moved", 1644)
                          : c.position_error;
          } else if (statement.starts_with("UPDATE") ||
                     statement.starts_with("INSERT INTO create_room_offsets")) {
            s.query_error = c.position_error;
            if (c.moved) s.exec = sql::ExecResult({0, Error()}, {0, Error()});
          }
          return s;
        });
        BatchRecorder recorder(db.db.DB, ExactlyOnce());
        kafka::CommittedOffsets committed;
        if (c.committed_fails) {
          committed.err = Error("reading committed offsets: timed out");
        } else if (c.committed != kNone) {
          committed.value[{"t", 0}] = c.committed;
        }
        const kafka::StartOffsets starts = recorder.Positions({{"t", {0}}}, committed);
        if (c.start == kNone) {
          EXPECT_TRUE(starts.empty());
        } else {
          ASSERT_EQ(starts.size(), 1u);
          EXPECT_EQ(starts.begin()->second, c.start);
        }

        const std::int64_t first = c.start == kNone ? c.committed : c.start;
        std::vector<kafka::ConsumedMessage> batch;
        for (std::int64_t o = first; o < first + 10; ++o) {
          batch.push_back({"{\"recordid\":\"" + std::to_string(o) + "\"}", "", "t", 0, o, {}});
        }
        const auto outcomes = recorder.Write(batch);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].handled, c.handled);
        EXPECT_EQ(outcomes[0].again, c.again);
        if (c.again != kNone) {
          EXPECT_EQ(outcomes[0].backoff, c.backoff);
        }
        std::optional<std::int64_t> expected;
        int commits = 0, begins = 0;
        for (const auto& sent : db.driver->sent()) {
          if (sent.statement.starts_with("UPDATE") ||
              sent.statement.starts_with("BEGIN NOT ATOMIC")) {
            expected = *sent.args.back().get_if<std::int64_t>();
          }
          if (sent.statement == "COMMIT") ++commits;
          if (sent.statement == "BEGIN") ++begins;
        }
        EXPECT_EQ(begins, manual ? 0 : 1);
        if (c.update_expects == kNone) {
          EXPECT_FALSE(expected.has_value());
        } else {
          EXPECT_EQ(expected, c.update_expects);
        }
        // A committed batch whose position was compared sends no COMMIT of its own where the
        // server commits in the compound statement.
        const bool wrote = c.handled != kNone;
        EXPECT_EQ(commits, wrote && !(compound && c.update_expects != kNone) ? 1 : 0);
      }
    }
  }
}

// With no BEGIN before them, the rows' statements are the first to find a connection lost while
// idle: the batch starts over on a new connection, and the rows are written once.
TEST(BatchRecorderPositions, ConnectionLostBeforeTheRowsLeftStartsOver) {
  cr::testing::ScriptedDb db("positions_lost_idle");
  int inserts = 0;
  db.driver->Respond([&](std::string_view statement, std::span<const sql::Value>) {
    cr::testing::Script s;
    s.exec = sql::ExecResult({0, Error()}, {1, Error()});
    if (statement.starts_with("SELECT kafka_partition")) {
      s.columns = {"kafka_partition", "next_offset"};
      s.rows = {{std::int64_t{0}, std::int64_t{100}}};
    } else if (statement.starts_with("INSERT INTO create_room ") && inserts++ == 0) {
      s.query_error = Error::Transient("Error 2006 (HY000): MySQL server has gone away", 2006);
      s.health = sql::driver::Health::kBrokenBeforeSend;
    }
    return s;
  });
  BatchRecorder recorder(db.db.DB, ExactlyOnce());
  (void)recorder.Positions({{"t", {0}}}, {});
  std::vector<kafka::ConsumedMessage> batch;
  for (std::int64_t o = 100; o < 110; ++o) {
    batch.push_back({"{\"recordid\":\"" + std::to_string(o) + "\"}", "", "t", 0, o, {}});
  }
  const auto outcomes = recorder.Write(batch);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].handled, 109);
  EXPECT_EQ(outcomes[0].counts.rows, 10);
  std::vector<std::string> sent;
  for (const auto& s : db.driver->sent()) sent.push_back(s.statement.substr(0, 24));
  EXPECT_EQ(sent, (std::vector<std::string>{"SELECT kafka_partition, ", "SET autocommit=0",
                                            "SET autocommit=0", "INSERT INTO create_room ",
                                            "BEGIN NOT ATOMIC UPDATE "}));
  EXPECT_EQ(db.driver->connects(), 2);
}

}  // namespace
}  // namespace cr::recording
