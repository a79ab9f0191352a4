/*
 * Checks how cancellation travels down a tree of contexts, then blocking waits, cancel callbacks
 * and the wait group. Each test makes its own contexts or wait group, so none depends on another
 * having run. Threads are std::jthread, which joins when destroyed, and are declared after the
 * locals they use, so those locals outlive them.
 */
#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/base/waitgroup.h"

namespace cr {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background();
  auto [parent, cancel_parent] = Context::WithCancel(root);
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  cancel_parent();  // a second cancel does nothing
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(root.Done());
}

TEST(Context, DerivedFromCancelledIsCancelled) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, unused] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

// A long-lived parent forgets each child once it is cancelled or dropped; what is still alive
// keeps being reached, also through a child that has no handle left.
TEST(Context, ParentHoldsOnlyLiveChildren) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  // Even rounds leave the parent through Cancel, odd ones through the state's destructor at the
  // end of the round; the cancel function holds only a weak pointer, so it keeps no child alive.
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel_child] = Context::WithCancel(parent);
    if (i % 2 == 0) cancel_child();
  }
  EXPECT_EQ(parent.LiveChildren(), 0u);

  auto [kept, cancel_kept] = Context::WithCancel(parent);
  std::optional<Context> middle;
  std::function<void()> cancel_middle;
  std::tie(middle, cancel_middle) = Context::WithCancel(parent);
  // The grandchild's state owns its parent's state, so middle stays registered after its handle is
  // reset. The count of 2 is kept and middle; the grandchild is listed under middle.
  auto [grandchild, cancel_grandchild] = Context::WithCancel(*middle);
  middle.reset();
  EXPECT_EQ(parent.LiveChildren(), 2u);

  cancel_parent();
  EXPECT_TRUE(kept.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(parent.LiveChildren(), 0u);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  std::jthread canceller([cancel = cancel] { cancel(); });
  ctx.Wait();
  // The flag is tested before any waiting, so a zero timeout still reports true.
  EXPECT_TRUE(ctx.WaitFor(0ms));
}

TEST(Context, OnCancelRunsOnceAndNotAfterReset) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int kept = 0, dropped = 0;
  auto keep = ctx.OnCancel([&] { ++kept; });
  auto drop = ctx.OnCancel([&] { ++dropped; });
  drop.Reset();
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // Already cancelled: the callback runs inside OnCancel and the returned handle is empty.
  auto after = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(WaitGroup, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  std::atomic<int> finished = 0;
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) {
    // Counted before the thread starts, or Wait could see zero too early.
    wg.Add(1);
    workers.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 4);
}

TEST(WaitGroup, WaitUntilGivesUpAtItsDeadline) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitUntil(std::chrono::steady_clock::now()));  // zero: true at once
  wg.Add(1);
  EXPECT_FALSE(wg.WaitUntil(std::chrono::steady_clock::now() + 10ms));
  // The long deadline is only an upper bound; Done ends the wait.
  std::jthread done([&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitUntil(std::chrono::steady_clock::now() + 60s));
}

}  // namespace
}  // namespace cr
