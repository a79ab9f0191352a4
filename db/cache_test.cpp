/*
 * Exercises the two-level cache through its public calls: a table of short step lists checks group
 * choice, replacement, removal and Init, and separate tests cover how values are stored, values
 * that call back into the cache, the process-wide instance and concurrent use. Outside the
 * process-wide test each case builds a local cache, so no entries leak between cases. IntOf turns
 * a read into a plain int, so a missing value and a wrong one fail the same comparison.
 */
#include "db/cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cr::db {
namespace {

// The int stored in `v`, or -1 when it holds no value (or another kind).
int IntOf(const std::any& v) {
  // The pointer form of any_cast gives null for an empty any or another type, where the value form
  // would throw. A stored -1 would look like no value, so the tests store none.
  const int* i = std::any_cast<int>(&v);
  return i ? *i : -1;
}

TEST(Cache, GroupsAndInit) {
  // Each case runs its steps on a fresh cache and then reads `key` from `group` (none: the default
  // group); -1 means no value.
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas below capture nothing and reach state only through the
    // cache passed in.
    void (*steps)(cache&);
    // Holds at most two names, since the read in the loop passes on no more than the first two.
    std::vector<std::string> group;
    std::string key;
    int want;
  };
  const Case cases[] = {
      {"fresh cache has nothing", [](cache&) {}, {}, "k", -1},
      {"fresh cache has nothing in default", [](cache&) {}, {"default"}, "k", -1},
      {"set without group, get without group", [](cache& c) { c.Set("k", 1); }, {}, "k", 1},
      {"set without group is default", [](cache& c) { c.Set("k", 1); }, {"default"}, "k", 1},
      {"set in default, get without group", [](cache& c) { c.Set("k", 1, "default"); }, {}, "k", 1},
      {"set in g, get without group", [](cache& c) { c.Set("k", 1, "g"); }, {}, "k", -1},
      {"set in g, get in g", [](cache& c) { c.Set("k", 1, "g"); }, {"g"}, "k", 1},
      {"set in g and h stores into g", [](cache& c) { c.Set("k", 1, "g", "h"); }, {"g"}, "k", 1},
      {"set in g and h leaves h", [](cache& c) { c.Set("k", 1, "g", "h"); }, {"h"}, "k", -1},
      {"get in g and h reads g", [](cache& c) { c.Set("k", 1, "g"); }, {"g", "h"}, "k", 1},
      {"get in a missing group", [](cache& c) { c.Set("k", 1); }, {"none"}, "k", -1},
      {"set replaces",
       [](cache& c) {
         c.Set("k", 1);
         c.Set("k", 2);
       },
       {},
       "k",
       2},
      {"del removes",
       [](cache& c) {
         c.Set("k", 1, "g");
         c.Del("k", "g");
       },
       {"g"},
       "k",
       -1},
      {"del in another group keeps",
       [](cache& c) {
         c.Set("k", 1);
         c.Del("k", "g");
       },
       {},
       "k",
       1},
      {"del of a missing key keeps others",
       [](cache& c) {
         c.Set("k", 1);
         c.Del("m");
       },
       {},
       "k",
       1},
      {"empty text is a key", [](cache& c) { c.Set("", 3); }, {}, "", 3},
      {"empty text is a group", [](cache& c) { c.Set("k", 4, ""); }, {""}, "k", 4},
      {"empty group is not default", [](cache& c) { c.Set("k", 4, ""); }, {}, "k", -1},
      {"init drops default",
       [](cache& c) {
         c.Set("k", 1);
         c.Set("m", 2, "g");
         c.Init();
       },
       {},
       "k",
       -1},
      {"init keeps other groups",
       [](cache& c) {
         c.Set("k", 1);
         c.Set("m", 2, "g");
         c.Init();
       },
       {"g"},
       "m",
       2},
      {"default is usable after init",
       [](cache& c) {
         c.Init();
         c.Set("k", 5);
       },
       {},
       "k",
       5},
  };
  for (const Case& tc : cases) {
    cache c;
    tc.steps(c);
    // Get takes its group names as a parameter pack, fixed at compile time, so a list of run-time
    // length needs one call per length. With {"g", "h"} the last branch runs and the cache reads
    // from "g".
    std::any got = tc.group.empty()       ? c.Get(tc.key)
                   : tc.group.size() == 1 ? c.Get(tc.key, tc.group[0])
                                          : c.Get(tc.key, tc.group[0], tc.group[1]);
    EXPECT_EQ(IntOf(got), tc.want) << tc.name;
  }
}

TEST(Cache, StoresValuesAsGivenAnEmptyOneReadingAsNoValue) {
  cache c;
  c.Set("k", 1);
  c.Set("k", std::any());  // an empty value replaces the earlier one, like any other value
  EXPECT_FALSE(c.Get("k").has_value());

  auto shared = std::make_shared<std::string>("before");
  c.Set("p", shared);
  *shared = "after";
  auto got = std::any_cast<std::shared_ptr<std::string>>(c.Get("p"));
  // Pointer equality: the cache copied the shared_ptr, not the string, which is why the later
  // write of "after" shows through.
  EXPECT_EQ(got, shared);
  EXPECT_EQ(*got, "after");

  // A bare literal would be stored as const char*, and the any_cast to std::string below would
  // throw.
  c.Set("s", std::string("text"), "g");
  EXPECT_EQ(std::any_cast<std::string>(c.Get("s", "g")), "text");
}

// A value whose copy and destruction use the cache, as a value holding a handle back to it might.
struct UsesTheCache {
  cache* c;
  explicit UsesTheCache(cache* cc) : c(cc) {}
  // Declaring this constructor leaves the type without a move constructor, so putting a temporary
  // into a std::any copies it and calls Get too.
  UsesTheCache(const UsesTheCache& other) : c(other.c) { (void)c->Get("k"); }
  ~UsesTheCache() { (void)c->Get("k"); }
};

TEST(Cache, ValuesMayUseTheCacheWhenCopiedOrDestroyed) {
  cache c;
  c.Set("a", UsesTheCache(&c), "g");
  (void)c.Get("a", "g");  // copy
  c.Set("a", 1, "g");     // replace
  c.Set("b", UsesTheCache(&c));
  c.Del("b");
  c.Set("d", UsesTheCache(&c));
  // Drops "d" with the rest of the default group. By now "a" holds an int and "b" is gone, so no
  // UsesTheCache is left to call into `c` while `c` itself is being destroyed.
  c.Init();
  EXPECT_EQ(IntOf(c.Get("a", "g")), 1);  // reached only when none of the above deadlocked
}

TEST(Cache, ProcessWideCacheHasTheDefaultGroup) {
  EXPECT_EQ(&Cache(), &Cache());
  Cache().Set("process-wide", 7);
  EXPECT_EQ(IntOf(Cache().Get("process-wide", "default")), 7);
  // The instance outlives this test, so the key is taken out again for whatever runs later in the
  // process.
  Cache().Del("process-wide");
}

TEST(Cache, ConcurrentSetGetDelInitFromSeveralThreads) {
  cache c;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  {
    // A jthread joins in its destructor, so leaving this scope waits for every worker before the
    // results are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&c, t] {
        // Threads 0, 3 and 6 share g0, 1, 4 and 7 share g1, 2 and 5 share g2, so writers meet on
        // the same 17 keys.
        const std::string group = fmt::format("g{}", t % 3);
        for (int i = 0; i < kRounds; ++i) {
          const std::string key = fmt::format("k{}", i % 17);
          c.Set(key, std::make_shared<int>(i), group);
          (void)c.Get(key, group);
          (void)c.Get(key);
          if (i % 5 == 0) c.Del(key, group);
          if (i % 7 == 0) c.Set(key, i);
          // Runs at i = 0, 101, ... 1919, 20 times per thread, emptying the default group while
          // other threads use it.
          if (i % 101 == 0) c.Init();
        }
        // Init leaves "results" alone, and one key per thread keeps the workers from overwriting
        // each other.
        c.Set(fmt::format("done-{}", t), t, "results");
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(IntOf(c.Get(fmt::format("done-{}", t), "results")), t);
  }
}

}  // namespace
}  // namespace cr::db
