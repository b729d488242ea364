#include "storage/store.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "git/fixture.hpp"
#include "state/preferences.hpp"
#include "state/state_fixture.hpp"
#include "storage/legacy_kv.hpp"
#include "storage/secrets.hpp"
#include "testing/run.hpp"

namespace ravlin::storage {
namespace {

namespace fs = std::filesystem;
using shared_types::GlobalPreferences;

void manage_preferences(testing::StateFixture& fx, GlobalPreferences initial = {}) {
  fx.app.manage(std::make_shared<state::preferences::PreferencesObservable>(
      state::preferences::PreferencesObservable(std::move(initial)).emit_to(fx.app, "global_preferences_changed")));
}

TEST(LegacyKv, StoreFileFollowsTheDataDirVariable) {
  testing::StateFixture fx;
  ASSERT_TRUE(legacy_kv::set_legacy_string(fx.app, "webAccountId", "a"));
  EXPECT_TRUE(fs::exists(fx.data("settings.json")));

  // Blanks only: the shell's own data folder.
  testing::StateFixture blank;
  blank.env.set("RAVLIN_APP_DATA_DIR", " \t ");
  ASSERT_TRUE(legacy_kv::set_legacy_string(blank.app, "webAccountId", "b"));
  EXPECT_TRUE(fs::exists(blank.tmp / ".local/share/com.halvenbrix.ravlin/settings.json"));
  EXPECT_FALSE(fs::exists(blank.data("settings.json")));
}

TEST(LegacyKv, TypedReadsAreLenient) {
  testing::StateFixture fx;
  testing::write_file(fx.data("settings.json"),
                      R"({"s": 5, "list": ["a", 1], "cachedModels_openai": [], "cachedModels_ollama": ["m"]})");
  EXPECT_EQ(legacy_kv::get_legacy_string(fx.app, "s").value(), std::nullopt);
  EXPECT_EQ(legacy_kv::get_json<std::vector<std::string>>(fx.app, "list").value(), std::nullopt);
  EXPECT_EQ(store::get_cached_models(fx.app, "openai").value(), std::nullopt);
  EXPECT_EQ(store::get_cached_models(fx.app, "ollama").value(), std::vector<std::string>{"m"});
  ASSERT_TRUE(legacy_kv::delete_legacy_key(fx.app, "missing"));
  ASSERT_TRUE(legacy_kv::delete_legacy_key(fx.app, "s"));
  EXPECT_FALSE(wire::Value::parse(testing::read_file(fx.data("settings.json"))).contains("s"));
}

TEST(PromptHistory, NewestFirstAtMostTwentyAnnouncedAfterSaving) {
  testing::StateFixture fx;
  std::vector<std::string> stored;
  for (int i = 20; i >= 1; --i) stored.push_back("p" + std::to_string(i));
  ASSERT_TRUE(legacy_kv::set_json(fx.app, "promptHistory", stored));
  ASSERT_TRUE(store::add_to_prompt_history(fx.app, "new"));
  auto history = store::get_prompt_history(fx.app).value();
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history.front(), "new");
  EXPECT_EQ(history.back(), "p2");

  ASSERT_TRUE(store::add_to_prompt_history(fx.app, "p10"));
  history = store::get_prompt_history(fx.app).value();
  EXPECT_EQ(history.size(), 20u);
  EXPECT_EQ(history[0], "p10");
  EXPECT_EQ(history[1], "new");
  EXPECT_EQ(std::count(history.begin(), history.end(), "p10"), 1);

  const auto payloads = fx.events->payloads("prompt_history_changed");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(wire::Value::parse(payloads[1]), wire::to_value(history));

  // Byte-exact: no trimming, no case folding; empty prompts count too.
  ASSERT_TRUE(store::add_to_prompt_history(fx.app, " P10"));
  ASSERT_TRUE(store::add_to_prompt_history(fx.app, ""));
  history = store::get_prompt_history(fx.app).value();
  EXPECT_EQ(history[0], "");
  EXPECT_EQ(history[1], " P10");
  EXPECT_EQ(history[2], "p10");
}

TEST(PromptHistory, UnreadableHistoryIsReplacedAndConcurrentAddsAreNotLost) {
  testing::StateFixture fx;
  testing::write_file(fx.data("settings.json"), R"({"promptHistory": {"a": 1}})");
  EXPECT_TRUE(store::get_prompt_history(fx.app).value().empty());
  ASSERT_TRUE(store::add_to_prompt_history(fx.app, "only"));
  EXPECT_EQ(store::get_prompt_history(fx.app).value(), std::vector<std::string>{"only"});

  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) (void)store::add_to_prompt_history(fx.app, "t" + std::to_string(t * 10 + i));
    });
  }
  threads.clear();
  EXPECT_EQ(store::get_prompt_history(fx.app).value().size(), 17u);
}

TEST(Accounts, AllKeysOrNothing) {
  testing::StateFixture fx;
  EXPECT_EQ(store::get_sync_account(fx.app).value(), std::nullopt);
  ASSERT_TRUE(store::set_sync_account(fx.app, {"acc", "me@example.com", "key-1"}));
  EXPECT_EQ(store::get_sync_account(fx.app).value(), (store::SyncAccountMeta{"acc", "me@example.com", "key-1"}));
  ASSERT_TRUE(legacy_kv::delete_legacy_key(fx.app, "syncKeyId"));
  EXPECT_EQ(store::get_sync_account(fx.app).value(), std::nullopt);

  ASSERT_TRUE(legacy_kv::set_legacy_string(fx.app, "webAccountId", "w"));
  EXPECT_EQ(store::get_web_account(fx.app).value(), std::nullopt);
  ASSERT_TRUE(legacy_kv::set_legacy_string(fx.app, "webAccountEmail", "w@example.com"));
  EXPECT_EQ(store::get_web_account(fx.app).value(), (store::WebAccountMeta{"w", "w@example.com"}));
}

TEST(ConfigDir, PreferencesThenLegacyThenDefault) {
  testing::StateFixture fx;
  EXPECT_EQ(store::get_config_dir(fx.app).value(), "/etc/nix-darwin");
  EXPECT_EQ(store::get_config_dir_if_set(fx.app).value(), std::nullopt);
  ASSERT_TRUE(legacy_kv::set_legacy_string(fx.app, "configDir", "/legacy"));
  EXPECT_EQ(store::get_config_dir(fx.app).value(), "/legacy");
  manage_preferences(fx);
  EXPECT_EQ(store::get_config_dir(fx.app).value(), "/legacy");  // preferences without one
  ASSERT_TRUE(state::preferences::write(fx.app, state::preferences::changes::config_dir("/prefs", "/prefs")));
  EXPECT_EQ(store::get_config_dir(fx.app).value(), "/prefs");
}

TEST(ConfigDir, SetCachesTheRepositoryRootAndStoresAbsolutePaths) {
  git::testing::GitRepo repo;
  repo.write("hosts/mac/default.nix", "{}\n");
  testing::StateFixture fx;
  EXPECT_EQ(store::set_config_dir(fx.app, repo.path().string()).error().message(),
            "GlobalPreferences observable is not managed");
  manage_preferences(fx);

  const std::string inside = (repo / "hosts").string();
  ASSERT_TRUE(store::set_config_dir(fx.app, inside));
  auto prefs = state::preferences::try_read(fx.app).value();
  EXPECT_EQ(prefs.config_dir, inside);
  EXPECT_EQ(prefs.repo_root, repo.path().string() + "/");
  EXPECT_EQ(store::get_repo_root(fx.app).value(), repo.path().string() + "/");
  ASSERT_TRUE(store::set_config_dir(fx.app, inside));  // unchanged: one event only
  EXPECT_EQ(fx.events->payloads("global_preferences_changed").size(), 1u);

  // Outside any repository the root is the directory itself.
  const std::string plain = (fx.tmp / "plain").string();
  ASSERT_TRUE(store::set_config_dir(fx.app, plain));
  EXPECT_EQ(state::preferences::try_read(fx.app)->repo_root, plain);

  // A relative directory is stored absolute, against the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(repo.path());
  auto r = store::set_config_dir(fx.app, "hosts/mac");
  fs::current_path(cwd);
  ASSERT_TRUE(r);
  prefs = state::preferences::try_read(fx.app).value();
  EXPECT_EQ(prefs.config_dir, (repo / "hosts/mac").string());
  EXPECT_EQ(prefs.repo_root, repo.path().string() + "/");
}

TEST(ConfigDir, RepoRootCacheIsFilledOnce) {
  git::testing::GitRepo repo;
  testing::StateFixture fx;
  GlobalPreferences initial;
  initial.config_dir = repo.path().string();
  manage_preferences(fx, initial);
  EXPECT_EQ(store::get_repo_root(fx.app).value(), repo.path().string() + "/");
  EXPECT_EQ(state::preferences::try_read(fx.app)->repo_root, repo.path().string() + "/");
  EXPECT_EQ(fx.events->size(), 1u);
  EXPECT_EQ(store::get_repo_root(fx.app).value(), repo.path().string() + "/");
  EXPECT_EQ(fx.events->size(), 1u);

  const auto made = store::ensure_git_repo_folder(fx.app);
  ASSERT_TRUE(made);

  // Without managed preferences, filling the cache fails.
  testing::StateFixture bare;
  EXPECT_EQ(store::get_repo_root(bare.app).error().message(), "GlobalPreferences observable is not managed");
}

TEST(ConfigDir, EnsureExistsCreatesOrPrompts) {
  testing::StateFixture fx;
  manage_preferences(fx);
  // The canonical directory, injected: made through the (fake) prompt.
  const fs::path bin = fx.tmp / "bin";
  fs::create_directories(bin);
  testing::write_script(bin, "osascript", "echo \"$2\" > '" + (fx.tmp / "prompt.txt").string() + "'\nexit 0\n");
  canonical_config::Options canonical;
  canonical.dir = fx.tmp / "etc" / "nix-darwin";
  canonical.env = process::Environment{{"PATH", bin.string() + ":/usr/bin:/bin"}};
  canonical.user_name = [] { return Result<std::string>("me"); };
  EXPECT_EQ(store::ensure_config_dir_exists(fx.app, canonical).value(), canonical.dir.string());
  EXPECT_TRUE(fs::exists(fx.tmp / "prompt.txt"));
  EXPECT_FALSE(fs::exists(canonical.dir));  // the fake only recorded the prompt

  // Any other directory is simply created.
  const fs::path other = fx.tmp / "a" / "b" / "config";
  ASSERT_TRUE(state::preferences::write(fx.app, state::preferences::changes::config_dir(other, other)));
  EXPECT_EQ(store::ensure_config_dir_exists(fx.app, canonical).value(), other.string());
  EXPECT_TRUE(fs::is_directory(other));
}

TEST(GithubReady, NeedsTheDeviceKeyAndTheWebServer) {
  testing::StateFixture fx;
  fx.env.set("VITE_SERVER_URL", "http://127.0.0.1:1");
  EXPECT_FALSE(store::github_ready(fx.app).value());
  ASSERT_TRUE(secrets::set_secret_pref(fx.app, secrets::kRavlinDeviceApiKey, "dk"));
  EXPECT_TRUE(store::github_ready(fx.app).value());
  fx.env.set("VITE_SERVER_URL", "/");
  EXPECT_FALSE(store::github_ready(fx.app).value());
  testing::write_file(fx.data_dir / "secrets" / "ravlinDeviceApiKey", "\xfe");
  EXPECT_FALSE(store::github_ready(fx.app).has_value());
}

}  // namespace
}  // namespace ravlin::storage
