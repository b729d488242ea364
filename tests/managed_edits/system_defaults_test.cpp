// The macOS defaults module on a sandboxed Mac: its header and primary
// user, the grouping of defaults into one edit per option set, the catalogue
// check, and the adoption with its bookkeeping.

#include "managed_edits/system_defaults.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "managed_edits/world.hpp"
#include "testing/nix_oracle.hpp"
#include "wire/json.hpp"

namespace ravlin::managed_edits::system_defaults {
namespace {

using shared_types::SystemDefault;
using testing::World;

SystemDefault chosen(std::string key, std::string value) {
  return SystemDefault{std::move(key), "label", "category", std::move(value), "default"};
}

// Evaluates the module with a stand-in for nix-darwin's arguments.
std::string evaluate(const World& w) {
  ravlin::testing::NixOracle nix;
  const auto answer = nix.eval("import " + (w.config / "modules/darwin/system-defaults.nix").string());
  EXPECT_TRUE(answer.ok) << answer.output << "\n" << w.read("modules/darwin/system-defaults.nix");
  return answer.output;
}

TEST(SystemDefaultsModule, CreatedWithItsHeaderThePrimaryUserAndTheImport) {
  World w;
  w.fx.env.set("USER", "o\"brien ${x}");
  const auto module = ensure_system_defaults_module(w.config, true, false);
  ASSERT_TRUE(module) << module.error().full_message();
  EXPECT_EQ(*module, w.config / "modules/darwin/system-defaults.nix");
  EXPECT_EQ(w.read("modules/darwin/system-defaults.nix"),
            "{\n  # macOS system defaults managed by ravlin.\n"
            "  # Required by nix-darwin for system.defaults.* options.\n"
            "  system.primaryUser = \"o\\\"brien \\${x}\";\n}\n");
  EXPECT_EQ(evaluate(w), R"({"system":{"primaryUser":"o\"brien ${x}"}})");
  EXPECT_NE(w.read("flake.nix").find("\n        ./modules/darwin/system-defaults.nix\n];"), std::string::npos);

  // Again: nothing changes (the user is named already, the import is there).
  const std::string flake = w.read("flake.nix");
  ASSERT_TRUE(ensure_system_defaults_module(w.config, true, false));
  EXPECT_EQ(w.read("flake.nix"), flake);
}

TEST(SystemDefaultsModule, ThePrimaryUserOnlyWhereNeeded) {
  World w;
  w.fx.env.unset("USER");
  // Without the need, a new module has the header only.
  ASSERT_TRUE(ensure_system_defaults_module(w.config, false, false));
  EXPECT_EQ(w.read("modules/darwin/system-defaults.nix"), "{\n  # macOS system defaults managed by ravlin.\n}\n");
  // An existing module gets the user ("unknown" without USER) by one edit...
  ASSERT_TRUE(ensure_system_defaults_module(w.config, true, false));
  EXPECT_EQ(evaluate(w), R"({"system":{"primaryUser":"unknown"}})");
  // ...unless it mentions the option anywhere, a comment included.
  w.write("modules/darwin/system-defaults.nix", "{\n  # system.primaryUser is set elsewhere\n}\n");
  ASSERT_TRUE(ensure_system_defaults_module(w.config, true, false));
  EXPECT_EQ(w.read("modules/darwin/system-defaults.nix"), "{\n  # system.primaryUser is set elsewhere\n}\n");
}

TEST(SystemDefaultsModule, OneEditPerOptionSetInByteOrder) {
  World w;
  ASSERT_TRUE(ensure_system_defaults_module(w.config, false, false));
  logging::LogCapture capture;
  const auto applied = apply_system_defaults_to_module(
      w.config,
      {chosen("system.defaults.finder.ShowPathbar", "1"), chosen("system.defaults.dock.autohide", "0"),
       chosen("system.defaults.dock.tilesize", "36"), chosen("system.defaults.dock.autohide", "YES"),
       chosen("system.defaults.NSGlobalDomain.\"com.apple.swipescrolldirection\"", "false"), chosen("nodots", "1"),
       chosen("\"only.quoted.dots\"", "1")},
      false);
  ASSERT_TRUE(applied) << applied.error().full_message();
  EXPECT_EQ(evaluate(w), R"({"system":{"defaults":{"NSGlobalDomain":{"com.apple.swipescrolldirection":false},)"
                         R"("dock":{"autohide":true,"tilesize":36},"finder":{"ShowPathbar":true}}}})");
  // The option sets were written in byte order: NSGlobalDomain, dock, finder.
  const std::string text = w.read("modules/darwin/system-defaults.nix");
  EXPECT_LT(text.find("NSGlobalDomain"), text.find("dock"));
  EXPECT_LT(text.find("dock"), text.find("finder"));
  EXPECT_EQ(capture.messages("ravlin::managed_edits::system_defaults"),
            (std::vector<std::string>{"[apply_system_defaults] skipping default with invalid nix key 'nodots'",
                                      "[apply_system_defaults] skipping default with invalid nix key "
                                      "'\"only.quoted.dots\"'"}));
}

TEST(SystemDefaultsModule, OptionsOutsideTheCatalogueAreRefused) {
  World w;
  ASSERT_TRUE(ensure_system_defaults_module(w.config, false, false));
  const std::string before = w.read("modules/darwin/system-defaults.nix");
  const auto refused = apply_system_defaults_to_module(
      w.config,
      {chosen("system.defaults.dock.autohide", "1"),
       chosen("system.activationScripts.postActivation.text", "rm -rf ~")},
      false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "'system.activationScripts.postActivation.text' is not a catalogued macOS default");
  EXPECT_EQ(w.read("modules/darwin/system-defaults.nix"), before);  // not even the catalogued one
}

TEST(SystemDefaultsAdoption, TheWholeAdoption) {
  World w;
  w.fx.env.set("USER", "alice");
  logging::LogCapture capture;
  const auto result = apply_system_defaults(
      w.fx.app, "my.host",
      {chosen("system.defaults.dock.autohide", "1"), chosen("system.defaults.finder.ShowPathbar", "true")});
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(*result, (shared_types::ConfigEditApplyResult{true, 2}));
  // The flake declares no primary user, so the module names USER.
  EXPECT_EQ(
      evaluate(w),
      R"({"system":{"defaults":{"dock":{"autohide":true},"finder":{"ShowPathbar":true}},"primaryUser":"alice"}})");
  EXPECT_TRUE(capture.contains("[apply_system_defaults] Applying 2 defaults"));
  EXPECT_TRUE(capture.contains("[apply_system_defaults] Ensured module at \"" +
                               (w.config / "modules/darwin/system-defaults.nix").string() + "\""));
  EXPECT_TRUE(capture.contains("[apply_system_defaults] Complete \u2014 2 defaults applied"));
  EXPECT_EQ(w.sql("SELECT COUNT(*) FROM evolutions;"), "1\n");
  EXPECT_EQ(w.git({"rev-parse", "--verify", "--quiet", "refs/heads/ravlin-evolve/evolution1-changeset0"}).empty(),
            false);
  EXPECT_EQ(w.sql("SELECT evolution_id FROM change_sets;"), "1\n");

  // A refused option touches nothing: no new evolution, no new branch.
  const auto refused = apply_system_defaults(w.fx.app, "my.host", {chosen("system.stateVersion", "4")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "'system.stateVersion' is not a catalogued macOS default");
  EXPECT_EQ(w.git({"branch", "--list", "ravlin-evolve/*"}), "  ravlin-evolve/evolution1-changeset0\n");
}

TEST(SystemDefaultsAdoption, AFlakeWithoutAModulesListFailsAndIsPutBack) {
  World w({{"flake.nix",
            "{ outputs = { self }: { darwinConfigurations.\"my.host\".config.system.primaryUser = \"bob\"; }; }\n"},
           {"notes.txt", "kept\n"}});
  w.write("notes.txt", "edited before the adoption\n");
  const auto result = apply_system_defaults(w.fx.app, "my.host", {chosen("system.defaults.dock.autohide", "1")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to ensure system-defaults.nix exists and is imported");
  EXPECT_EQ(result.error().full_message(),
            "Failed to ensure system-defaults.nix exists and is imported: Could not find modules list in flake.nix or "
            "flake-modules/darwin.nix");
  // The module written before the failure is gone again; the user's own
  // uncommitted edit is there as it was.
  EXPECT_FALSE(w.has("modules/darwin/system-defaults.nix"));
  EXPECT_EQ(w.read("notes.txt"), "edited before the adoption\n");
  EXPECT_EQ(w.git({"status", "--porcelain"}), " M notes.txt\n");
}

}  // namespace
}  // namespace ravlin::managed_edits::system_defaults
