// The test build with compiled-in values and a profile pointing at loopback
// addresses (tests/env/CMakeLists.txt): what a release build resolves.
#include <gtest/gtest.h>

#include "env/config.hpp"
#include "env/env.hpp"
#include "env/sources.hpp"
#include "env_test_support.hpp"

namespace ravlin::env {
namespace {

using testing_support::CleanEnv;

TEST(LoopbackBuild, EmptyEnvironmentResolvesCompiledInThenProfileThenDefaults) {
  CleanEnv env;
  RavlinEnvSettings expected;
  expected.vite_server_url = "http://127.0.0.1:47001/";  // compiled-in beats the profile
  expected.submitted_feedback_dsn = "test_feedback_token";
  expected.sentry_dsn = "http://profilekey@127.0.0.1:47998/5";  // compiled-in is blank: the profile's
  expected.ravlin_env = "prod";                                 // compiled " prod ", trimmed, beats "production"
  expected.ravlin_version = "0.33.1";
  expected.debug_skip_restore_all = true;                    // JSON boolean in the profile
  expected.record_completions = false;                       // the string "true" does not count
  expected.vite_ravlin_filesystem = false;                   // nor does the number 1
  expected.default_evolve_model = "";                        // a number is passed over
  expected.default_evolve_provider = "";                     // so is an array
  expected.default_summary_provider = "";                    // and an object
  expected.default_summary_model = "profile-summary-model";  // trimmed
  expected.ollama_api_base = "";                             // blank string: the default
  expected.openai_compatible_api_base = "";                  // null: the default
  expected.vite_posthog_key = "phc_loopbacktest";
  expected.vite_posthog_host = "http://127.0.0.1:47997";
  EXPECT_EQ(RavlinEnvSettings::resolve(), expected);
}

TEST(LoopbackBuild, SourcesGiveTrimmedCompiledInValuesForTheFiveKeysOnly) {
  EXPECT_EQ(sources::build_embed("RAVLIN_ENV"), "prod");
  EXPECT_EQ(sources::build_embed("SENTRY_DSN"), std::nullopt);  // blank
  EXPECT_EQ(sources::build_embed("OPENAI_API_KEY"), std::nullopt);
  auto profile = sources::build_profile();
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ((*profile)["RAVLIN_ENV"], "production");
}

TEST(LoopbackBuild, EnvironmentBeatsCompiledInAndProfile) {
  CleanEnv env;
  env.set("VITE_SERVER_URL", "  http://127.0.0.1:48000  ")
      .set("RAVLIN_ENV", "\tstaging ")
      .set("VITE_POSTHOG_HOST", "http://127.0.0.1:48001");
  const auto s = RavlinEnvSettings::resolve();
  EXPECT_EQ(s.vite_server_url, "http://127.0.0.1:48000");
  EXPECT_EQ(s.ravlin_env, "staging");
  EXPECT_EQ(s.vite_posthog_host, "http://127.0.0.1:48001");
}

TEST(LoopbackBuild, BlankEnvironmentValueFallsThroughToCompiledIn) {
  CleanEnv env;
  env.set("RAVLIN_ENV", "   ");
  EXPECT_EQ(ravlin_env(), "prod");
  EXPECT_EQ(ravlin_version(), "0.33.1");
}

TEST(LoopbackBuild, BooleanInEnvironmentDecidesEvenWhenFalse) {
  CleanEnv env;
  env.set("DEBUG_SKIP_RESTORE_ALL", "0");
  EXPECT_FALSE(RavlinEnvSettings::resolve().debug_skip_restore_all);
  env.set("DEBUG_SKIP_RESTORE_ALL", "   ");  // blank counts as unset: the profile decides
  EXPECT_TRUE(RavlinEnvSettings::resolve().debug_skip_restore_all);
}

TEST(LoopbackBuild, UrlAccessorsStripTrailingSlashesOfTheCompiledInOrigin) {
  CleanEnv env;
  EXPECT_EQ(web_server_url().value(), "http://127.0.0.1:47001");
  EXPECT_EQ(feedback_url().value(), "http://127.0.0.1:47001/api/feedback");
  EXPECT_EQ(sentry_dsn(), "http://profilekey@127.0.0.1:47998/5");
}

TEST(LoopbackBuild, DebugTextHidesTokensAndKeys) {
  CleanEnv env;
  env.set("OPENAI_API_KEY", "sk-live-secret-value");
  const std::string text = config::debug_string(RavlinEnvSettings::resolve());
  EXPECT_EQ(text.find("sk-live-secret-value"), std::string::npos);
  EXPECT_EQ(text.find("test_feedback_token"), std::string::npos);
  EXPECT_EQ(text.find("profilekey"), std::string::npos);
  EXPECT_EQ(text.find("phc_loopbacktest"), std::string::npos);
  EXPECT_NE(text.find("openaiApiKey: <redacted>"), std::string::npos);
  EXPECT_NE(text.find("openrouterApiKey: \"\""), std::string::npos);
  EXPECT_NE(text.find("viteServerUrl: \"http://127.0.0.1:47001/\""), std::string::npos);
}

}  // namespace
}  // namespace ravlin::env
