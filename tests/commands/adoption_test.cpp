// The history, change-summary and adoption commands as the front end calls
// them: by name with a JSON argument object, through the dispatcher, on an
// application with a real repository, a real history database, Debian's nix
// offline, a fake `brew` and a fake summary model on 127.0.0.1.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/adoption_fixture.hpp"
#include "commands/harness.hpp"
#include "db/db.hpp"
#include "db/sqlite_cli.hpp"
#include "state/change_map.hpp"
#include "state/config_dir.hpp"
#include "state/ui_prefs.hpp"
#include "system/nix/fixture.hpp"
#include "testing/scripted_server.hpp"
#include "utils/files.hpp"
#include "wire/json.hpp"

namespace ravlin::commands {
namespace {

using test::CommandHarness;

using test::Mac;

// Takes one diff from scan to adoption and follows what the adoption leaves behind: data file,
// flake, database row, branch, session file and event. It then adds items directly on the same
// Mac.
TEST(HomebrewCommands, TheDiffAndItsAdoption) {
  Mac mac;
  const auto diff = mac.h.call("homebrew_get_state_diff");
  ASSERT_TRUE(diff) << diff.error();
  const auto parsed = wire::parse(*diff).value();
  // Installed are git and wget, the flake declares git, so wget remains. The tap homebrew/core is
  // installed and undeclared, yet it is not reported.
  EXPECT_EQ(parsed["brews"], wire::Value({"wget"}));
  EXPECT_EQ(parsed["casks"], wire::Value({"firefox"}));
  EXPECT_EQ(parsed["taps"], wire::Value::array());
  EXPECT_EQ(parsed["writeTarget"], nullptr);

  // The front end sends the diff back, reduced to wget, with a name the Mac
  // does not have: only wget is adopted.
  const auto applied = mac.h.call(
      "homebrew_apply_diff",
      R"({"diff":{"isInstalled":true,"casks":[],"brews":["wget","evil\"; x"],"taps":[],"writeTarget":null,"lastChecked":1}})");
  // Stops here on failure, since the next line reads the answer's value.
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, R"({"ok":true,"count":1})");
  // The whole file is compared: the second name is absent, and the empty lists are written out.
  EXPECT_EQ(mac.read(".ravlin/homebrew/data.json"),
            "{\n  \"brews\": [\n    \"wget\"\n  ],\n  \"casks\": [],\n  \"taps\": []\n}\n");
  // The generated directory has become the last entry of the flake's module list.
  EXPECT_NE(mac.read("flake.nix").find("\n        ./.ravlin\n];"), std::string::npos);
  EXPECT_EQ(mac.sql("SELECT id FROM evolutions;"), "1\n");
  // The two leading blanks are how git lists a branch that is not checked out; the current one
  // would have a star. The name is built from evolution 1 and changeset 0, whereas the session
  // file below holds changeset id 1.
  EXPECT_EQ(mac.git({"branch", "--list", "ravlin-evolve/*"}), "  ravlin-evolve/evolution1-changeset0\n");
  const auto session = wire::parse(utils::read_file(mac.h.data("evolve-state.json")).value()).value();
  EXPECT_EQ(session["evolutionId"], 1);
  EXPECT_EQ(session["currentChangesetId"], 1);
  // An assertion that ends the test, because the next line takes the first payload.
  ASSERT_EQ(mac.h.events->payloads("change_map_changed").size(), 1u);
  EXPECT_EQ(wire::parse(mac.h.events->payloads("change_map_changed")[0]).value()["groups"].size(), 1u);

  // Items: a blank name only, then two named ones and a blank.
  EXPECT_EQ(mac.h.call("homebrew_add_items", R"({"items":[{"name":"  ","version":null,"itemType":"brew"}]})"),
            Answer(std::unexpected(std::string("at least one named Homebrew item is required"))));
  // Three items are sent and two are counted: a blank name is skipped as long as a named one is
  // present. That git is already in the flake does not lower the count.
  EXPECT_EQ(
      mac.h.call("homebrew_add_items",
                 R"({"items":[{"name":"git","version":null,"itemType":"brew"},)"
                 R"({"name":"firefox","version":"1","itemType":"cask"},{"name":"","version":null,"itemType":"tap"}]})"),
      Answer(R"({"ok":true,"count":2})"));
  // Position 0 means the message starts with this text; how it goes on is left open.
  EXPECT_EQ(mac.h.call("homebrew_add_items", R"({"items":"git"})")
                .error()
                .find("invalid args `items` for command "
                      "`homebrew_add_items`"),
            0u);
}

// A scan that fails is no empty scan: the caller gets its cause, and an
// adoption that rests on it touches nothing.
TEST(HomebrewCommands, AFailedScanReachesTheCallerWithItsCause) {
  Mac mac;
  // Replaces the script the constructor installed. Formulae and taps can still be listed and only
  // casks fail, so a partial result would be possible and must not be returned.
  mac.sandbox.fake("brew", R"(case "$*" in
  --version) echo "Homebrew 4.3.0" ;;
  "list --installed-on-request --formula") printf 'git\nwget\n' ;;
  "list --cask") echo "Error: the cask tap is broken" >&2; exit 1 ;;
  tap) printf 'homebrew/core\n' ;;
  *) exit 64 ;;
esac
)");
  // The message runs from the outermost step inwards and ends with what brew wrote to stderr.
  const std::string failed =
      "could not scan Homebrew: failed to scan Homebrew casks: brew command returned non-zero "
      "exit code: Error: the cask tap is broken";
  // The two adoptions ask only for a formula, which was listed without trouble, and still fail
  // because the scan as a whole did.
  for (const auto& [name, args] :
       {std::pair{"homebrew_get_state_diff", "{}"},
        {"homebrew_apply_diff",
         R"({"diff":{"isInstalled":true,"casks":[],"brews":["wget"],"taps":[],"writeTarget":null,"lastChecked":1}})"},
        {"homebrew_add_items", R"({"items":[{"name":"wget","version":null,"itemType":"brew"}]})"}}) {
    EXPECT_EQ(mac.h.call(name, args), Answer(std::unexpected(failed))) << name;
  }
  // No branch, no changed file and no database row, so the failure came before the first write.
  EXPECT_EQ(mac.git({"branch", "--list", "ravlin-evolve/*"}), "");
  EXPECT_EQ(mac.git({"status", "--porcelain"}), "");
  EXPECT_EQ(mac.sql("SELECT COUNT(*) FROM evolutions;"), "0\n");
}

TEST(ScannerCommands, AFailedDefaultsReadReachesTheCallerWithItsCause) {
  Mac mac;
  // The script puts its second argument, the domain, into the error. That is how the expected
  // message can name com.apple.dock twice: once from the command and once from the script.
  mac.sandbox.fake("defaults", R"(echo "Could not open the preferences of $2: Operation not permitted" >&2
exit 1
)");
  EXPECT_EQ(mac.h.call("scan_system_defaults"),
            Answer(std::unexpected(std::string(
                "could not read the macOS defaults of com.apple.dock: defaults exited with code 1: Could not open the "
                "preferences of com.apple.dock: Operation not permitted"))));
}

TEST(HistoryCommands, PageSummariesAndChangeMaps) {
  Mac mac;
  // rev-parse ends its output with a newline; taking forty characters leaves the bare hash.
  const std::string head = mac.git({"rev-parse", "HEAD"}).substr(0, 40);
  const auto page = mac.h.call("get_history");
  ASSERT_TRUE(page) << page.error();
  const auto parsed = wire::parse(*page).value();
  // The only commit is the one the fixture made for the flake.
  EXPECT_EQ(parsed["total"], 1);
  EXPECT_EQ(parsed["hasMore"], false);
  EXPECT_EQ(parsed["items"][0]["hash"], head);

  EXPECT_EQ(mac.h.call("generate_history_from", R"({"commitHash":")" + head + R"("})"),
            Answer(std::unexpected(
                std::string("invalid args `number` for command `generate_history_from`: missing field `number`"))));
  EXPECT_EQ(mac.h.call("generate_history_from", R"({"commitHash":")" + head + R"(","number":1})"), Answer("null"));
  // The refused call and the accepted one together leave exactly one row, for the commit asked
  // for.
  EXPECT_EQ(mac.sql("SELECT hash FROM commits;"), head + "\n");

  // An uncommitted change: summarised on request, its message generated once.
  ASSERT_TRUE(utils::write_file_atomic(mac.config / "configuration.nix", "{ }\n", 0644));
  const auto current = mac.h.call("summarize_current");
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(wire::parse(*current).value()["groups"].size(), 1u);
  EXPECT_EQ(mac.h.call("generate_commit_message"), Answer("\"feat: adopt from the Mac\""));
  // The total for the whole test so far: summary and message together cost one request, which is
  // also the number of replies the fixture scripted.
  EXPECT_EQ(mac.model->requests().size(), 1u);
  // The calls above may have published already, so the next check compares with this number and
  // not with zero.
  const std::size_t published = mac.h.events->payloads("change_map_changed").size();
  EXPECT_EQ(mac.h.call("find_change_map"), current);
  EXPECT_EQ(mac.h.events->payloads("change_map_changed").size(), published);  // unchanged: not announced

  // The held map is answered without the database; finding reads it.
  mac.sql("ALTER TABLE change_sets RENAME TO gone;");
  // With its table renamed, a read of change_sets can only fail, so this answer must come from
  // memory.
  EXPECT_EQ(mac.h.call("get_change_map"), current);
  const auto found = mac.h.call("find_change_map");
  ASSERT_FALSE(found);
  // The message was generated before, yet the command fails now, so it depends on the table too.
  EXPECT_EQ(mac.h.call("generate_commit_message").has_value(), false);
}

TEST(HomebrewCommands, WithoutAHost) {
  // Only the host name is left out. Repository, database and fake programs are the same as
  // elsewhere, so the missing host is what each command fails on.
  Mac mac(false);
  for (const auto& [name, args] :
       {std::pair{"homebrew_get_state_diff", "{}"},
        {"homebrew_apply_diff",
         R"({"diff":{"isInstalled":true,"casks":[],"brews":["wget"],"taps":[],"writeTarget":null,"lastChecked":1}})"},
        {"apply_system_defaults", R"({"defaults":[]})"},
        {"apply_launchd_items", R"({"items":[]})"},
        {"scan_system_defaults", "{}"},
        {"scan_launchd_items", "{}"}}) {
    // Created anew for each command, so the comparison below sees the lines of that command alone.
    logging::LogCapture logs;
    EXPECT_EQ(mac.h.call(name, args), Answer(std::unexpected(std::string("No hostname configured")))) << name;
    // The warning is the failure's one line: no command error, no line of the frame.
    EXPECT_EQ(logs.messages("ravlin::commands::helpers"), std::vector<std::string>{"No hostname configured."}) << name;
    EXPECT_FALSE(logs.contains(fmt::format("command {} failed", name))) << name;
  }
  // Checked once after the loop, for all the commands together.
  EXPECT_EQ(mac.git({"branch", "--list", "ravlin-evolve/*"}), "");
  // Adding items needs no host.
  EXPECT_EQ(mac.h.call("homebrew_add_items", R"({"items":[{"name":"wget","version":null,"itemType":"brew"}]})"),
            Answer(R"({"ok":true,"count":1})"));
}

// Adopts one catalogued setting, then tries one that would run a script, and checks that the
// second leaves no trace.
TEST(ScannerCommands, DefaultsAdoptedIntoTheirModule) {
  Mac mac;
  const auto applied = mac.h.call(
      "apply_system_defaults",
      R"({"defaults":[{"nixKey":"system.defaults.dock.autohide","label":"Autohide","category":"Dock",)"
      R"("currentValue":"1","defaultValue":"0"}]})");
  ASSERT_TRUE(applied) << applied.error();
  // The setting is adopted into a module file of its own, which the flake must also name to take
  // effect.
  EXPECT_EQ(*applied, R"({"ok":true,"count":1})");
  // The host names its primary user, so the new module does not.
  EXPECT_EQ(mac.read("modules/darwin/system-defaults.nix").find("primaryUser"), std::string::npos);
  EXPECT_NE(mac.read("modules/darwin/system-defaults.nix").find("autohide"), std::string::npos);
  EXPECT_NE(mac.read("flake.nix").find("./modules/darwin/system-defaults.nix"), std::string::npos);
  // An option outside the catalogue is refused before anything is written.
  EXPECT_EQ(mac.h.call("apply_system_defaults",
                       R"({"defaults":[{"nixKey":"system.activationScripts.postActivation.text","label":"x",)"
                       R"("category":"x","currentValue":"rm -rf ~","defaultValue":""}]})"),
            Answer(std::unexpected(
                std::string("'system.activationScripts.postActivation.text' is not a catalogued macOS default"))));
  // The one row comes from the first adoption; the refused call added none.
  EXPECT_EQ(mac.sql("SELECT COUNT(*) FROM evolutions;"), "1\n");
}

TEST(ScannerCommands, ScansRunOffTheCallingThread) {
  Mac mac;
  for (const char* name : {"scan_system_defaults", "homebrew_get_state_diff", "get_recommended_prompt"}) {
    // Each command gets its own promise, as one can be fulfilled only once. The callback refers to
    // it by reference, so the loop waits for the answer before leaving this scope.
    std::promise<std::pair<std::thread::id, Answer>> answered;
    auto future = answered.get_future();
    // A false return ends the test here and not after the two-minute wait.
    ASSERT_TRUE(dispatch(mac.h.app, name, "{}", [&answered](Answer a) {
      answered.set_value({std::this_thread::get_id(), std::move(a)});
    }));
    ASSERT_EQ(future.wait_for(std::chrono::minutes(2)), std::future_status::ready) << name;
    const auto [thread, answer] = future.get();
    // The callback noted the thread it ran on, and that must not be the one that called dispatch.
    EXPECT_NE(thread, std::this_thread::get_id()) << name;
    // The error is read only when the check fails, which matters because a successful answer has
    // none.
    EXPECT_TRUE(answer) << name << ": " << answer.error();
  }
}

}  // namespace
}  // namespace ravlin::commands
