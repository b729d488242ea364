#include "os/environment.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/scoped_env.hpp"

namespace ravlin::os {
namespace {

constexpr const char* kName = "RAVLIN_OS_TEST_VARIABLE";

bool in_block(const std::string& entry) {
  for (char** e = environment_block(); e != nullptr && *e != nullptr; ++e)
    if (entry == *e) return true;
  return false;
}

// Callers tell an unset variable from an empty one (an empty PATH is kept as
// it is), and take bytes that are not UTF-8 as they are.
TEST(Environment, AVariableAsItIsSetAndNothingWhenUnset) {
  testing::ScopedEnv env;
  env.unset(kName);
  EXPECT_EQ(environment_variable(kName), std::nullopt);
  env.set(kName, "");
  EXPECT_EQ(environment_variable(kName), "");
  const std::string raw = " a value\xff ";
  env.set(kName, raw);
  EXPECT_EQ(environment_variable(kName), raw);
  EXPECT_TRUE(in_block(std::string(kName) + "=" + raw));
  env.unset(kName);
  EXPECT_FALSE(in_block(std::string(kName) + "=" + raw));
}

}  // namespace
}  // namespace ravlin::os
