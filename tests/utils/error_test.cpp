#include "utils/error.hpp"

#include <gtest/gtest.h>

namespace ravlin {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("value {} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  const int x = TRY_CTX(parse_positive(v), "failed to double");
  return x * 2;
}

Result<void> check(int v) {
  TRY_VOID(parse_positive(v));
  return {};
}

TEST(Error, ContextBecomesTopLevelMessageAndChainIsKept) {
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to double");
  EXPECT_EQ(r.error().root_cause(), "value -1 is not positive");
  EXPECT_EQ(r.error().full_message(), "failed to double: value -1 is not positive");
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_TRUE(check(1));
  EXPECT_EQ(check(0).error().message(), "value 0 is not positive");
}

TEST(Error, OsErrorTextNamesTheNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_errno("open x", 21).message(), "open x: Is a directory (os error 21)");
}

}  // namespace
}  // namespace ravlin
