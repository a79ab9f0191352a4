#include "platform/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace cr {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Ownership moves with the object, and each descriptor is closed exactly once: when its last
// owner is destroyed or given another descriptor.
TEST(Fd, ClosesOnceWhereOwnershipEnds) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int a = pipe_fds[0], b = pipe_fds[1];
  {
    Fd first(a);
    Fd moved(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(moved.get(), a);
    Fd other(b);
    moved = std::move(other);  // closes a, takes b
    EXPECT_FALSE(IsOpen(a));
    EXPECT_TRUE(IsOpen(b));
  }
  EXPECT_FALSE(IsOpen(b));
  EXPECT_FALSE(Fd(-1).valid());
}

}  // namespace
}  // namespace cr
