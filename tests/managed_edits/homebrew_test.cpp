// Homebrew on a sandboxed Mac: the scan through a fake `brew`, the declared
// state through Debian's nix (and the file reading when the flake does not
// evaluate), the diff and its re-check, the written files, and the two
// adoptions with their bookkeeping in a real repository and database.

#include "managed_edits/homebrew_adopt.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "managed_edits/world.hpp"
#include "state/evolve_state.hpp"
#include "testing/nix_oracle.hpp"
#include "wire/json.hpp"

namespace ravlin::managed_edits::homebrew_adopt {
namespace {

using shared_types::HomebrewItem;
using shared_types::HomebrewItemType;
using shared_types::HomebrewState;
using testing::World;
using Names = std::vector<std::string>;

// The module tree as the application writes it.
constexpr std::string_view kTreeModule =
    "# Ravlin official modules. Agents may edit data.json files under this tree,\n"
    "# but must not edit Nix implementation files here.\n"
    "{ lib, ... }:\n\nlet\n  entries = builtins.readDir ./.;\n  moduleNames = lib.attrNames (\n"
    "    lib.filterAttrs (\n"
    "      name: type: type == \"directory\" && builtins.pathExists (./. + \"/${name}/default.nix\")\n"
    "    ) entries\n  );\nin\n{\n  imports = map (name: ./. + \"/${name}\") moduleNames;\n}\n";
constexpr std::string_view kHomebrewModule =
    "{ lib, ... }:\n\nlet\n  data = builtins.fromJSON (builtins.readFile ./data.json);\nin\n{\n  homebrew = {\n"
    "    enable = lib.mkDefault true;\n    taps = data.taps or [ ];\n    brews = data.brews or [ ];\n"
    "    casks = data.casks or [ ];\n  }\n  // lib.optionalAttrs (data ? onActivation) {\n"
    "    onActivation = data.onActivation;\n  };\n}\n";
constexpr std::string_view kMeta =
    "{\n  \"name\": \"Homebrew\",\n  \"author\": \"Ravlin Official\",\n  \"description\": \"Official Homebrew support "
    "for managing taps, formulae, and casks through nix-darwin.\",\n  \"tags\": [\"devtools\", "
    "\"app-management\"]\n}\n";
constexpr std::string_view kEmptyData = "{\n  \"taps\": [],\n  \"brews\": [],\n  \"casks\": []\n}\n";

// The flake of the world with "./.ravlin" added to its modules list.
const std::string kFlakeWithTree = [] {
  std::string flake(testing::kFlake);
  const std::string list_end = "        ./configuration.nix\n      ];";
  flake.replace(flake.find(list_end), list_end.size(), "        ./configuration.nix\n      \n        ./.ravlin\n];");
  return flake;
}();

TEST(HomebrewScan, ListsWhatBrewPrints) {
  World w;
  logging::LogCapture capture;
  const HomebrewState scan = scan_homebrew().value();
  EXPECT_TRUE(scan.is_installed);
  EXPECT_EQ(scan.brews, (Names{"git", "wget", "ripgrep"}));
  EXPECT_EQ(scan.casks, (Names{"firefox", "iterm2"}));
  // The core and cask taps go, and so does a tap whose name merely begins
  // with the cask tap's; the services tap of that namespace stays.
  EXPECT_EQ(scan.taps, (Names{"homebrew/services", "acme/tools"}));
  EXPECT_EQ(w.brew_log(), "--version\nlist --installed-on-request --formula\nlist --cask\ntap\n");
  EXPECT_TRUE(capture.messages("ravlin::managed_edits::homebrew_adopt").empty());
}

// Without a Homebrew that answers `brew --version` there is nothing to
// scan: a list it cannot give stays empty (with the warning of a run that
// failed), and the state says Homebrew is missing.
TEST(HomebrewScan, WithoutAWorkingHomebrewFailingListsStayEmpty) {
  World w({{"flake.nix", std::string(testing::kFlake)}}, testing::Brew{R"(case "$*" in
  "list --cask") printf 'a\r\n\nb\n' ;;
  tap) printf 'x/y' ;;
  *) exit 1 ;;
esac
)"});
  logging::LogCapture capture;
  const HomebrewState scan = scan_homebrew().value();
  EXPECT_FALSE(scan.is_installed);
  EXPECT_EQ(scan.brews, Names{});
  // Lines as they stand: a CR before LF dropped, an empty line kept, no
  // final line break needed.
  EXPECT_EQ(scan.casks, (Names{"a", "", "b"}));
  EXPECT_EQ(scan.taps, Names{"x/y"});
  EXPECT_EQ(capture.messages("ravlin::managed_edits::homebrew_adopt"),
            Names{"failed to scan Homebrew brews: brew command returned non-zero exit code"});
}

TEST(HomebrewScan, WithoutBrewEverythingIsEmptyAndQuiet) {
  World w;
  std::filesystem::remove(w.sandbox.fake_bin() / "brew");
  ravlin::testing::ScopedEnv env;
  env.set("PATH", w.sandbox.fake_bin().string());
  logging::LogCapture capture;
  const HomebrewState scan = scan_homebrew().value();
  EXPECT_FALSE(scan.is_installed);
  EXPECT_TRUE(scan.brews.empty() && scan.casks.empty() && scan.taps.empty());
  EXPECT_TRUE(capture.messages("ravlin::managed_edits::homebrew_adopt").empty());
}

// A Homebrew that runs but cannot list what it installed fails the scan and
// what stands on it, rather than reporting that nothing is installed.
TEST(HomebrewScan, AListAWorkingHomebrewCannotGiveFailsTheScan) {
  const struct {
    const char* failing;  // the arguments of the run that fails
    const char* how;      // its ending
    std::string error;
  } cases[] = {
      {"list --installed-on-request --formula", "echo 'Error: Permission denied @ rb_sysopen' >&2; exit 1",
       "could not scan Homebrew: failed to scan Homebrew brews: brew command returned non-zero exit code: Error: "
       "Permission denied @ rb_sysopen"},
      {"list --cask", "exit 2",
       "could not scan Homebrew: failed to scan Homebrew casks: brew command returned non-zero exit code"},
      {"tap", "printf '\\nError: no taps\\n' >&2; exit 1",
       "could not scan Homebrew: failed to scan Homebrew taps: brew command returned non-zero exit code"},
  };
  // One world: the Nix search path that brew runs with is fixed for the process.
  World w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    w.sandbox.fake("brew", fmt::format("[ \"$*\" = \"{}\" ] && {{ {}; }}\n{}", c.failing, c.how, testing::kBrew));
    const auto scan = scan_homebrew();
    ASSERT_FALSE(scan) << wire::debug_text(*scan);
    EXPECT_EQ(scan.error().message(), c.error);
    const auto diff = get_homebrew_state_diff(w.config, "my.host");
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error().message(), c.error);
  }
}

TEST(HomebrewDeclared, TheFlakeIsEvaluatedAndTheDiffIsWhatItLacks) {
  World w;
  const HomebrewState declared = load_nix_homebrew(w.config, "my.host");
  EXPECT_EQ(declared.brews, Names{"git"});
  EXPECT_EQ(declared.casks, Names{"firefox"});
  EXPECT_EQ(declared.taps, Names{});
  EXPECT_EQ(declared.write_target, std::nullopt);  // no data file or module yet

  const HomebrewState diff = get_homebrew_state_diff(w.config, "my.host").value();
  EXPECT_EQ(diff.brews, (Names{"wget", "ripgrep"}));
  EXPECT_EQ(diff.casks, Names{"iterm2"});
  EXPECT_EQ(diff.taps, (Names{"homebrew/services", "acme/tools"}));
  EXPECT_TRUE(diff.is_installed);
  EXPECT_GT(diff.last_checked, 0u);
}

TEST(HomebrewDeclared, ABrokenFlakeFallsBackToTheModuleFile) {
  World w({{"flake.nix", "{ outputs = { self }: throw \"broken\"; }\n"},
           {"modules/darwin/homebrew.nix",
            "{ ... }:\n{\n  homebrew = {\n    enable = true;\n    brews = [ \"git\" \"wget\" ];\n  };\n  casks = [ "
            "\"iterm2\" ];\n}\n"}});
  logging::LogCapture capture;
  const HomebrewState declared = load_nix_homebrew(w.config, "my.host");
  EXPECT_EQ(declared.write_target, "modules/darwin/homebrew.nix");
  EXPECT_EQ(declared.brews, (Names{"git", "wget"}));
  EXPECT_EQ(declared.casks, Names{"iterm2"});  // the short path counts in this file
  EXPECT_TRUE(
      capture.contains("load_nix_homebrew: nix eval failed, falling back to heuristic config parse: "
                       "nix eval failed with exit code 1: "));
  const HomebrewState diff = get_homebrew_state_diff(w.config, "my.host").value();
  EXPECT_EQ(diff.brews, Names{"ripgrep"});
  EXPECT_EQ(diff.casks, Names{"firefox"});
  EXPECT_EQ(diff.write_target, "modules/darwin/homebrew.nix");
}

TEST(HomebrewDeclared, TheFileReaderPrefersTheDataThenTheModuleThenFlakeParts) {
  World w;
  // flake-parts only counts the homebrew.* paths.
  w.write("flake-modules/darwin.nix", "{ homebrew.taps = [ \"acme/tools\" ]; brews = [ \"zsh\" ]; }\n");
  HomebrewState read = load_nix_config_homebrew(w.config);
  EXPECT_EQ(read.write_target, "flake-modules/darwin.nix");
  EXPECT_EQ(read.taps, Names{"acme/tools"});
  EXPECT_EQ(read.brews, Names{});
  // The module file comes first.
  w.write("modules/darwin/homebrew.nix", "{ brews = [ \"zsh\" ]; }\n");
  read = load_nix_config_homebrew(w.config);
  EXPECT_EQ(read.write_target, "modules/darwin/homebrew.nix");
  EXPECT_EQ(read.brews, Names{"zsh"});
  // Data that does not read is logged and skipped; data that reads wins.
  w.write(".ravlin/homebrew/data.json", "{ not json");
  logging::LogCapture capture;
  read = load_nix_config_homebrew(w.config);
  EXPECT_EQ(read.write_target, "modules/darwin/homebrew.nix");
  EXPECT_TRUE(capture.contains("failed to read Ravlin Homebrew data from '" +
                               (w.config / ".ravlin/homebrew/data.json").string() +
                               "': failed to parse Homebrew data file"));
  w.write(".ravlin/homebrew/data.json", R"({"brews":["git",7],"casks":"no","onActivation":{"cleanup":"zap"}})");
  read = load_nix_config_homebrew(w.config);
  EXPECT_EQ(read.write_target, ".ravlin/homebrew/data.json");
  EXPECT_EQ(read.brews, Names{"git"});
  EXPECT_EQ(read.casks, Names{});
}

TEST(HomebrewDiff, SanitisingKeepsOnlyWhatIsStillInstalledAndUndeclared) {
  HomebrewState installed = make_homebrew_state(true, std::nullopt);
  installed.brews = {"git", "wget", "wget"};
  installed.casks = {"firefox", "iterm2"};
  HomebrewState declared = make_homebrew_state(true, ".ravlin/homebrew/data.json");
  declared.casks = {"firefox"};
  const HomebrewState diff = compute_homebrew_diff(installed, declared);
  EXPECT_EQ(diff.brews, (Names{"git", "wget", "wget"}));
  EXPECT_EQ(diff.casks, Names{"iterm2"});
  EXPECT_EQ(diff.write_target, ".ravlin/homebrew/data.json");

  HomebrewState requested = make_homebrew_state(false, "modules/darwin/homebrew.nix");
  requested.brews = {"wget", "evil\"; system(\"rm -rf /\")"};
  requested.casks = {"firefox", "iterm2"};
  requested.taps = {"acme/tools"};
  const HomebrewState sanitized = sanitize_homebrew_diff(requested, installed, declared);
  EXPECT_EQ(sanitized.brews, Names{"wget"});
  EXPECT_EQ(sanitized.casks, Names{"iterm2"});
  EXPECT_EQ(sanitized.taps, Names{});
  EXPECT_EQ(sanitized.write_target, ".ravlin/homebrew/data.json");
  EXPECT_TRUE(sanitized.is_installed);
}

TEST(HomebrewData, MergingNames) {
  wire::Value data = wire::parse(kEmptyData).value();
  ASSERT_TRUE(merge_json_array(data, "brews", {"git", "git", "wget"}));
  ASSERT_TRUE(merge_json_array(data, "brews", {"git"}));
  ASSERT_TRUE(merge_json_array(data, "fonts", {"x"}));
  EXPECT_EQ(wire::dump(data), R"({"brews":["git","wget"],"casks":[],"fonts":["x"],"taps":[]})");
  wire::Value text = "not an object";
  EXPECT_TRUE(merge_json_array(text, "brews", {}));
  EXPECT_EQ(merge_json_array(text, "brews", {"git"}).error().message(), "Homebrew data must be a JSON object");
  wire::Value wrong = wire::parse(R"({"brews":"git"})").value();
  EXPECT_EQ(merge_json_array(wrong, "brews", {"git"}).error().message(), "Homebrew data key 'brews' must be an array");
}

TEST(HomebrewAdoption, TheModuleTreeAndItsFirstMerge) {
  World w;
  EXPECT_EQ(kTreeModule.size(), 406u);
  EXPECT_EQ(kHomebrewModule.size(), 319u);
  EXPECT_EQ(kMeta.size(), 203u);
  EXPECT_EQ(kEmptyData.size(), 47u);

  // Nothing to adopt: nothing is written, not even the tree.
  ASSERT_TRUE(apply_homebrew_import(make_homebrew_state(true, std::nullopt), w.config, false));
  EXPECT_FALSE(w.has(".ravlin"));

  HomebrewState diff = make_homebrew_state(true, std::nullopt);
  diff.brews = {"wget"};
  diff.taps = {"acme/tools"};
  const auto applied = apply_homebrew_import(diff, w.config, false);
  ASSERT_TRUE(applied) << applied.error().full_message();
  EXPECT_EQ(w.read(".ravlin/default.nix"), kTreeModule);
  EXPECT_EQ(w.read(".ravlin/homebrew/default.nix"), kHomebrewModule);
  EXPECT_EQ(w.read(".ravlin/homebrew/meta.json"), kMeta);
  EXPECT_EQ(w.read(".ravlin/homebrew/data.json"),
            "{\n  \"brews\": [\n    \"wget\"\n  ],\n  \"casks\": [],\n  \"taps\": [\n    \"acme/tools\"\n  ]\n}\n");
  EXPECT_EQ(w.read("flake.nix"), kFlakeWithTree);

  // The tree is never rewritten, the import never doubled, names merged once.
  w.write(".ravlin/homebrew/meta.json", "{ \"kept\": true }\n");
  diff.brews = {"wget", "ripgrep"};
  ASSERT_TRUE(apply_homebrew_import(diff, w.config, false));
  EXPECT_EQ(w.read(".ravlin/homebrew/meta.json"), "{ \"kept\": true }\n");
  EXPECT_EQ(w.read("flake.nix"), kFlakeWithTree);
  EXPECT_EQ(wire::parse(w.read(".ravlin/homebrew/data.json")).value()["brews"], wire::Value({"wget", "ripgrep"}));

  // The app's module tree evaluates: the data it holds is what Nix reads.
  ravlin::testing::NixOracle nix;
  const auto evaluated = nix.eval(
      "let m = import " + (w.config / ".ravlin/homebrew/default.nix").string() +
      " { lib = { mkDefault = x: x; optionalAttrs = c: s: if c then s else { }; }; }; in m.homebrew.brews");
  EXPECT_TRUE(evaluated.ok) << evaluated.output;
  EXPECT_EQ(evaluated.output, R"(["wget","ripgrep"])");
}

TEST(HomebrewAdoption, NixTargetsGetListEdits) {
  World w;
  HomebrewState diff = make_homebrew_state(true, "hosts/brew.nix");
  diff.casks = {"iterm2", "we\"ird$"};
  diff.taps = {"acme/tools"};
  const auto applied = apply_homebrew_import(diff, w.config, false);
  ASSERT_TRUE(applied) << applied.error().full_message();
  ravlin::testing::NixOracle nix;
  const auto evaluated = nix.eval("(import " + (w.config / "hosts/brew.nix").string() +
                                  " { config = { }; pkgs = { }; }).homebrew");
  ASSERT_TRUE(evaluated.ok) << evaluated.output << "\n" << w.read("hosts/brew.nix");
  EXPECT_EQ(evaluated.output, R"({"brews":[],"casks":["iterm2","we\"ird$"],"taps":["acme/tools"]})");
  // No import is added for a Nix target.
  EXPECT_EQ(w.read("flake.nix"), testing::kFlake);
  // A target outside the configuration is refused.
  diff.write_target = "../outside.json";
  EXPECT_EQ(apply_homebrew_import(diff, w.config, false).error().message(),
            "invalid homebrew write target '../outside.json'");
}

TEST(HomebrewAdoption, AddingItemsRecordsTheEditLikeAnEvolution) {
  World w;
  const auto result = add_homebrew_items(w.fx.app, {HomebrewItem{" wget ", std::nullopt, HomebrewItemType::Brew},
                                                    HomebrewItem{"iterm2", "3.5", HomebrewItemType::Cask},
                                                    HomebrewItem{"  ", std::nullopt, HomebrewItemType::Tap}});
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(*result, (shared_types::ConfigEditApplyResult{true, 2}));

  // The files: the tree, the data with sorted keys and a final line break,
  // the import of the tree in the flake.
  EXPECT_EQ(w.read(".ravlin/default.nix"), kTreeModule);
  EXPECT_EQ(w.read(".ravlin/homebrew/data.json"),
            "{\n  \"brews\": [\n    \"wget\"\n  ],\n  \"casks\": [\n    \"iterm2\"\n  ],\n  \"taps\": []\n}\n");
  EXPECT_EQ(w.read("flake.nix"), kFlakeWithTree);

  // The bookkeeping: an evolution row, a backup branch of the tree as it was,
  // the session with the new evolution and the summarised change set.
  const std::string branch = w.git({"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_EQ(w.sql("SELECT id, origin_branch FROM evolutions;"), "1|" + branch);
  EXPECT_EQ(w.git({"show", "ravlin-evolve/evolution1-changeset0:flake.nix"}), testing::kFlake);
  const auto session = wire::parse(utils::read_file(w.fx.data("evolve-state.json")).value()).value();
  EXPECT_EQ(session["evolutionId"], 1);
  EXPECT_EQ(session["backupBranch"], "ravlin-evolve/evolution1-changeset0");
  EXPECT_EQ(session["rollbackBranch"], "ravlin-evolve/evolution1-changeset0");
  EXPECT_EQ(session["currentChangesetId"], 1);
  EXPECT_EQ(w.sql("SELECT evolution_id, generated_commit_message FROM change_sets;"), "1|feat: adopt from the Mac\n");
  EXPECT_EQ(w.model->requests().size(), 1u);

  // The change map and the Git state were announced.
  EXPECT_EQ(w.fx.events->payloads("change_map_changed").size(), 1u);
  const auto map = wire::parse(w.fx.events->payloads("change_map_changed").back()).value();
  EXPECT_EQ(map["groups"].size(), 1u);
  ASSERT_FALSE(w.fx.events->payloads("git_state_changed").empty());
  EXPECT_NE(w.fx.events->payloads("git_state_changed").back().find(".ravlin/homebrew/data.json"), std::string::npos);
  EXPECT_GE(w.fx.events->payloads("evolve_state_changed").size(), 3u);

  // A second edit continues the same evolution, backed up on the change set
  // the first one stored.
  const std::string first_data = w.read(".ravlin/homebrew/data.json");
  const auto again = add_homebrew_items(w.fx.app, {HomebrewItem{"ripgrep", std::nullopt, HomebrewItemType::Brew}});
  ASSERT_TRUE(again) << again.error().full_message();
  EXPECT_EQ(w.sql("SELECT COUNT(*) FROM evolutions;"), "1\n");
  EXPECT_EQ(w.git({"show", "ravlin-evolve/evolution1-changeset1:.ravlin/homebrew/data.json"}), first_data);
  const auto second = wire::parse(utils::read_file(w.fx.data("evolve-state.json")).value()).value();
  EXPECT_EQ(second["backupBranch"], "ravlin-evolve/evolution1-changeset1");
  EXPECT_EQ(second["rollbackBranch"], "ravlin-evolve/evolution1-changeset0");
}

TEST(HomebrewAdoption, ItemsTheScanDoesNotListAreRefusedBeforeAnything) {
  World w;
  struct Case {
    std::vector<HomebrewItem> items;
    std::string error;
  };
  const Case cases[] = {
      {{}, "at least one Homebrew item is required"},
      {{HomebrewItem{" \t", std::nullopt, HomebrewItemType::Brew}}, "at least one named Homebrew item is required"},
      {{HomebrewItem{"wget", std::nullopt, HomebrewItemType::Brew},
        HomebrewItem{"wget", std::nullopt, HomebrewItemType::Cask}},
       "Homebrew cask 'wget' is not installed on this Mac"},
      {{HomebrewItem{"x\"; evil", std::nullopt, HomebrewItemType::Tap}},
       "Homebrew tap 'x\"; evil' is not installed on this Mac"},
      {{HomebrewItem{"homebrew/core", std::nullopt, HomebrewItemType::Tap}},
       "Homebrew tap 'homebrew/core' is not installed on this Mac"},
  };
  for (const Case& c : cases) {
    const auto result = add_homebrew_items(w.fx.app, c.items);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_EQ(w.git({"branch", "--list", "ravlin-evolve/*"}), "");
  EXPECT_EQ(w.sql("SELECT COUNT(*) FROM evolutions;"), "0\n");
  EXPECT_FALSE(w.has(".ravlin"));
}

TEST(HomebrewAdoption, ADiffIsCheckedAgainstAFreshScanAndItsInferredTarget) {
  World w;
  logging::LogCapture capture;
  HomebrewState submitted = make_homebrew_state(true, "modules/darwin/homebrew.nix");
  submitted.brews = {"wget", "not-installed"};
  submitted.casks = {"firefox"};  // declared already
  const auto result = apply_homebrew_diff(w.fx.app, "my.host", submitted);
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(*result, (shared_types::ConfigEditApplyResult{true, 1}));
  EXPECT_TRUE(
      capture.contains("[apply_homebrew] corrected submitted Homebrew write target from "
                       "Some(\"modules/darwin/homebrew.nix\") to None"));
  EXPECT_FALSE(w.has("modules/darwin/homebrew.nix"));
  EXPECT_EQ(wire::parse(w.read(".ravlin/homebrew/data.json")).value()["brews"], wire::Value({"wget"}));
  EXPECT_EQ(w.sql("SELECT COUNT(*) FROM evolutions;"), "1\n");

  // Nothing left to adopt: the bookkeeping still runs and answers 0.
  HomebrewState declared_only = make_homebrew_state(true, std::nullopt);
  declared_only.casks = {"firefox"};
  declared_only.brews = {"not-installed"};
  const auto nothing = apply_homebrew_diff(w.fx.app, "my.host", declared_only);
  ASSERT_TRUE(nothing) << nothing.error().full_message();
  EXPECT_EQ(nothing->count, 0u);
}

// An adoption whose fresh scan fails, or finds no Homebrew, is refused
// before anything is touched, instead of writing nothing and answering a
// count of 0.
TEST(HomebrewAdoption, AnAdoptionWhoseScanFailsIsRefusedBeforeAnything) {
  const struct {
    std::string script;
    std::string error;
  } cases[] = {
      {std::string("[ \"$*\" = \"list --cask\" ] && exit 1\n") + std::string(testing::kBrew),
       "could not scan Homebrew: failed to scan Homebrew casks: brew command returned non-zero exit code"},
      {"exit 127\n", "could not scan Homebrew: brew is not installed or does not run"},
  };
  World w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    w.sandbox.fake("brew", c.script);
    HomebrewState submitted = make_homebrew_state(true, std::nullopt);
    submitted.brews = {"wget"};
    submitted.casks = {"iterm2"};
    const auto result = apply_homebrew_diff(w.fx.app, "my.host", submitted);
    ASSERT_FALSE(result) << wire::debug_text(*result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(w.git({"branch", "--list", "ravlin-evolve/*"}), "");
    EXPECT_EQ(w.sql("SELECT COUNT(*) FROM evolutions;"), "0\n");
    EXPECT_FALSE(w.has(".ravlin"));
    EXPECT_EQ(w.git({"status", "--porcelain"}), "");
  }
  // Adding chosen items stands on the same scan.
  w.sandbox.fake("brew", cases[0].script);
  const auto added = add_homebrew_items(w.fx.app, {HomebrewItem{"wget", std::nullopt, HomebrewItemType::Brew}});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), cases[0].error);
  EXPECT_FALSE(w.has(".ravlin"));
}

}  // namespace
}  // namespace ravlin::managed_edits::homebrew_adopt
