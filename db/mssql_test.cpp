/*
 * Runs the stored-procedure calls against a scripted driver, which plays back prepared answers and
 * records what was sent. The checks cover the statement text, the bound arguments, and how
 * ExecProc chooses between id, count and failure.
 */
#include "db/mssql.h"

#include <gtest/gtest.h>

#include "tests/support/scripted_driver.h"

namespace cr::db::mssql {
namespace {

using sql::Bytes;

TEST(GetProcPlaceholder, Counts) {
  EXPECT_EQ(GetProcPlaceholder(-1), "");
  EXPECT_EQ(GetProcPlaceholder(0), "");
  EXPECT_EQ(GetProcPlaceholder(1), "?");
  EXPECT_EQ(GetProcPlaceholder(3), "?,?,?");
}

// Every call sends "EXEC name placeholders" with the arguments bound, not written in.
TEST(Proc, StatementTextAndArguments) {
  testing::ScriptedDb s("scripted-proc");
  // The `exec` pair is the last-insert id's answer, then the row count's. This one script serves
  // all seven calls below.
  s.driver->Play({.columns = {"status", "message"},
                  .rows = {{std::int64_t{0}, Bytes{"OK"}}},
                  .exec = {{0, Error("no identity")}, {3, Error()}}});
  Database& db = s.db;
  EXPECT_EQ(ExecProc(db, "dbo.p", 1, "it's").value, 3);  // no id: the affected-row count
  // The missing id is no failure, since the row count answers.
  EXPECT_TRUE(GetExecProcErr(db, "p").ok());
  EXPECT_TRUE(ProcQuery(db, "p", 1).err.ok());
  std::int64_t status = -1;
  std::string message;
  EXPECT_TRUE(ProcQueryRow(db, "p", 1, 2).Scan(status, message).ok());
  EXPECT_EQ(ProcStatus(db, "p"), std::make_pair(std::int64_t{0}, std::string("OK")));
  EXPECT_EQ(ProcSelect(db, "p", 1, 2, 3).value.size(), 1u);
  EXPECT_EQ(ProcSelectOne(db, "p").value.Get("message"), "OK");

  std::vector<std::string> statements;
  for (const auto& sent : s.driver->sent()) statements.push_back(sent.statement);
  // One entry per call, in call order; without arguments the blank after the name remains.
  EXPECT_EQ(statements,
            (std::vector<std::string>{"EXEC dbo.p ?,?", "EXEC p ", "EXEC p ?", "EXEC p ?,?",
                                      "EXEC p ", "EXEC p ?,?,?", "EXEC p "}));
  // The quote in "it's" arrives unchanged as a bound value and appears nowhere in the statement.
  EXPECT_EQ(s.driver->sent()[0].args, (sql::Args{1, "it's"}));
}

TEST(ExecProc, IdWhenAnsweredFailureGivesZero) {
  testing::ScriptedDb s("scripted-execproc");
  s.driver->Play({.exec = {{17, Error()}, {1, Error()}}});
  EXPECT_EQ(ExecProc(s.db, "p").value, 17);
  // The id 17 is available, yet the failed count decides the outcome.
  s.driver->Play({.exec = {{17, Error()}, {0, Error("count unknown")}}});
  auto [n, err] = ExecProc(s.db, "p");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err, Error("count unknown"));
  s.driver->Play({.query_error = Error("procedure failed", 50000)});
  EXPECT_EQ(ExecProc(s.db, "p").value, 0);
  // A second run of the procedure under the same script, this time looking at the error.
  EXPECT_EQ(GetExecProcErr(s.db, "p"), Error("procedure failed", 50000));
}

}  // namespace
}  // namespace cr::db::mssql
