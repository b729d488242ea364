/*
 * Checks where the configuration directory comes from and what is kept beside it. Managed
 * preferences win over the legacy entry, which wins over the built-in default, and setting a
 * directory also caches the root of its repository in the preferences. The later tests cover
 * creating the directory and the JSON backend that keeps settings under it, which looks up the
 * same configured directory and does nothing when there is none.
 */
#include "state/config_dir.hpp"

#include <gtest/gtest.h>

#include "git/fixture.hpp"
#include "state/preferences.hpp"
#include "state/state_fixture.hpp"
#include "storage/configurable_scope.hpp"
#include "storage/legacy_kv.hpp"
#include "testing/run.hpp"

namespace ravlin::state {
namespace {

namespace fs = std::filesystem;
using config_dir::ConfiguredRepoScopedJson;
using shared_types::GlobalPreferences;

// The observable is tied to its event before being handed over, so tests can count writes by
// counting events. Tests that leave this call out exercise the unmanaged case.
void manage_preferences(testing::StateFixture& fx, GlobalPreferences initial = {}) {
  fx.app.manage(std::make_shared<preferences::PreferencesObservable>(
      preferences::PreferencesObservable(std::move(initial)).emit_to(fx.app, "global_preferences_changed")));
}

TEST(ConfigDir, PreferencesThenLegacyThenDefault) {
  testing::StateFixture fx;
  // The two getters differ only when nothing is set: one answers the default path, the other
  // answers nothing, so callers can tell a choice from a fallback.
  EXPECT_EQ(config_dir::get_config_dir(fx.app).value(), "/etc/nix-darwin");
  EXPECT_EQ(config_dir::get_config_dir_if_set(fx.app).value(), std::nullopt);
  ASSERT_TRUE(storage::legacy_kv::set_legacy_string(fx.app, "configDir", "/legacy"));
  EXPECT_EQ(config_dir::get_config_dir(fx.app).value(), "/legacy");
  manage_preferences(fx);
  // Managed preferences that hold no directory do not hide the legacy entry; the lookup moves on
  // to it.
  EXPECT_EQ(config_dir::get_config_dir(fx.app).value(), "/legacy");  // preferences without one
  ASSERT_TRUE(preferences::write(fx.app, preferences::changes::config_dir("/prefs", "/prefs")));
  EXPECT_EQ(config_dir::get_config_dir(fx.app).value(), "/prefs");
}

TEST(ConfigDir, SetCachesTheRepositoryRootAndStoresAbsolutePaths) {
  git::testing::GitRepo repo;
  // Writing this file also creates the nested folders that are used as configuration directories
  // below.
  repo.write("hosts/mac/default.nix", "{}\n");
  testing::StateFixture fx;
  // Setting stores into the preferences, so without them it fails rather than falling back to the
  // legacy entry.
  EXPECT_EQ(config_dir::set_config_dir(fx.app, repo.path().string()).error().message(),
            "GlobalPreferences observable is not managed");
  manage_preferences(fx);

  const std::string inside = (repo / "hosts").string();
  ASSERT_TRUE(config_dir::set_config_dir(fx.app, inside));
  auto prefs = preferences::try_read(fx.app).value();
  EXPECT_EQ(prefs.config_dir, inside);
  // A root found from a repository ends with a slash, even though the directory chosen lies
  // deeper. Code that joins or compares these paths has to expect it.
  EXPECT_EQ(prefs.repo_root, repo.path().string() + "/");
  EXPECT_EQ(config_dir::get_repo_root(fx.app).value(), repo.path().string() + "/");
  ASSERT_TRUE(config_dir::set_config_dir(fx.app, inside));  // unchanged: one event only
  EXPECT_EQ(fx.events->payloads("global_preferences_changed").size(), 1u);

  // Outside any repository the root is the directory itself.
  const std::string plain = (fx.tmp / "plain").string();
  // No repository encloses this path, so the root is the same text as the directory, without the
  // added slash.
  ASSERT_TRUE(config_dir::set_config_dir(fx.app, plain));
  EXPECT_EQ(preferences::try_read(fx.app)->repo_root, plain);

  // A relative directory is stored absolute, against the working directory.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. The result is kept and the old directory
  // restored before any assertion, since a failed ASSERT returns at once and would leave later
  // tests in the wrong place.
  fs::current_path(repo.path());
  auto r = config_dir::set_config_dir(fx.app, "hosts/mac");
  fs::current_path(cwd);
  ASSERT_TRUE(r);
  prefs = preferences::try_read(fx.app).value();
  EXPECT_EQ(prefs.config_dir, (repo / "hosts/mac").string());
  EXPECT_EQ(prefs.repo_root, repo.path().string() + "/");
}

TEST(ConfigDir, RepoRootCacheIsFilledOnce) {
  git::testing::GitRepo repo;
  testing::StateFixture fx;
  // The directory is given without a root, as if the cache had never been filled.
  GlobalPreferences initial;
  initial.config_dir = repo.path().string();
  manage_preferences(fx, initial);
  // The first lookup finds the root, stores it and so raises one event. The second gives the same
  // answer with the count still at 1, which shows that it wrote nothing.
  EXPECT_EQ(config_dir::get_repo_root(fx.app).value(), repo.path().string() + "/");
  EXPECT_EQ(preferences::try_read(fx.app)->repo_root, repo.path().string() + "/");
  EXPECT_EQ(fx.events->size(), 1u);
  EXPECT_EQ(config_dir::get_repo_root(fx.app).value(), repo.path().string() + "/");
  EXPECT_EQ(fx.events->size(), 1u);

  const auto made = config_dir::ensure_git_repo_folder(fx.app);
  ASSERT_TRUE(made);

  // Without managed preferences, filling the cache fails.
  testing::StateFixture bare;
  EXPECT_EQ(config_dir::get_repo_root(bare.app).error().message(), "GlobalPreferences observable is not managed");
}

TEST(ConfigDir, EnsureExistsCreatesOrPrompts) {
  testing::StateFixture fx;
  manage_preferences(fx);
  // The canonical directory, injected: made through the (fake) prompt.
  const fs::path bin = fx.tmp / "bin";
  fs::create_directories(bin);
  // The fake writes its second argument to a file and reports success, so the test can see that a
  // prompt was requested without one appearing.
  testing::write_script(bin, "osascript", "echo \"$2\" > '" + (fx.tmp / "prompt.txt").string() + "'\nexit 0\n");
  storage::canonical_config::Options canonical;
  canonical.dir = fx.tmp / "etc" / "nix-darwin";
  // The fake's folder comes first in PATH, so it is found before a real osascript in /usr/bin.
  canonical.env = process::Environment{{"PATH", bin.string() + ":/usr/bin:/bin"}};
  canonical.user_name = [] { return Result<std::string>("me"); };
  // No directory is set in the preferences, so the call takes the canonical route and answers the
  // injected path.
  EXPECT_EQ(config_dir::ensure_config_dir_exists(fx.app, canonical).value(), canonical.dir.string());
  EXPECT_TRUE(fs::exists(fx.tmp / "prompt.txt"));
  EXPECT_FALSE(fs::exists(canonical.dir));  // the fake only recorded the prompt

  // Any other directory is simply created.
  const fs::path other = fx.tmp / "a" / "b" / "config";
  // This path differs from the canonical one, so no prompt is needed, and its missing parent
  // folders are created too.
  ASSERT_TRUE(preferences::write(fx.app, preferences::changes::config_dir(other, other)));
  EXPECT_EQ(config_dir::ensure_config_dir_exists(fx.app, canonical).value(), other.string());
  EXPECT_TRUE(fs::is_directory(other));
}

TEST(ConfiguredRepoScopedJson, InertWithoutAConfiguredDirectory) {
  testing::StateFixture fx;
  ConfiguredRepoScopedJson backend(fx.app);
  EXPECT_EQ(backend.path().value(), std::nullopt);
  EXPECT_EQ(backend.load().value(), std::nullopt);
  // Flushing reports success although there is nowhere to write, so callers need no special case
  // for a missing directory.
  ASSERT_TRUE(backend.flush(wire::Value::parse(R"({"maxIterations": 3})")));
  EXPECT_FALSE(fs::exists(fx.tmp / ".ravlin"));
}

TEST(ConfiguredRepoScopedJson, WritesSettingsAndReadmeInTheConfiguredDirectory) {
  testing::StateFixture fx;
  const fs::path repo = fx.tmp / "config";
  // Set through the legacy entry, with no preferences managed, which is enough for the backend to
  // find its directory. The folder does not exist yet; the first flush makes it.
  ASSERT_TRUE(storage::legacy_kv::set_legacy_string(fx.app, "configDir", repo.string()));
  ConfiguredRepoScopedJson backend(fx.app);
  const fs::path settings = repo / ".ravlin" / "settings.json";
  const fs::path readme = repo / ".ravlin" / "README.md";
  EXPECT_EQ(backend.path().value(), settings);
  EXPECT_EQ(backend.load().value(), std::nullopt);

  // The keys are given in the opposite order, so the file text shows that they are sorted on
  // writing.
  ASSERT_TRUE(backend.flush(wire::Value::parse(R"({"maxTokenBudget": 1000, "maxIterations": 3})")));
  EXPECT_EQ(testing::read_file(settings), "{\n  \"maxIterations\": 3,\n  \"maxTokenBudget\": 1000\n}");
  EXPECT_EQ(backend.load().value(), wire::Value::parse(R"({"maxIterations":3,"maxTokenBudget":1000})"));
  const std::string text = testing::read_file(readme);
  EXPECT_EQ(text, storage::configurable_scope::readme_text());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
  EXPECT_TRUE(text.starts_with("# .ravlin\n\nThis directory is managed by [ravlin]("));
  // The escaped bytes are an em dash in UTF-8, written as escapes so that the check does not
  // depend on the encoding of this source.
  EXPECT_NE(text.find("\n\xE2\x80\x94 things like agent iteration limits"), std::string::npos);
  EXPECT_TRUE(
      text.ends_with("`.gitignore`. Removing the file is harmless \xE2\x80\x94 ravlin will recreate it with\n"
                     "defaults on next launch.\n"));

  // A README the user changed (even emptied) is kept; a deleted one comes back.
  testing::write_file(readme, "");
  // What decides is whether the README exists, not what it says: the emptied file survives a
  // flush, while the removed one is written again in full.
  ASSERT_TRUE(backend.flush(wire::Value::object()));
  EXPECT_EQ(testing::read_file(readme), "");
  fs::remove(readme);
  ASSERT_TRUE(backend.flush(wire::Value::object()));
  EXPECT_EQ(testing::read_file(readme), storage::configurable_scope::readme_text());
}

TEST(ConfigurableScope, RepoStorePathIsTextUnderDotRavlin) {
  EXPECT_EQ(storage::configurable_scope::repo_store_path_for_config_dir("/etc/nix-darwin"),
            "/etc/nix-darwin/.ravlin/settings.json");
  // A lone E9 byte is not valid UTF-8, so it is replaced by the three bytes of the replacement
  // character. The resulting path therefore differs from the directory's own bytes.
  EXPECT_EQ(storage::configurable_scope::repo_store_path_for_config_dir("/tmp/caf\xe9"),
            "/tmp/caf\xEF\xBF\xBD/.ravlin/settings.json");
  testing::TempDir tmp;
  // A regular file stands where a parent folder is needed, so creating .ravlin beneath it must
  // fail, and the system's error is passed on with its number.
  testing::write_file(tmp / "file", "x");
  auto r = storage::configurable_scope::ensure_repo_store_dir_for_path(tmp / "file" / ".ravlin" / "settings.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace ravlin::state
