// The homebrew, launchd and scanner groups as the front end calls them,
// through the procedure frame, on a configured Mac (a flake evaluated by
// Debian's nix offline, a fake `brew`, a real history database and a fake
// summary model on 127.0.0.1).
#include "orpc/adoption.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/adoption_fixture.hpp"
#include "logging/capture.hpp"
#include "orpc/app_router.hpp"
#include "orpc/caller.hpp"
#include "orpc/frame.hpp"
#include "wire/json.hpp"

namespace ravlin::orpc {
namespace {

using commands::test::Mac;

using test::errors_logged;

// The application's router, called on the Mac's application.
struct Adoption : test::Caller {
  Router owned = app_router();
  explicit Adoption(const Mac& mac) : test::Caller{owned, mac.h.app} {}
};

constexpr std::string_view kWgetDiff =
    R"({"diff":{"isInstalled":true,"casks":[],"brews":["wget"],"taps":[],"writeTarget":null,"lastChecked":1}})";

TEST(AdoptionProcedures, RegisteredInOrder) {
  const Router router = app_router();
  std::vector<std::string> ours;
  for (const auto& key : router.keys())
    for (std::string_view group : {"homebrew.", "launchd.", "scanner."})
      if (key.starts_with(group)) ours.push_back(key);
  EXPECT_EQ(ours, (std::vector<std::string>{"homebrew.getStateDiff", "homebrew.applyDiff", "homebrew.addItems",
                                            "launchd.scanItems", "launchd.applyItems", "scanner.getRecommendedPrompt",
                                            "scanner.scanDefaults", "scanner.applyDefaults"}));
}

// The scans answer what their twin commands answer, failures included.
TEST(AdoptionProcedures, ScansAnswerAsTheirTwins) {
  Mac mac;
  Adoption p(mac);
  for (const auto& [path, command] : {std::pair{"homebrew.getStateDiff", "homebrew_get_state_diff"},
                                      {"scanner.scanDefaults", "scan_system_defaults"},
                                      {"scanner.getRecommendedPrompt", "get_recommended_prompt"}}) {
    const auto twin = mac.h.call(command);
    ASSERT_TRUE(twin) << command << ": " << twin.error();
    wire::Value expected = wire::parse(*twin).value();
    wire::Value answered = p.ok(path);
    // A Homebrew scan stamps the second it ran: the procedure's scan comes
    // after its twin's, maybe in the next second.
    if (expected.is_object() && expected.contains("lastChecked")) {
      ASSERT_TRUE(answered.contains("lastChecked")) << path;
      EXPECT_GE(answered["lastChecked"].get<std::uint64_t>(), expected["lastChecked"].get<std::uint64_t>()) << path;
      EXPECT_LE(answered["lastChecked"].get<std::uint64_t>(), expected["lastChecked"].get<std::uint64_t>() + 60)
          << path;
      expected.erase("lastChecked");
      answered.erase("lastChecked");
    }
    EXPECT_EQ(answered, expected) << path;
  }
  EXPECT_EQ(p.ok("homebrew.getStateDiff")["brews"], wire::Value({"wget"}));
  // This `brew` knows no services: the scan's failure is named.
  logging::LogCapture logs;
  EXPECT_EQ(p.failure("launchd.scanItems"), "Error running brew services list");
  EXPECT_EQ(errors_logged(logs, "command error"), 1u);
  EXPECT_EQ(errors_logged(logs, "orpc error"), 1u);
}

TEST(AdoptionProcedures, AdoptingWritesModulesWithAnEvolutionsBookkeeping) {
  Mac mac;
  Adoption p(mac);
  // A brew the Mac does not have is dropped from the submission.
  EXPECT_EQ(
      p.ok(
          "homebrew.applyDiff",
          R"({"diff":{"isInstalled":true,"casks":[],"brews":["wget","curl"],"taps":[],"writeTarget":null,"lastChecked":1}})"),
      (wire::Value{{"ok", true}, {"count", 1}}));
  EXPECT_NE(mac.read(".ravlin/homebrew/data.json").find("\"wget\""), std::string::npos);
  EXPECT_EQ(mac.sql("SELECT id FROM evolutions;"), "1\n");
  EXPECT_EQ(mac.git({"branch", "--list", "ravlin-evolve/*"}), "  ravlin-evolve/evolution1-changeset0\n");

  EXPECT_EQ(p.ok("homebrew.addItems", R"({"items":[{"name":"git","version":null,"itemType":"brew"},)"
                                      R"({"name":"  ","version":null,"itemType":"cask"}]})"),
            (wire::Value{{"ok", true}, {"count", 1}}));
  EXPECT_EQ(p.ok("launchd.applyItems", R"({"items":[]})"), (wire::Value{{"ok", true}, {"count", 0}}));
  EXPECT_NE(mac.read("modules/darwin/services.nix"), "<missing>");
  EXPECT_EQ(p.ok("scanner.applyDefaults",
                 R"({"defaults":[{"nixKey":"system.defaults.dock.autohide","label":"Autohide","category":"Dock",)"
                 R"("currentValue":"1","defaultValue":"0"}]})"),
            (wire::Value{{"ok", true}, {"count", 1}}));
  EXPECT_NE(mac.read("modules/darwin/system-defaults.nix").find("autohide"), std::string::npos);

  // Named failures are a command error first, then the error record.
  logging::LogCapture logs;
  EXPECT_EQ(p.failure("homebrew.addItems", R"({"items":[]})"), "at least one Homebrew item is required");
  EXPECT_EQ(p.failure("homebrew.addItems", R"({"items":[{"name":"","version":null,"itemType":"tap"}]})"),
            "at least one named Homebrew item is required");
  EXPECT_EQ(errors_logged(logs, "command error"), 2u);
  EXPECT_EQ(errors_logged(logs, "orpc error"), 2u);
  EXPECT_EQ(p.call("homebrew.addItems", R"({"items":[{"name":"x"}]})").status, 400);  // not an item
}

// An input carrying records that refuse a repeated key refuses one anywhere,
// a key they do not know too, as the twin command refuses its argument:
// nothing is written.
TEST(AdoptionProcedures, ARepeatedKeyIsRefusedAsByTheTwinCommand) {
  Mac mac;
  Adoption p(mac);
  struct Case {
    std::string path;
    std::string command;
    std::string input;  // also the command's arguments
    std::string key;
  };
  const std::vector<Case> cases = {
      {"homebrew.applyDiff", "homebrew_apply_diff",
       R"({"diff":{"isInstalled":true,"casks":[],"brews":["wget"],"taps":[],"writeTarget":null,"lastChecked":1,)"
       R"("x":1,"x":2}})",
       "x"},
      {"homebrew.applyDiff", "homebrew_apply_diff",
       R"({"diff":{"isInstalled":true,"casks":[],"brews":["wget"],"taps":[],"writeTarget":null,"lastChecked":1},)"
       R"("diff":{"isInstalled":true,"casks":[],"brews":[],"taps":[],"writeTarget":null,"lastChecked":1}})",
       "diff"},
      {"homebrew.addItems", "homebrew_add_items",
       R"({"items":[{"name":"wget","version":null,"itemType":"brew","x":{"y":1,"y":1}}]})", "y"},
      {"launchd.applyItems", "apply_launchd_items", R"({"items":[{"label":"a","x":1,"x":1}]})", "x"},
      {"scanner.applyDefaults", "apply_system_defaults",
       R"({"defaults":[{"nixKey":"system.defaults.dock.autohide","label":"Autohide","category":"Dock",)"
       R"("currentValue":"1","defaultValue":"0","note":"a","note":"b"}]})",
       "note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.input);
    const auto command = mac.h.call(c.command, c.input);
    ASSERT_FALSE(command) << *command;
    EXPECT_NE(command.error().find("duplicate field `" + c.key + "`"), std::string::npos) << command.error();
    const RpcReply reply = p.call(c.path, c.input);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.json().value("message", "").starts_with("Bad request: duplicate field `" + c.key + "`"))
        << reply.json().dump();
  }
  EXPECT_EQ(mac.sql("SELECT COUNT(*) FROM evolutions;"), "0\n");
  EXPECT_EQ(mac.git({"status", "--porcelain"}), "");
}

// Without a host attribute every procedure that needs one fails before the
// preparation, with no command error; adding items needs none.
TEST(AdoptionProcedures, WithoutAHost) {
  Mac mac(false);
  Adoption p(mac);
  logging::LogCapture logs;
  for (const auto& [path, input] : {std::pair{"homebrew.getStateDiff", std::string_view("null")},
                                    {"homebrew.applyDiff", kWgetDiff},
                                    {"launchd.scanItems", "null"},
                                    {"launchd.applyItems", R"({"items":[]})"},
                                    {"scanner.scanDefaults", "null"},
                                    {"scanner.applyDefaults", R"({"defaults":[]})"}}) {
    EXPECT_EQ(p.failure(path, input), "No hostname configured") << path;
  }
  EXPECT_EQ(errors_logged(logs, "command error"), 0u);
  EXPECT_EQ(errors_logged(logs, "orpc error"), 6u);
  EXPECT_EQ(mac.git({"branch", "--list", "ravlin-evolve/*"}), "");
  EXPECT_EQ(mac.sql("SELECT COUNT(*) FROM evolutions;"), "0\n");
  EXPECT_EQ(p.ok("homebrew.addItems", R"({"items":[{"name":"wget","version":null,"itemType":"brew"}]})"),
            (wire::Value{{"ok", true}, {"count", 1}}));
}

}  // namespace
}  // namespace ravlin::orpc
