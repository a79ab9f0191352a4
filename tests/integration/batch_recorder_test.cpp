// The batch recorder handed batches directly, on the real MariaDB: what the positions'
// compare-and-set accepts, how the recorder's sessions end lock waits and idle transactions, and
// what a batch that commits itself writes when a row of it is refused.
#include "recording/batch_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "models/create_room.h"
#include "tests/integration/create_room.h"
#include "tests/integration/database_fixture.h"

namespace cr::testing {
namespace {

using namespace std::chrono_literals;

class BatchRecorderPositions : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    for (const char* file : {"create_room.sql", "create_room_offsets.sql"}) {
      auto [text, err] = SchemaText(file);
      ASSERT_TRUE(err.ok()) << err.message();
      Exec(text);
    }
    recording::Settings settings;
    settings.exactly_once = true;
    settings.group = "g";
    settings.offsets_table = "create_room_offsets";
    recorder_ = std::make_unique<recording::BatchRecorder>(db_.DB, settings);
    (void)recorder_->Positions({{"t", {0}}}, {});
  }

  // Writes the messages of offsets [first, last] of partition 0 of "t" as one batch.
  pipeline::PartitionOutcome Write(std::int64_t first, std::int64_t last) {
    std::vector<kafka::ConsumedMessage> batch;
    for (std::int64_t o = first; o <= last; ++o) {
      batch.push_back({CreateRoomMessage(o), "", "t", 0, o, {}});
    }
    auto out = recorder_->Write(batch);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? pipeline::PartitionOutcome{} : out[0];
  }

  std::int64_t Stored() {
    std::int64_t next = -1;
    Error err = db_.QueryRow("SELECT next_offset FROM create_room_offsets").Scan(next);
    EXPECT_TRUE(err.ok()) << err.message();
    return next;
  }

  std::unique_ptr<recording::BatchRecorder> recorder_;
};

// A batch must begin where the partition is read from: one that skips forward or jumps back is
// dropped and the partition read again from the stored position, with nothing written.
TEST_F(BatchRecorderPositions, BatchMustBeginAtThePosition) {
  struct Step {
    const char* label;
    std::int64_t first, last;
    std::int64_t handled, again, stored;
  } steps[] = {
      {"first batch", 0, 9, 9, -1, 10},
      {"forward skip", 20, 29, -1, 10, 10},
      {"backward jump", 5, 14, -1, 10, 10},
      {"following", 10, 19, 19, -1, 20},
      // Right after a dropped batch that began beyond the position, the client having been
      // rewound to it, a batch beginning at that same offset is the first message at or after
      // the position: the offsets between are not in the partition (transaction markers).
      {"beyond", 25, 29, -1, 20, 20},
      {"beyond, after the rewind", 25, 29, 29, -1, 30},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    const pipeline::PartitionOutcome o = Write(s.first, s.last);
    EXPECT_EQ(o.handled, s.handled);
    EXPECT_EQ(o.again, s.again);
    if (s.again >= 0) {
      EXPECT_FALSE(o.backoff);
    }
    EXPECT_EQ(Stored(), s.stored);
  }
  EXPECT_EQ(Count("create_room"), 25);
}

// A position moved by another member after this one's last batch: the compare-and-set on the
// server finds it, the batch is rolled back and dropped, and the partition is read on from there.
TEST_F(BatchRecorderPositions, PositionMovedElsewhereDropsTheBatch) {
  ASSERT_EQ(Write(0, 9).handled, 9);
  Exec("UPDATE create_room_offsets SET next_offset = 50");
  const pipeline::PartitionOutcome moved = Write(10, 19);
  EXPECT_EQ(moved.handled, -1);
  EXPECT_EQ(moved.again, 50);
  EXPECT_FALSE(moved.backoff);
  EXPECT_EQ(Stored(), 50);
  EXPECT_EQ(Count("create_room"), 10);
  EXPECT_EQ(Write(50, 59).handled, 59);
  EXPECT_EQ(Stored(), 60);
  EXPECT_EQ(Count("create_room"), 20);
}

// Exactly-once batches leave their connections in the pool with autocommit off and outside any
// transaction; a plain read through the pool then runs with autocommit on again, so it sees what
// another session committed since, and leaves no transaction open behind it either.
TEST_F(BatchRecorderPositions, ConnectionsLeftWithAutocommitOffHoldNoTransaction) {
  ASSERT_EQ(Write(0, 9).handled, 9);
  EXPECT_EQ(Write(20, 29).again, 10);  // dropped: rolled back
  auto [other, err] = ConnectMysql(env_, database_);
  ASSERT_TRUE(err.ok()) << err.message();
  const auto open_transactions = [&] {
    std::int64_t n = -1;
    // This database's sessions only: other tests share the server.
    EXPECT_TRUE(db_.DB
                    ->QueryRow("SELECT COUNT(*) FROM information_schema.innodb_trx t JOIN "
                               "information_schema.processlist p ON p.id = t.trx_mysql_thread_id "
                               "WHERE p.db = DATABASE()")
                    .Scan(n)
                    .ok());
    return n;
  };
  EXPECT_EQ(open_transactions(), 0);
  EXPECT_EQ(Stored(), 10);
  ASSERT_TRUE(MysqlExec(other.get(), "UPDATE create_room_offsets SET next_offset = 50").ok());
  EXPECT_EQ(Stored(), 50);
  ASSERT_TRUE(MysqlExec(other.get(), "UPDATE create_room_offsets SET next_offset = 10").ok());
  EXPECT_EQ(Write(10, 19).handled, 19);
  EXPECT_EQ(open_transactions(), 0);
  EXPECT_EQ(Stored(), 20);
}

// The position row locked by another session's open transaction (a member stopped in its
// commit): with the recorder's session setup the batch fails as a lock wait after a short bound
// instead of waiting for the other session, and goes through once the lock is gone.
TEST_F(BatchRecorderPositions, LockedPositionFailsAsALockWait) {
  ASSERT_EQ(Write(0, 9).handled, 9);
  db_.DB->SetSessionSetup(recording::SessionSetup(30s));
  auto [holder, err] = ConnectMysql(env_, database_);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(MysqlExec(holder.get(), "BEGIN").ok());
  ASSERT_TRUE(MysqlExec(holder.get(), "SELECT * FROM create_room_offsets FOR UPDATE").ok());
  // Released well after the recorder's lock-wait bound, well before the server's default one.
  std::jthread release([&] {
    std::this_thread::sleep_for(4 * recording::kLockWait);
    (void)MysqlExec(holder.get(), "ROLLBACK");
  });
  const pipeline::PartitionOutcome locked = Write(10, 19);
  EXPECT_EQ(locked.handled, -1);
  EXPECT_EQ(locked.again, 10);
  EXPECT_TRUE(locked.backoff);
  release.join();
  EXPECT_EQ(Write(10, 19).handled, 19);
  EXPECT_EQ(Stored(), 20);
}

// A recorder session left idle inside its transaction past the idle-transaction bound is ended
// by the server, which rolls the transaction back and so releases its locks.
TEST_F(BatchRecorderPositions, IdleTransactionIsEndedByTheServer) {
  ASSERT_EQ(Write(0, 9).handled, 9);
  db_.DB->SetSessionSetup(recording::SessionSetup(1s));
  auto [tx, err] = db_.DB->Take();
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(tx->Exec("BEGIN", {}).err.ok());
  ASSERT_TRUE(tx->Exec("UPDATE create_room_offsets SET next_offset = 99", {}).err.ok());
  std::this_thread::sleep_for(3s);
  const Error commit = tx->Exec("COMMIT", {}).err;
  EXPECT_FALSE(commit.ok());
  EXPECT_TRUE(commit.transient()) << commit.message();
  tx.Release();
  EXPECT_EQ(Stored(), 10);
}

// At-least-once batches that go as one INSERT committing itself, with refused rows among them:
// the server undoes the refused statement whole, rows before the refused one included, and the
// recorder then writes exactly the other rows, each once.
using BatchRecorderAlone = DatabaseTest;

TEST_F(BatchRecorderAlone, RefusedRowsLeaveExactlyTheOthers) {
  Exec(
      "CREATE TABLE create_room (id BIGINT AUTO_INCREMENT PRIMARY KEY, clubid BIGINT, "
      "createkey TEXT, creater BIGINT, gameid BIGINT, hashcode TEXT, recordid BIGINT, "
      "region VARCHAR(8), roomkey BIGINT, tmCreate TEXT, tmEnd TEXT, tmstart TEXT) "
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  const auto value = [](std::int64_t recordid, bool refused) {
    return refused
               ? fmt::format(R"({{"recordid":"{}","region":"far too long for eight"}})", recordid)
               : CreateRoomMessage(recordid);
  };

  {
    // What the recorder relies on: the server itself, outside a transaction.
    std::vector<sql::Value> args;
    for (int i = 0; i < 10; ++i) {
      auto [room, err] = models::DecodeCreateRoom(value(i, i == 4));
      ASSERT_TRUE(err.ok()) << err.message();
      std::move(room).AppendRow(args);
    }
    auto [conn, err] = db_.DB->Take();
    ASSERT_TRUE(err.ok()) << err.message();
    const Error refused = conn->ExecRows(models::InsertRowsStatement(1), args, 10).err;
    EXPECT_TRUE(refused.refused()) << refused.message();
    EXPECT_EQ(Count("create_room"), 0);
  }

  recording::BatchRecorder recorder(db_.DB, recording::Settings{});
  const struct {
    const char* label;
    int rows;
    std::set<int> refused;  // indexes in the batch
  } cases[] = {
      {"none", 10, {}},    {"first", 10, {0}},    {"middle", 10, {4}},   {"last", 10, {9}},
      {"two", 10, {3, 7}}, {"one alone", 1, {0}}, {"all", 3, {0, 1, 2}},
  };
  std::int64_t offset = 0;
  std::map<std::int64_t, int> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<kafka::ConsumedMessage> batch;
    std::int64_t good = 0;
    for (int i = 0; i < c.rows; ++i, ++offset) {
      const bool refused = c.refused.contains(i);
      batch.push_back({value(offset, refused), "", "t", 0, offset, {}});
      if (!refused) {
        want[offset] = 1;
        ++good;
      }
    }
    const auto out = recorder.Write(batch);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].handled, offset - 1);
    EXPECT_EQ(out[0].counts.rows, good);
    auto [rows, err] = db_.Query("SELECT recordid, COUNT(*) FROM create_room GROUP BY recordid");
    ASSERT_TRUE(err.ok()) << err.message();
    std::map<std::int64_t, int> have;
    while (rows.Next()) {
      std::int64_t id = 0, count = 0;
      ASSERT_TRUE(rows.Scan(id, count).ok());
      have[id] = static_cast<int>(count);
    }
    EXPECT_EQ(have, want);
  }
}

}  // namespace
}  // namespace cr::testing
