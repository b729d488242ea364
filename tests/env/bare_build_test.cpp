// The test build without compiled-in values and without a profile
// (tests/env/CMakeLists.txt): the environment and the built-in defaults.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "env/config.hpp"
#include "env/env.hpp"
#include "env/sources.hpp"
#include "env_test_support.hpp"
#include "platform/app.hpp"
#include "process/process.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::env {
namespace {

using testing_support::CleanEnv;
namespace fs = std::filesystem;

TEST(BareBuild, EmptyEnvironmentGivesBuiltInDefaults) {
  CleanEnv env;
  EXPECT_EQ(sources::build_profile(), std::nullopt);  // empty text does not parse
  EXPECT_EQ(sources::build_embed("VITE_SERVER_URL"), std::nullopt);
  const auto s = RavlinEnvSettings::resolve();
  EXPECT_EQ(s, RavlinEnvSettings::defaults());
  // The literals pin the defaults themselves; the comparison above would still hold if defaults()
  // and resolve() changed together.
  EXPECT_EQ(s.ravlin_env, "prod");
  EXPECT_EQ(s.ravlin_version, "unknown");
  EXPECT_EQ(s.evolution_memory_strategy, "retention");
  EXPECT_EQ(s.vite_posthog_host, config::kDefaultPosthogHost);
}

TEST(BareBuild, EveryFieldReadsItsOwnVariable) {
  CleanEnv env;
  // Each text value carries the name of its variable, so a field that read another field's
  // variable would show the wrong name. The kind decides which member pointer is used, f.text for
  // strings or f.flag for booleans.
  for (const auto& f : config::fields())
    env.set(std::string(f.variable), f.kind == config::FieldKind::Text ? "v-" + std::string(f.variable) : "yes");
  const auto s = RavlinEnvSettings::resolve();
  for (const auto& f : config::fields()) {
    if (f.kind == config::FieldKind::Text) {
      EXPECT_EQ(s.*f.text, "v-" + std::string(f.variable)) << f.json_key;
    } else {
      EXPECT_TRUE(s.*f.flag) << f.json_key;
    }
  }
}

// The settings that hold secrets are read from this process's environment
// and from nowhere else a child could see: no child inherits their variables.
TEST(BareBuild, SecretSettingsNeverReachAChild) {
  CleanEnv env;
  for (const auto& f : config::fields()) {
    // The secret mark in the field table and the process module's own answer must agree for every
    // field, booleans included. A new setting that holds a secret therefore has to be known in
    // both places.
    EXPECT_EQ(process::is_secret_variable(f.variable), f.secret) << f.variable;
    if (f.kind == config::FieldKind::Text) env.set(std::string(f.variable), "value-of-" + std::string(f.variable));
  }
  // The child prints the environment it was given, so its output shows directly what was
  // inherited.
  auto printed = process::run(process::Command("env"));
  ASSERT_TRUE(printed && printed->status.success());
  for (const auto& f : config::fields()) {
    if (f.kind != config::FieldKind::Text) continue;
    // Checked in both directions: a secret value must be missing, and an ordinary one must be
    // present, so a child started with an empty environment would fail as well. Booleans were
    // given no value above and are skipped.
    const bool seen = printed->stdout_text.find("value-of-" + std::string(f.variable)) != std::string::npos;
    EXPECT_EQ(seen, !f.secret) << f.variable;
  }
}

TEST(BareBuild, BooleanSpellings) {
  struct Case {
    const char* value;
    bool expected;
  };
  // Surrounding whitespace is removed first; then only true, TRUE, yes, YES and 1 count as true.
  // The comparison is not case-insensitive: "True" and "tRUE" are false, and so is any other text
  // here, such as "on" or "2", without an error.
  const Case cases[] = {
      {"true", true},   {"TRUE", true},  {"yes", true},  {"  yes  ", true}, {"YES", true},
      {"1", true},      {"True", false}, {"Yes", false}, {"on", false},     {"2", false},
      {"false", false}, {"0", false},    {"y", false},   {"tRUE", false},   {"\t1\n", true},
  };
  for (const auto& c : cases) {
    // A new environment for each round, so no value carries over from the case before.
    CleanEnv env;
    env.set("RAVLIN_RECORD_COMPLETIONS", c.value);
    EXPECT_EQ(RavlinEnvSettings::resolve().record_completions, c.expected) << '"' << c.value << '"';
  }
}

TEST(BareBuild, TextSettingsAreTrimmedAndBlankIsUnset) {
  CleanEnv env;
  // A value of whitespace alone counts as unset. What follows depends on the setting: the evolve
  // model has no value at all, while the environment name falls back to "prod", as the second half
  // shows.
  env.set("RAVLIN_ENV", "  staging\t").set("EVOLVE_MODEL", " \t ").set("SUMMARY_MODEL", " m1 ");
  EXPECT_EQ(ravlin_env(), "staging");
  EXPECT_EQ(default_evolve_model(), std::nullopt);
  EXPECT_EQ(default_summary_model(), "m1");
  env.set("RAVLIN_ENV", "   ");
  EXPECT_EQ(ravlin_env(), "prod");
}

TEST(BareBuild, InvalidUtf8CountsAsUnset) {
  CleanEnv env;
  // The byte 0xff never occurs in UTF-8. The whole value is dropped, not just the bad byte, so the
  // result is the default and not "1.0".
  env.set("RAVLIN_VERSION", "1.0\xff");
  EXPECT_EQ(ravlin_version(), "unknown");
}

TEST(BareBuild, EveryAccessorResolvesAfresh) {
  CleanEnv env;
  // Read once before the variable is set: an accessor that kept its first answer would fail on the
  // next read.
  EXPECT_EQ(logfile(), std::nullopt);
  env.set("RAVLIN_LOGFILE", " /tmp/x.log ");
  EXPECT_EQ(logfile(), "/tmp/x.log");
  env.set("OPENAI_API_KEY", "k1").set("OPENROUTER_API_KEY", "k2").set("VLLM_API_KEY", " k3 ");
  EXPECT_EQ(openai_api_key(), "k1");
  EXPECT_EQ(openrouter_api_key(), "k2");
  testing::TempDir tmp;
  // The folders lie under the temporary directory, so the handle does not point at the user's own
  // home.
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  EXPECT_EQ(openai_api_key_for_app(app), "k1");
  EXPECT_EQ(openrouter_api_key_for_app(app), "k2");
  EXPECT_EQ(openai_compatible_api_key_for_app(app), "k3");
  // Changed after the handle was created and the key was read, so both the plain accessor and the
  // one taking the handle must look at the environment again.
  env.set("OPENAI_API_KEY", "k4");
  EXPECT_EQ(openai_api_key(), "k4");
  EXPECT_EQ(settings_from_app(&app).openai_api_key, "k4");
  EXPECT_EQ(sentry_dsn(), std::nullopt);
}

TEST(BareBuild, WebServerUrl) {
  struct Case {
    const char* value;
    const char* web;
    const char* feedback;
  };
  // Whitespace goes first, then every trailing slash, and the feedback path is appended to what
  // remains; a path such as /base is kept. A lone "/" leaves an empty origin, which is still a
  // value and not the error that a blank variable gives in the next test.
  const Case cases[] = {
      {"http://127.0.0.1:47001", "http://127.0.0.1:47001", "http://127.0.0.1:47001/api/feedback"},
      {" http://127.0.0.1:47001/// ", "http://127.0.0.1:47001", "http://127.0.0.1:47001/api/feedback"},
      {"http://127.0.0.1:47001/base/", "http://127.0.0.1:47001/base", "http://127.0.0.1:47001/base/api/feedback"},
      {"/", "", "/api/feedback"},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    env.set("VITE_SERVER_URL", c.value);
    EXPECT_EQ(web_server_url().value(), c.web) << c.value;
    EXPECT_EQ(feedback_url().value(), c.feedback) << c.value;
  }
}

TEST(BareBuild, UrlAccessorsFailWhenNotConfigured) {
  CleanEnv env;
  // A blank value counts as unset, so both accessors fail, each with its own message.
  env.set("VITE_SERVER_URL", "  ");
  EXPECT_EQ(web_server_url().error().message(), "ravlin web server URL not configured (VITE_SERVER_URL)");
  EXPECT_EQ(feedback_url().error().message(), "sending feedback not configured (url)");
}

TEST(BareBuild, AppDataDirFromVariableCreatesMissingParentsPrivately) {
  CleanEnv env;
  testing::TempDir tmp;
  // None of the three levels exists yet. The modes of the first and the last are checked below,
  // since the parents made on the way must be as private as the directory itself.
  const fs::path dir = tmp / "a/b/c";
  env.set(std::string(kAppDataDirVar), " " + dir.string() + " ");
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp / "home")});
  EXPECT_EQ(app_data_dir(app).value(), dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(ravlin::testing::file_mode(tmp / "a"), 0700);
  EXPECT_EQ(ravlin::testing::file_mode(dir), 0700);
  EXPECT_FALSE(fs::exists(tmp / "home"));  // the shell's folder was not asked for
}

TEST(BareBuild, AppDataDirTakesTheVariableAsGiven) {
  CleanEnv env;
  testing::TempDir tmp;
  const fs::path before = fs::current_path();
  // A relative value is created below the working directory, so the test moves into the temporary
  // one, where a directory literally named "~" does no harm.
  fs::current_path(tmp.path());
  env.set(std::string(kAppDataDirVar), "~/rel");
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp / "home")});
  auto dir = app_data_dir(app);
  // Moved back before the assertion, because a failing ASSERT returns at once and would leave
  // later tests in the temporary directory.
  fs::current_path(before);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, fs::path("~/rel"));  // no "~" expansion, stays relative
  EXPECT_TRUE(fs::is_directory(tmp / "~/rel"));
}

TEST(BareBuild, BlankAppDataDirVariableFallsBackToTheShellFolder) {
  CleanEnv env;
  testing::TempDir tmp;
  env.set(std::string(kAppDataDirVar), "  ");
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  const fs::path expected = tmp / ".local/share/com.halvenbrix.ravlin";
  EXPECT_EQ(app_data_dir(app).value(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST(BareBuild, AppDataDirErrors) {
  CleanEnv env;
  testing::TempDir tmp;
  {
    // This block has to come first: the variable is still unset, so the lookup reaches the shell's
    // folders and meets their error. The outer message names the step that failed, and the root
    // cause keeps the original text.
    auto app = platform::AppHandle::create(
        {.folders = Result<platform::UserFolders>(fail("Unable to resolve home directory"))});
    auto dir = app_data_dir(app);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message(), "failed to resolve app data directory");
    EXPECT_EQ(dir.error().root_cause(), "Unable to resolve home directory");
  }
  {
    // A regular file stands where a parent directory is needed, so creating the path fails with
    // ENOTDIR, number 20 on Linux. The message names the path; the system's reason appears only in
    // the full message.
    tmp.write("file", "x");
    const fs::path bad = tmp / "file/sub";
    env.set(std::string(kAppDataDirVar), bad.string());
    auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
    auto dir = app_data_dir(app);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message(), "failed to create app data directory " + bad.string());
    EXPECT_NE(dir.error().full_message().find("Not a directory (os error 20)"), std::string::npos)
        << dir.error().full_message();
  }
}

TEST(BareBuild, NonEmpty) {
  // Only the ends are trimmed; the space between x and y stays.
  EXPECT_EQ(non_empty("  x y \n"), "x y");
  EXPECT_EQ(non_empty(" \t\n"), std::nullopt);
  EXPECT_EQ(non_empty(""), std::nullopt);
}

}  // namespace
}  // namespace ravlin::env
