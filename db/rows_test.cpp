/*
 * Checks how typed query values become text rows and how failures come out of Select and
 * SelectOne. The fixture's tests load a script into an in-process driver with Play, then run
 * statements through a Database on top of it. A script stays loaded until the next Play, so a
 * second statement replays the same rows or the same error. Accessors works on a row alone, and
 * WithoutPool on a Database that was given no pool.
 */
#include "db/rows.h"

#include <gtest/gtest.h>

#include <chrono>

#include "db/db.h"
#include "tests/support/scripted_driver.h"

namespace cr::db {
namespace {

using sql::Bytes;
using sql::Null;

TEST(OneRow, Accessors) {
  OneRow row{
      {"id", "42"}, {"empty", ""}, {"price", "12.50"}, {"neg", "-7"}, {"big", "99999999999"}};
  // The whole text must be an integer: "12.50" gives 0, not 12. The value of "big" needs more than
  // 32 bits, so GetInt must not narrow it.
  struct Case {
    std::string_view field;
    bool exist;
    std::string_view text;
    std::int64_t number;
  } cases[] = {
      {"id", true, "42", 42},
      {"empty", true, "", 0},
      {"price", true, "12.50", 0},
      {"neg", true, "-7", -7},
      {"missing", false, "", 0},
      {"ID", false, "", 0},
      {"big", true, "99999999999", 99999999999},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(row.Exist(c.field), c.exist) << c.field;
    EXPECT_EQ(row.Get(c.field), c.text) << c.field;
    EXPECT_EQ(row.GetInt(c.field), c.number) << c.field;
    EXPECT_EQ(row.GetInt64(c.field), c.number) << c.field;
  }
  // One key is replaced and one added, so the five entries become six.
  row.Set("id", "7");
  row.Set("new", "x");
  EXPECT_EQ(row.Get("id"), "7");
  EXPECT_EQ(row.Get("new"), "x");
  EXPECT_EQ(row.size(), 6u);
}

class SelectTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the driver's record of sent statements
  // starts empty; the check for exactly one statement relies on that.
  testing::ScriptedDb s_{"scripted-select"};
};

TEST_F(SelectTest, TypedValuesBecomeTextAndLaterSameNamedColumnsWin) {
  using namespace std::chrono;
  // The first part is UTC and 8h the offset: 03:15:00.5 is expected as 11:15:00.5+08:00.
  sql::DateTime at{sys_days{2019y / 12 / 20} + 3h + 15min + 500ms, 8h};
  s_.driver->Play(
      {.columns = {"id", "f", "bit", "at", "id", "", "dec", "n"},
       .rows = {{std::int64_t{1}, 1e6, true, at, Bytes{"second"}, "anon", Bytes{"12.50"}, Null{}},
                {std::uint64_t{2}, 0.5f, false, at, Null{}, "", Bytes{"-1"}, Null{}}}});
  auto [rows, err] = s_.db.Select("SELECT ?", 5);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (OneRow{{"id", "second"},
                             {"f", "1e+06"},
                             {"bit", "true"},
                             {"at", "2019-12-20T11:15:00.5+08:00"},
                             {"", "anon"},
                             {"dec", "12.50"},
                             {"n", ""}}));
  EXPECT_EQ(rows[1].Get("id"), "");  // the later NULL column replaces the earlier 2
  EXPECT_EQ(rows[1].Get("f"), "0.5");
  EXPECT_EQ(rows[1].Get("bit"), "false");
  EXPECT_TRUE(rows[1].Exist("n"));
  EXPECT_EQ(rows[0].GetInt("dec"), 0);
  ASSERT_EQ(s_.driver->sent().size(), 1u);
  EXPECT_EQ(s_.driver->sent()[0].args, sql::Args{5});
}

TEST_F(SelectTest, RowsThatStopPartWayAreAFailure) {
  // Both rows arrive before the error, yet neither is returned. SelectOne fails too, although its
  // row was read, because it runs Select to the end first.
  s_.driver->Play({.columns = {"id"},
                   .rows = {{Bytes{"1"}}, {Bytes{"2"}}},
                   .rows_error = Error::Transient("connection lost", 2013)});
  auto [rows, err] = s_.db.Select("SELECT id FROM t");
  EXPECT_EQ(err, Error::Transient("connection lost", 2013));
  EXPECT_TRUE(rows.empty());
  auto [row, one_err] = s_.db.SelectOne("SELECT id FROM t");
  EXPECT_EQ(one_err, Error::Transient("connection lost", 2013));
  EXPECT_TRUE(row.empty());
}

TEST_F(SelectTest, QueryFailureAndNoRows) {
  s_.driver->Play({.query_error = Error("syntax", 1064)});
  EXPECT_EQ(s_.db.Select("SELEC").err, Error("syntax", 1064));
  EXPECT_EQ(s_.db.SelectOne("SELEC").err, Error("syntax", 1064));

  // Play replaces the whole script, which also clears the earlier query_error. No rows is a
  // success, so callers of SelectOne tell it by the empty row.
  s_.driver->Play({.columns = {"id"}});
  auto [rows, err] = s_.db.Select("SELECT id FROM t");
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(rows.empty());
  auto [row, one_err] = s_.db.SelectOne("SELECT id FROM t");
  EXPECT_TRUE(one_err.ok());
  EXPECT_TRUE(row.empty());
  EXPECT_FALSE(row.Exist("id"));
}

TEST(Select, WithoutPool) {
  Database db;
  EXPECT_FALSE(db.Select("SELECT 1").err.ok());
}

}  // namespace
}  // namespace cr::db
