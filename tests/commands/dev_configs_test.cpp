#include "commands/dev_configs.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "logging/capture.hpp"
#include "state/agent_limits.hpp"
#include "state/preferences.hpp"
#include "wire/json.hpp"

namespace ravlin::commands::dev_configs {
namespace {

using test::CommandHarness;

wire::Value json_of(const Answer& answer) {
  EXPECT_TRUE(answer.has_value()) << answer.error();
  if (!answer) return nullptr;
  return wire::parse(*answer).value_or(wire::Value());
}

// The environment settings first, the agent limits second, as the panel lists them.
TEST(DeveloperSettings, SchemasAndValuesOfEveryRecord) {
  CommandHarness h;
  const wire::Value schemas = json_of(h.call("dev_configs_schemas"));
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[0]["name"], "RavlinEnvSettings");
  EXPECT_EQ(schemas[1]["name"], "UserPreferences");
  EXPECT_FALSE(schemas[1]["fields"].empty());

  const wire::Value values = json_of(h.call("dev_configs_values"));
  ASSERT_TRUE(values.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : values.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"RavlinEnvSettings", "UserPreferences"}));
  EXPECT_EQ(values["UserPreferences"], wire::to_value(state::agent_limits::UserPreferences{}));
}

// The record is replaced whole: limits the value leaves out return to their defaults.
TEST(DeveloperSettings, SetReplacesTheWholeRecord) {
  CommandHarness h;
  ASSERT_TRUE(state::preferences::write(h.app, [&](auto& p) { p.config_dir = (h.tmp / "config").string(); }));
  ASSERT_TRUE(state::agent_limits::write(h.app, state::agent_limits::Update::output_tokens(1000)));
  h.events->clear();
  EXPECT_EQ(h.call("dev_config_set", R"({"structName":"UserPreferences","value":{"maxIterations":50}})"),
            Answer("null"));
  state::agent_limits::UserPreferences expected;
  expected.max_iterations = 50;
  EXPECT_EQ(state::agent_limits::try_read(h.app), expected);
  EXPECT_EQ(h.events->names(), std::vector<std::string>{"user_preferences_changed"});
  EXPECT_EQ(json_of(h.call("dev_configs_values"))["UserPreferences"]["maxIterations"], 50);
}

TEST(DeveloperSettings, SetRefusals) {
  CommandHarness h;
  logging::LogCapture logs;
  // Names are compared exactly; an unknown one is answered without the command-error line.
  EXPECT_EQ(h.call("dev_config_set", R"({"structName":"userpreferences","value":{}})"),
            Answer(std::unexpected(std::string("dev_config_set: unknown configurable: userpreferences"))));
  EXPECT_FALSE(logs.contains("command error"));
  // The record's own refusal is captured.
  auto answer = h.call("dev_config_set", R"({"structName":"UserPreferences","value":{"maxIterations":"x"}})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().rfind("Configurable UserPreferences: invalid payload: ", 0), 0u) << answer.error();
  EXPECT_TRUE(logs.contains("command error"));
  // A null value counts as missing, refused before the registry is walked.
  EXPECT_EQ(
      h.call("dev_config_set", R"({"structName":"UserPreferences","value":null})"),
      Answer(std::unexpected(std::string("invalid args `value` for command `dev_config_set`: missing field `value`"))));
  EXPECT_EQ(state::agent_limits::try_read(h.app), state::agent_limits::UserPreferences{});
}

}  // namespace
}  // namespace ravlin::commands::dev_configs
