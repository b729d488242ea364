// Every failure of an app-made edit that a user can meet, with its exact
// text, and a failure midway that leaves the configuration as it was.

#include <gtest/gtest.h>

#include <functional>

#include "managed_edits/homebrew_adopt.hpp"
#include "managed_edits/managed_edit.hpp"
#include "managed_edits/world.hpp"

namespace ravlin::managed_edits {
namespace {

using homebrew_adopt::make_homebrew_state;
using shared_types::HomebrewItem;
using shared_types::HomebrewItemType;
using testing::World;

// A flake that evaluates but holds no modules list.
constexpr std::string_view kFlakeWithoutList =
    "{ outputs = { self }: { darwinConfigurations.\"my.host\".config.homebrew = { brews = [ ]; casks = [ ]; taps = [ "
    "]; }; }; }\n";

shared_types::HomebrewState wget_diff(std::optional<std::string> target = std::nullopt) {
  auto diff = make_homebrew_state(true, std::move(target));
  diff.brews = {"wget"};
  return diff;
}

TEST(ManagedEditErrors, EveryText) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // Prepares the world and runs the operation; answers its error text.
    std::function<std::string(World&)> run;
    std::function<std::string(const World&)> expected;
  };
  auto prepare = [](World& w) {
    auto c = managed_edit::prepare_managed_edit(w.fx.app);
    return c ? std::string("no error") : c.error().message();
  };
  auto import_diff = [](std::optional<std::string> target) {
    return [target](World& w) {
      auto r = homebrew_adopt::apply_homebrew_import(wget_diff(target), w.config, false);
      return r ? std::string("no error") : r.error().message();
    };
  };
  auto text = [](std::string t) { return [t](const World&) { return t; }; };
  auto flake = std::vector<std::pair<std::string, std::string>>{{"flake.nix", std::string(testing::kFlake)}};
  const Case cases[] = {
      {"configuration directory blocked by a file", flake,
       [&](World& w) {
         w.write("blocker", "x");
         EXPECT_TRUE(state::config_dir::set_config_dir(w.fx.app, (w.config / "blocker" / "conf").string()));
         return prepare(w);
       },
       text("Failed to get config directory")},
      {"no repository", flake,
       [&](World& w) {
         ravlin::testing::TempDir plain;
         EXPECT_TRUE(state::config_dir::set_config_dir(w.fx.app, plain.path().string()));
         return prepare(w);
       },
       text("Failed to get pre-edit working tree status")},
      {"commits cannot be stored", flake,
       [&](World& w) {
         w.sql("ALTER TABLE commits RENAME TO gone;");
         return prepare(w);
       },
       text("Failed to store HEAD commit")},
      {"evolutions cannot be stored", flake,
       [&](World& w) {
         w.sql("ALTER TABLE evolutions RENAME TO gone;");
         return prepare(w);
       },
       text("Failed to upsert evolution")},
      {"backup branch blocked", flake,
       [&](World& w) {
         w.write(".git/refs/heads/ravlin-evolve", "not a folder");
         return prepare(w);
       },
       text("Failed to create backup branch")},
      {"no flake for the app's module",
       {{"default.nix", "{ }\n"}},
       import_diff(std::nullopt),
       [](const World& w) {
         return "cannot enable Ravlin Homebrew module because '" + (w.config / "flake.nix").string() +
                "' does not exist";
       }},
      {"flake without modules list",
       {{"flake.nix", std::string(kFlakeWithoutList)}},
       import_diff(std::nullopt),
       [](const World& w) {
         return "failed to inject Ravlin module import into '" + (w.config / "flake.nix").string() + "'";
       }},
      {"unreadable flake",
       {{"default.nix", "{ }\n"}},
       [&](World& w) {
         std::filesystem::create_directories(w.config / "flake.nix");
         return import_diff(std::nullopt)(w);
       },
       [](const World& w) { return "failed to read flake file '" + (w.config / "flake.nix").string() + "'"; }},
      {"module folder blocked", flake,
       [&](World& w) {
         w.write(".ravlin", "a file");
         return import_diff(std::nullopt)(w);
       },
       [](const World& w) { return "failed to create directory '" + (w.config / ".ravlin/homebrew").string() + "'"; }},
      {"data key not an array", flake,
       [&](World& w) {
         w.write("brew.json", R"({"brews":"wget"})");
         return import_diff("brew.json")(w);
       },
       text("Homebrew data key 'brews' must be an array")},
      {"data not an object", flake,
       [&](World& w) {
         w.write("brew.json", "[]");
         return import_diff("brew.json")(w);
       },
       text("Homebrew data must be a JSON object")},
      {"data not JSON", flake,
       [&](World& w) {
         w.write("brew.json", "{");
         return import_diff("brew.json")(w);
       },
       [](const World& w) { return "failed to parse Homebrew data file '" + (w.config / "brew.json").string() + "'"; }},
      {"data unreadable", flake,
       [&](World& w) {
         std::filesystem::create_directories(w.config / "brew.json");
         return import_diff("brew.json")(w);
       },
       [](const World& w) { return "failed to read Homebrew data file '" + (w.config / "brew.json").string() + "'"; }},
      {"target outside", flake, import_diff("../elsewhere.json"),
       text("invalid homebrew write target '../elsewhere.json'")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(c.files);
    const std::string error = c.run(w);
    EXPECT_EQ(error, c.expected(w));
  }
}

// (One world per test where `brew` runs: the Nix search path that finds the
// fake one is fixed once per process.)
TEST(ManagedEditErrors, AdoptionsNameTheirFailedStep) {
  World w({{"flake.nix", std::string(kFlakeWithoutList)}});
  const auto diff = homebrew_adopt::apply_homebrew_diff(w.fx.app, "my.host", wget_diff());
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().message(), "Failed to apply Homebrew diff");
  const auto items = homebrew_adopt::add_homebrew_items(w.fx.app,
                                                        {HomebrewItem{"wget", std::nullopt, HomebrewItemType::Brew}});
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(), "Failed to add Homebrew items");
  EXPECT_EQ(items.error().full_message(), "Failed to add Homebrew items: failed to inject Ravlin module import into '" +
                                              (w.config / "flake.nix").string() +
                                              "': Could not find 'modules' assignment");
}

TEST(ManagedEditErrors, AFailureMidwayLeavesTheConfigurationAsItWas) {
  World w({{"flake.nix", std::string(kFlakeWithoutList)}, {"hosts/mac.nix", "{ }\n"}});
  // The user's own uncommitted work: an edit and a new file.
  w.write("hosts/mac.nix", "{ networking.hostName = \"mac\"; }\n");
  w.write("notes.md", "todo\n");
  // Some of it staged, then edited again.
  w.git({"add", "hosts/mac.nix"});
  w.write("hosts/mac.nix", "{ networking.hostName = \"mac\"; }\n# more\n");
  const std::string before = w.git({"status", "--porcelain", "--untracked-files=all"});

  // The module tree and the data are written, then the import fails.
  const auto result = homebrew_adopt::apply_homebrew_diff(w.fx.app, "my.host", wget_diff());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_message(),
            "Failed to apply Homebrew diff: failed to inject Ravlin module import into '" +
                (w.config / "flake.nix").string() + "': Could not find 'modules' assignment");

  // Put back from the backup snapshot: nothing of the adoption is left, the
  // user's work is there as it was.
  EXPECT_FALSE(w.has(".ravlin"));
  EXPECT_EQ(w.git({"status", "--porcelain", "--untracked-files=all"}), before);
  EXPECT_EQ(w.git({"status", "--porcelain"}), "MM hosts/mac.nix\n?? notes.md\n");
  EXPECT_EQ(w.git({"show", ":hosts/mac.nix"}), "{ networking.hostName = \"mac\"; }\n");
  EXPECT_EQ(w.read("hosts/mac.nix"), "{ networking.hostName = \"mac\"; }\n# more\n");
  EXPECT_EQ(w.read("notes.md"), "todo\n");
  // The bookkeeping before the edit stays: the evolution and its branch.
  EXPECT_EQ(w.sql("SELECT COUNT(*) FROM evolutions;"), "1\n");
  EXPECT_EQ(w.git({"show", "ravlin-evolve/evolution1-changeset0:notes.md"}), "todo\n");

  // Once the flake has its list, the same adoption goes through.
  w.write("flake.nix", "{ outputs = { self }: let modules = [ ./hosts/mac.nix ]; in { }; }\n");
  const auto again = homebrew_adopt::apply_homebrew_diff(w.fx.app, "my.host", wget_diff());
  ASSERT_TRUE(again) << again.error().full_message();
  EXPECT_EQ(again->count, 1u);
  EXPECT_TRUE(w.has(".ravlin/homebrew/data.json"));
}

// A failure midway whose restore fails too (another git holds the index
// lock): the answer says the configuration could not be put back, with the
// cause, and names the branch holding the files as they were; the files stay
// as the failed edit left them.
TEST(ManagedEditErrors, ARestoreThatFailsSaysSoAndNamesTheBackup) {
  World w({{"flake.nix", std::string(kFlakeWithoutList)}});
  w.write("notes.md", "todo\n");
  w.write(".git/index.lock", "");
  const auto result = homebrew_adopt::apply_homebrew_diff(w.fx.app, "my.host", wget_diff());
  ASSERT_FALSE(result);
  const std::string& message = result.error().message();
  const std::string start = "Failed to apply Homebrew diff. The repository could not be restored (";
  const std::string end =
      "); its files as they were before the edit are on the branch ravlin-evolve/evolution1-changeset0.";
  EXPECT_TRUE(message.starts_with(start)) << message;
  EXPECT_TRUE(message.ends_with(end)) << message;
  EXPECT_NE(message.find("the index is locked"), std::string::npos) << message;
  // The cause of the failed edit is still the chain below.
  EXPECT_TRUE(result.error().full_message().ends_with(": failed to inject Ravlin module import into '" +
                                                      (w.config / "flake.nix").string() +
                                                      "': Could not find 'modules' assignment"))
      << result.error().full_message();
  EXPECT_TRUE(w.has(".ravlin/homebrew/data.json"));
  EXPECT_EQ(w.git({"show", "ravlin-evolve/evolution1-changeset0:notes.md"}), "todo\n");
  EXPECT_EQ(w.git({"show", "ravlin-evolve/evolution1-changeset0:flake.nix"}), kFlakeWithoutList);
}

}  // namespace
}  // namespace ravlin::managed_edits
