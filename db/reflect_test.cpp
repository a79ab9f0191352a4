/*
 * Checks how result columns become record fields, starting with the pure steps (a member's kind,
 * the conversion of one value, the narrowing to float) and ending with Database::Query2 run on a
 * scripted driver. The Query2 tests queue a scripted result with Play, run the query into a vector
 * of Player, then look at the records and at what the driver was sent. Play has to come before the
 * query that consumes it. Player is shared by the kind test and the Query2 tests, so a change to
 * its field list affects both.
 */
#include "db/reflect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "db/db.h"
#include "tests/support/scripted_driver.h"

namespace cr::db {
namespace {

using sql::Bytes;
using sql::Null;
using sql::Value;

// The underlying type decides the kind: KindOf unwraps the enumeration to std::int8_t, so a Level
// field is converted and stored as kInt8.
enum class Level : std::int8_t { kLow = 1 };

// Described in its own right, yet as a member of Player it is kOther: a nested record is not
// filled, even from a column that matches its annotation.
struct Inner {
  std::int64_t x = 0;
  static Fields<Inner> SqlFields() { return {{&Inner::x, "x"}}; }
};

struct Player {
  bool active = false;
  std::int8_t small = 0;
  std::int16_t mid = 0;
  std::int32_t num = 0;
  std::int64_t id = 0;
  long wide = 0;
  Level level{};
  float ratio = 0;
  double score = 0;
  std::string name;
  std::uint32_t unsigned_id = 0;
  Inner inner;
  std::string first_alias;
  std::string second_alias;
  // Has kind kText but no annotation, so BuildTagMap gives it no entry. The non-empty default
  // shows that a new record keeps its member initialisers when no column maps to a field.
  std::string unmapped = "keep";
  std::int64_t userid = 0;

  // The order matters: tag maps store positions in this list, and the kind test compares against
  // the same sequence.
  static Fields<Player> SqlFields() {
    return {
        {&Player::active, "active"},
        {&Player::small, "small"},
        {&Player::mid, "mid"},
        {&Player::num, "num"},
        {&Player::id, "id"},
        {&Player::wide, "wide"},
        {&Player::level, "level"},
        {&Player::ratio, "ratio"},
        {&Player::score, "score"},
        {&Player::name, "name"},
        {&Player::unsigned_id, "uid"},
        {&Player::inner, "x"},
        {&Player::first_alias, "alias"},
        {&Player::second_alias, "alias"},
        {&Player::unmapped},
        {&Player::userid, "userid"},
    };
  }
};

TEST(FieldKind, FollowsTheMemberType) {
  auto kinds = reflect_internal::kListType<Player>.describe();
  std::vector<FieldKind> got;
  for (const auto& [kind, sql] : kinds) got.push_back(kind);
  using K = FieldKind;
  // The sixth entry, for the long member, expects a 64-bit long; where long has 32 bits it would
  // be kInt32.
  EXPECT_EQ(got, (std::vector<K>{K::kBool, K::kInt8, K::kInt16, K::kInt32, K::kInt64, K::kInt64,
                                 K::kInt8, K::kFloat32, K::kFloat64, K::kText, K::kOther, K::kOther,
                                 K::kText, K::kText, K::kText, K::kInt64}));
}

TEST(ConvertColumn, Rules) {
  using K = FieldKind;
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  const Value at = sql::DateTime{sys_days{2019y / 12 / 20}, 0min};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    K kind;
    Value v;
    std::optional<FieldValue> want;  // nullopt: field unchanged
  } cases[] = {
      {K::kBool, Bytes{"false"}, false},
      {K::kBool, Bytes{"0"}, true},
      {K::kBool, Bytes{"1"}, true},
      {K::kBool, Bytes{""}, true},
      {K::kBool, Bytes{"FALSE"}, true},
      {K::kBool, Null{}, false},
      {K::kBool, true, true},
      {K::kBool, false, false},
      {K::kInt64, Bytes{"42"}, std::int64_t{42}},
      {K::kInt64, Bytes{"+7"}, std::int64_t{7}},
      {K::kInt64, Bytes{"-3"}, std::int64_t{-3}},
      {K::kInt64, Bytes{"12.0"}, std::nullopt},
      {K::kInt64, Bytes{" 1"}, std::nullopt},
      {K::kInt64, Bytes{"99999999999999999999"}, std::nullopt},
      {K::kInt64, Null{}, std::int64_t{0}},
      {K::kInt64, 42, std::int64_t{42}},
      {K::kInt64, std::uint64_t{18446744073709551615u}, std::nullopt},
      {K::kInt64, 3.0, std::int64_t{3}},
      {K::kInt64, 2.5, std::nullopt},
      {K::kInt64, 1e6, std::nullopt},
      {K::kInt64, 999999.0f, std::int64_t{999999}},
      {K::kInt64, true, std::nullopt},
      {K::kInt64, at, std::nullopt},
      {K::kInt64, std::string("17"), std::int64_t{17}},
      {K::kFloat64, Bytes{"2.5"}, 2.5},
      {K::kFloat64, Bytes{"+2.5e3"}, 2500.0},
      {K::kFloat64, Bytes{".5"}, 0.5},
      {K::kFloat64, Bytes{"-Infinity"}, -inf},
      {K::kFloat64, Bytes{"abc"}, std::nullopt},
      {K::kFloat64, Bytes{"1e400"}, std::nullopt},
      {K::kFloat64, Bytes{"1e-400"}, 0.0},
      {K::kFloat64, Bytes{"0x10"}, std::nullopt},
      {K::kFloat64, Bytes{""}, std::nullopt},
      {K::kFloat64, Null{}, 0.0},
      {K::kFloat64, 0.1f, 0.1},
      {K::kFloat64, std::int64_t{-8}, -8.0},
      {K::kFloat64, true, std::nullopt},
      {K::kText, Bytes{"abc"}, std::string("abc")},
      {K::kText, Null{}, std::string()},
      {K::kText, 1e6, std::string("1e+06")},
      {K::kText, at, std::string("2019-12-20T00:00:00Z")},
      {K::kOther, Bytes{"1"}, std::nullopt},
      {K::kOther, Null{}, std::nullopt},
  };
  // Equality covers the variant's alternative as well as its value, which is why the integer cases
  // spell out std::int64_t. Non-text values pass through their text form: 1e6 becomes "1e+06",
  // which is no strict decimal, and 0.1f yields the double 0.1 rather than the widened float.
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertColumn(c.kind, c.v), c.want)
        << static_cast<int>(c.kind) << " " << sql::ToText(c.v);
  }
  // NaN compares unequal to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(std::get<double>(*ConvertColumn(K::kFloat64, Bytes{"nan"}))));
}

TEST(NarrowToFloat, RoundsToNearestAndOverflowsToInfinity) {
  const float max = std::numeric_limits<float>::max();
  EXPECT_EQ(NarrowToFloat(0.1), 0.1f);
  EXPECT_EQ(NarrowToFloat(-1e300), -std::numeric_limits<float>::infinity());
  // The excess over max is about 3.4e29, well below the half step of 2^103 (about 1e31), so the
  // nearest float is still max.
  EXPECT_EQ(NarrowToFloat(static_cast<double>(max) * (1 + 1e-9)), max);
  EXPECT_TRUE(std::isnan(NarrowToFloat(std::nan(""))));
}

class Query2Test : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so the counts of sent statements below
  // start from a fresh ScriptedDb.
  testing::ScriptedDb s_{"scripted-query2"};
};

TEST_F(Query2Test, ShapeFailuresRunNothing) {
  std::vector<Player> players;
  Player one;
  std::vector<std::string> texts;
  std::vector<Player>* null_list = nullptr;
  std::vector<int> ints;
  // Its address is a pointer to an array, not to a std::vector, so it fails at the second check.
  Player array[2];
  struct Case {
    Target target;
    std::string_view want;
  } cases[] = {
      {Target(players), "is not pointer"},
      {Target(one), "is not pointer"},
      {Target(null_list), "is not pointer"},
      {Target(), "is not pointer"},
      {Target(&one), "is not slice pointer"},
      {Target(&array), "is not slice pointer"},
      {Target(&texts), "is not struct slice pointer"},
      {Target(&ints), "is not struct slice pointer"},
  };
  for (Case& c : cases) {
    Error err = s_.db.Query2("SELECT 1", c.target);
    EXPECT_EQ(err, Error(std::string(c.want))) << c.want;
  }
  // Query2 returns the shape error before it calls Query, so no statement reaches the driver.
  EXPECT_TRUE(s_.driver->sent().empty());
}

TEST_F(Query2Test, FillsFieldsByAnnotation) {
  s_.driver->Play({
      .columns = {"active", "small", "mid", "num", "id", "wide", "level", "ratio", "score", "name",
                  "uid", "x", "alias", "UserId", "unknown"},
      .rows = {{Bytes{"0"}, Bytes{"200"}, Bytes{"40000"}, Bytes{"4294967297"}, Bytes{"42"},
                std::int64_t{-5}, Bytes{"1"}, Bytes{"0.1"}, Bytes{"2.5"}, Bytes{"ann"}, Bytes{"9"},
                Bytes{"3"}, Bytes{"both"}, Bytes{"8"}, Bytes{"?"}}},
  });
  // Starts with three records so that the size of 1 afterwards proves replacement rather than
  // appending.
  std::vector<Player> players(3);
  ASSERT_TRUE(s_.db.Query2("SELECT ...", &players, 1, "a").ok());
  ASSERT_EQ(players.size(), 1u);
  const Player& p = players[0];
  EXPECT_TRUE(p.active);
  // Integers are parsed as 64-bit and then keep their low bits: 200 - 256 = -56, 40000 - 65536 =
  // -25536, and 4294967297 = 2^32 + 1 leaves 1.
  EXPECT_EQ(p.small, -56);
  EXPECT_EQ(p.mid, -25536);
  EXPECT_EQ(p.num, 1);
  EXPECT_EQ(p.id, 42);
  EXPECT_EQ(p.wide, -5);
  EXPECT_EQ(p.level, Level::kLow);
  EXPECT_EQ(p.ratio, 0.1f);
  EXPECT_EQ(p.score, 2.5);
  EXPECT_EQ(p.name, "ann");
  // The column does find this field's position, but ConvertColumn gives nullopt for kOther, so
  // nothing is stored.
  EXPECT_EQ(p.unsigned_id, 0u);
  EXPECT_EQ(p.inner.x, 0);
  EXPECT_EQ(p.first_alias, "");
  // Both fields carry "alias"; the entry for position 12 is overwritten with 13, so the later
  // field alone receives the value.
  EXPECT_EQ(p.second_alias, "both");
  EXPECT_EQ(p.unmapped, "keep");
  EXPECT_EQ(p.userid, 0);  // UserId is another name than userid
  ASSERT_EQ(s_.driver->sent().size(), 1u);
  EXPECT_EQ(s_.driver->sent()[0].args, (sql::Args{1, "a"}));
}

TEST_F(Query2Test, SameNamedColumnsApplyInOrder) {
  // Later wins; a later failed conversion keeps the earlier value; a later NULL resets to zero.
  s_.driver->Play(
      {.columns = {"id", "id", "score", "score", "name", "name"},
       .rows = {{Bytes{"1"}, Bytes{"2"}, Bytes{"1.5"}, Bytes{"abc"}, Bytes{"a"}, Null{}}}});
  std::vector<Player> players;
  ASSERT_TRUE(s_.db.Query2("SELECT ...", &players).ok());
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0].id, 2);
  EXPECT_EQ(players[0].score, 1.5);
  EXPECT_EQ(players[0].name, "");
}

TEST_F(Query2Test, EmptyResultReplacesFailureKeeps) {
  std::vector<Player> players(2);
  // A marker value: the checks below would notice if a failed query touched the records and not
  // just the vector's size.
  players[0].id = 5;

  s_.driver->Play({.query_error = Error("no such table", 1146)});
  EXPECT_EQ(s_.db.Query2("SELECT ...", &players), Error("no such table", 1146));
  ASSERT_EQ(players.size(), 2u);
  EXPECT_EQ(players[0].id, 5);

  // One row arrives before the cursor fails. The partly built list is dropped before MoveInto, so
  // the caller's two records stay.
  s_.driver->Play({.columns = {"id"}, .rows = {{Bytes{"1"}}}, .rows_error = Error("lost", 2013)});
  EXPECT_EQ(s_.db.Query2("SELECT ...", &players), Error("lost", 2013));
  ASSERT_EQ(players.size(), 2u);
  EXPECT_EQ(players[0].id, 5);

  // A result without rows is a success, so the empty new list replaces the old content.
  s_.driver->Play({.columns = {"id"}});
  EXPECT_TRUE(s_.db.Query2("SELECT ...", &players).ok());
  EXPECT_TRUE(players.empty());
}

}  // namespace
}  // namespace cr::db
