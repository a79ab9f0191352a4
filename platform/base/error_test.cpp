#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace cr {
namespace {

// A layer that rewrites a failure's text or kind keeps what the driver found: its code and the
// privilege mark; a success stays a success.
TEST(Error, RewritesKeepCodeAndPrivilegeMark) {
  const Error denied = Error::Privilege("Error 1142 (42000): INSERT command denied", 1142);
  struct Case {
    const char* name;
    Error err;
    bool privilege;
    ErrorKind kind;
  } cases[] = {
      {"as made", denied, true, ErrorKind::kPermanent},
      {"new text", denied.WithMessage("dead letter not written"), true, ErrorKind::kPermanent},
      {"held", denied.WithKind(ErrorKind::kTransient), true, ErrorKind::kTransient},
      {"not a privilege", Error::Transient("Error 1205 (HY000): Lock wait", 1205).WithMessage("x"),
       false, ErrorKind::kTransient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.err.ok());
    EXPECT_EQ(c.err.privilege(), c.privilege);
    EXPECT_EQ(c.err.kind(), c.kind);
    EXPECT_NE(c.err.code(), 0);
  }
  EXPECT_EQ(denied.WithMessage("dead letter not written").message(), "dead letter not written");
  EXPECT_EQ(denied.WithKind(ErrorKind::kTransient).message(), denied.message());
  EXPECT_TRUE(Error().WithMessage("text").ok());
  EXPECT_TRUE(Error().WithMessage("text").message().empty());
  EXPECT_TRUE(Error().WithKind(ErrorKind::kTransient).ok());
  EXPECT_FALSE(Error().WithKind(ErrorKind::kTransient).transient());
}

}  // namespace
}  // namespace cr
