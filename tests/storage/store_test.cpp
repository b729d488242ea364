/*
 * Checks the settings kept as keys of one settings.json, from raw key access up to prompt history,
 * cached models, accounts and GitHub readiness. The tests seed the file directly or through the
 * setters, call the typed functions, and compare the results, the file or the emitted events. Each
 * test builds its own StateFixture, whose app object is passed to the calls.
 */
#include "storage/store.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "state/state_fixture.hpp"
#include "storage/legacy_kv.hpp"
#include "storage/secrets.hpp"
#include "testing/run.hpp"

namespace ravlin::storage {
namespace {

namespace fs = std::filesystem;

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
  // A value of the wrong type reads as absent, not as an error: 5 is no string.
  EXPECT_EQ(legacy_kv::get_legacy_string(fx.app, "s").value(), std::nullopt);
  // One element that is not a string rejects the whole list; the valid "a" is not returned alone.
  EXPECT_EQ(legacy_kv::get_json<std::vector<std::string>>(fx.app, "list").value(), std::nullopt);
  // An empty cached list counts as no cache, unlike the list with one model below.
  EXPECT_EQ(store::get_cached_models(fx.app, "openai").value(), std::nullopt);
  EXPECT_EQ(store::get_cached_models(fx.app, "ollama").value(), std::vector<std::string>{"m"});
  ASSERT_TRUE(legacy_kv::delete_legacy_key(fx.app, "missing"));
  ASSERT_TRUE(legacy_kv::delete_legacy_key(fx.app, "s"));
  // The file itself is parsed because get_legacy_string gave nullopt for "s" even before the
  // deletion and so could not show it.
  EXPECT_FALSE(wire::Value::parse(testing::read_file(fx.data("settings.json"))).contains("s"));
}

TEST(PromptHistory, NewestFirstAtMostTwentyAnnouncedAfterSaving) {
  testing::StateFixture fx;
  std::vector<std::string> stored;
  // Fills the history exactly to its limit, p20 first and p1 last. Adding "new" then pushes out
  // p1, which leaves p2 at the back.
  for (int i = 20; i >= 1; --i) stored.push_back("p" + std::to_string(i));
  ASSERT_TRUE(legacy_kv::set_json(fx.app, "promptHistory", stored));
  ASSERT_TRUE(store::add_to_prompt_history(fx.app, "new"));
  auto history = store::get_prompt_history(fx.app).value();
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history.front(), "new");
  EXPECT_EQ(history.back(), "p2");

  // An entry already present moves to the front. The old p10 is taken out first, so the size stays
  // 20 and nothing drops off the end.
  ASSERT_TRUE(store::add_to_prompt_history(fx.app, "p10"));
  history = store::get_prompt_history(fx.app).value();
  EXPECT_EQ(history.size(), 20u);
  EXPECT_EQ(history[0], "p10");
  EXPECT_EQ(history[1], "new");
  EXPECT_EQ(std::count(history.begin(), history.end(), "p10"), 1);

  const auto payloads = fx.events->payloads("prompt_history_changed");
  // One event for each of the two adds; writing the key directly with set_json announced nothing.
  // The payload carries the whole history in its new order.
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
      // The numbers 0-3, 10-13, 20-23 and 30-33 are all different, so removal of duplicates cannot
      // lower the count.
      for (int i = 0; i < 4; ++i) (void)store::add_to_prompt_history(fx.app, "t" + std::to_string(t * 10 + i));
    });
  }
  // Destroying a jthread joins it, so every add has finished before the history is read.
  threads.clear();
  // 16 adds plus "only" make 17. That is below the limit of 20, so a lost update would show as a
  // smaller number.
  EXPECT_EQ(store::get_prompt_history(fx.app).value().size(), 17u);
}

TEST(Accounts, AllKeysOrNothing) {
  testing::StateFixture fx;
  EXPECT_EQ(store::get_sync_account(fx.app).value(), std::nullopt);
  ASSERT_TRUE(store::set_sync_account(fx.app, {"acc", "me@example.com", "key-1"}));
  EXPECT_EQ(store::get_sync_account(fx.app).value(), (store::SyncAccountMeta{"acc", "me@example.com", "key-1"}));
  // Taking away one of the three keys makes the whole account read as absent, although the other
  // two are still stored.
  ASSERT_TRUE(legacy_kv::delete_legacy_key(fx.app, "syncKeyId"));
  EXPECT_EQ(store::get_sync_account(fx.app).value(), std::nullopt);

  ASSERT_TRUE(legacy_kv::set_legacy_string(fx.app, "webAccountId", "w"));
  EXPECT_EQ(store::get_web_account(fx.app).value(), std::nullopt);
  ASSERT_TRUE(legacy_kv::set_legacy_string(fx.app, "webAccountEmail", "w@example.com"));
  EXPECT_EQ(store::get_web_account(fx.app).value(), (store::WebAccountMeta{"w", "w@example.com"}));
}

TEST(GithubReady, NeedsTheDeviceKeyAndTheWebServer) {
  testing::StateFixture fx;
  fx.env.set("VITE_SERVER_URL", "http://127.0.0.1:1");
  EXPECT_FALSE(store::github_ready(fx.app).value());
  ASSERT_TRUE(secrets::set_secret_pref(fx.app, secrets::kRavlinDeviceApiKey, "dk"));
  EXPECT_TRUE(store::github_ready(fx.app).value());
  // A lone slash counts as no server address, so the answer turns false although the device key is
  // still stored.
  fx.env.set("VITE_SERVER_URL", "/");
  EXPECT_FALSE(store::github_ready(fx.app).value());
  // The byte 0xFE is not valid UTF-8. An unreadable key must surface as an error, which has_value
  // tells apart from a plain false.
  testing::write_file(fx.data_dir / "secrets" / "ravlinDeviceApiKey", "\xfe");
  EXPECT_FALSE(store::github_ready(fx.app).has_value());
}

}  // namespace
}  // namespace ravlin::storage
