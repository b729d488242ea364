// The desktop application's tables, in process: every shell command of the
// front end's vocabulary reaches the dispatcher, and the window commands
// and their twin procedures do the same thing.
#include "main/desktop.hpp"
#include "main/window_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "commands/frame.hpp"
#include "commands/index.hpp"
#include "logging/capture.hpp"
#include "orpc/frame.hpp"
#include "peek/peek.hpp"
#include "platform/windows.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::desktop {
namespace {

using nlohmann::json;

// Members are built in the order they are declared, so tmp_ must stand before app_, whose user
// folders lie under it. They are destroyed in reverse, and TearDown shuts the application down
// before that, while the loop, the router and the temporary folder still exist.
class DesktopTables : public ::testing::Test {
 protected:
  void TearDown() override { app_.shutdown(); }
  testing::TempDir tmp_{"ravlin-desktop-tables"};
  platform::AppHandle app_ = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp_.path())});
  platform::EventLoop loop_;
  std::shared_ptr<const orpc::Router> router_ = std::make_shared<const orpc::Router>(build_router());
};

TEST_F(DesktopTables, EveryIndexedCommandAndHandleRpcAreServedAndNothingElse) {
  const platform::CommandTable table = command_table(app_, loop_, router_);
  std::set<std::string> expected{"handle_rpc"};
  for (const auto& entry : commands::command_index()) expected.insert(std::string(entry.name));
  std::set<std::string> served;
  for (const auto& [name, handler] : table) served.insert(name);
  // The fixed count catches what the comparison below can't: a command dropped from the index and
  // the table together would leave both sets equal. 95 is handle_rpc plus 94 other names.
  EXPECT_EQ(served.size(), 95u);
  EXPECT_EQ(served, expected);
  // Names are matched with their case, so another capitalisation of a command finds nothing.
  EXPECT_FALSE(table.contains("Git_Status"));

  // A twin named by the index is a procedure of the router once its group is
  // built.
  std::set<std::string> keys(router_->keys().begin(), router_->keys().end());
  // A group is the text before the first dot: "previewIndicator.show" gives "previewIndicator".
  std::set<std::string> groups;
  for (const auto& key : keys) groups.insert(key.substr(0, key.find('.')));
  // The loop below skips a twin whose group the router lacks, so without these two checks a
  // missing group would pass unnoticed.
  EXPECT_TRUE(groups.contains("previewIndicator"));
  EXPECT_TRUE(groups.contains("evolveMascot"));
  std::size_t twins = 0;
  for (const auto& entry : commands::command_index()) {
    if (entry.twin.empty()) continue;
    // Counted before the group check, so the total covers twins whose group the router doesn't
    // hold too.
    ++twins;
    const std::string twin(entry.twin);
    if (groups.contains(twin.substr(0, twin.find('.')))) {
      EXPECT_TRUE(keys.contains(twin)) << twin;
    }
    // Every bound command runs in the index's mode.
    if (const auto* bound = commands::command_table().find(entry.name)) {
      EXPECT_EQ(bound->mode, entry.mode) << entry.name;
    }
  }
  EXPECT_EQ(twins, 84u);
}

TEST_F(DesktopTables, TheRouterNestsTheGroupsInTheFrontEndsOrder) {
  const std::vector<std::string> order = {"github",     "account",       "config",           "flake",
                                          "path",       "evolveState",   "darwin",           "summarizedChanges",
                                          "history",    "git",           "previewIndicator", "homebrew",
                                          "launchd",    "scanner",       "system",           "sync",
                                          "feedback",   "settings",      "devConfigs",       "cli",
                                          "models",     "promptHistory", "evolveMascot",     "permissions",
                                          "editor",     "lsp",           "updater",          "nix",
                                          "onboarding", "preferences"};
  ASSERT_EQ(order.size(), 30u);
  // Holds the place in the order list of the previous key's group. Keys of one group repeat the
  // same place, which is allowed; a step back is not. A "github" key (0) after an "account" key
  // (1) would fail, since 0 is less than 1.
  std::size_t last = 0;
  for (const auto& key : router_->keys()) {
    const auto group = key.substr(0, key.find('.'));
    const auto at = std::find(order.begin(), order.end(), group);
    // An unknown group has no place to compare, so the test stops here and names the key.
    ASSERT_NE(at, order.end()) << key;
    const auto index = static_cast<std::size_t>(at - order.begin());
    EXPECT_GE(index, last) << key << " comes after a later group";
    last = index;
  }
  const std::vector<std::string>& keys = router_->keys();
  const auto first = std::find(keys.begin(), keys.end(), "previewIndicator.show");
  ASSERT_NE(first, keys.end());
  // Within a group the order counts as well: these four must follow one another directly.
  EXPECT_EQ(std::vector<std::string>(first, first + 4),
            (std::vector<std::string>{"previewIndicator.show", "previewIndicator.hide", "previewIndicator.update",
                                      "previewIndicator.getState"}));
  const auto mascot = std::find(keys.begin(), keys.end(), "evolveMascot.show");
  ASSERT_NE(mascot, keys.end());
  EXPECT_EQ(*(mascot + 1), "evolveMascot.hide");
}

TEST_F(DesktopTables, ACommandAndItsTwinProcedureFailUnderTheSameName) {
  // The window is made before the monitors are taken away, so that the missing monitor is what
  // makes showing it fail.
  ASSERT_TRUE(peek::create_preview_indicator_window(app_));
  platform::set_monitors(app_, {});
  const platform::CommandTable table = command_table(app_, loop_, router_);
  logging::LogCapture capture;
  const auto answer = table.at("preview_indicator_show")("{}", {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No monitors found");
  const auto reply = table.at("handle_rpc")(R"({"request":{"path":"previewIndicator.show","input":{}}})", {});
  // The rpc call itself succeeds although its procedure failed: the error travels inside the
  // reply's body, so a caller has to look there and not at the result alone.
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["body"]["json"]["message"], "No monitors found");
  std::vector<std::string> errors;
  for (const auto& line : capture.lines())
    if (line.level == logging::Level::Error) errors.push_back(line.message);
  // Two failing calls leave three error lines, compared in order: the command's own line twice,
  // then one that names the procedure in its dotted form.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        R"(command error command="preview_indicator_show" error="No monitors found")",
                        R"(command error command="preview_indicator_show" error="No monitors found")",
                        R"(orpc error command="previewIndicator.show" error="No monitors found")",
                    }));

  // And both succeed alike once there is a monitor.
  platform::set_monitors(app_, {{"m", 0, 0, 2880, 1800, 2}});
  ASSERT_TRUE(table.at("preview_indicator_hide")("{}", {}));
  ASSERT_TRUE(table.at("preview_indicator_show")("{}", {}));
  // At scale 2 the monitor measures 1440 by 900 logical units and this position is (1120, 800),
  // which leaves 320 units to the right edge and 100 to the bottom one.
  EXPECT_EQ(platform::window_info(app_, "preview-indicator")->physical, (platform::PhysicalPosition{2240, 1600}));
}

TEST_F(DesktopTables, TheUpdateCommandReadsItsStateAndRefusesARepeatedKey) {
  const platform::CommandTable table = command_table(app_, loop_, router_);
  auto stored = table.at("preview_indicator_update")(
      R"({"state":{"visible":false,"summary":"s","filesChanged":2,"isLoading":true}})", {});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(json::parse(*stored), json({{"ok", true}}));
  // The fields the update left out, additions and deletions, come back as null rather than being
  // dropped from the answer.
  EXPECT_EQ(
      json::parse(*table.at("preview_indicator_get_state")("{}", {})),
      json::parse(
          R"({"visible":false,"summary":"s","filesChanged":2,"additions":null,"deletions":null,"isLoading":true})"));
  auto missing = table.at("preview_indicator_update")(R"({"state":{"visible":true,"isLoading":false}})", {});
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix. Only the part that names the argument and the
  // command is fixed; the reason after it may change.
  EXPECT_EQ(missing.error().rfind("invalid args `state` for command `preview_indicator_update`: ", 0), 0u)
      << missing.error();
  // Many JSON parsers, nlohmann's by default among them, quietly keep one value of a repeated key.
  // Here the whole update has to be refused.
  auto twice = table.at("preview_indicator_update")(
      R"({"state":{"visible":true,"visible":false,"filesChanged":1,"isLoading":false}})", {});
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate"), std::string::npos) << twice.error();
  // The refused update carried filesChanged 1, so the 2 from the first update shows that it
  // changed nothing.
  EXPECT_EQ(peek::get_preview_indicator_state(app_).files_changed.value, 2u) << "nothing stored";
}

TEST_F(DesktopTables, MovedWindowsAreRememberedByPositionOnly) {
  const auto file = tmp_ / "window-state.json";
  ASSERT_TRUE(platform::build_window(app_, {.label = "main"}));
  // Tracking starts once the window exists. From then on a move alone writes the file; the test
  // never asks for a save.
  window_state::track(app_, file, "main");
  ASSERT_TRUE(platform::set_position(app_, "main", {300, 200}));
  ASSERT_TRUE(platform::build_window(app_, {.label = "other"}));
  window_state::track(app_, file, "other");
  ASSERT_TRUE(platform::set_position(app_, "other", {10, 20}));
  const auto saved = window_state::load(file);
  EXPECT_EQ(saved.at("main"), (platform::LogicalPosition{300, 200}));
  EXPECT_EQ(saved.at("other"), (platform::LogicalPosition{10, 20})) << "one file keeps every window";

  // The width differs from anything saved, so it shows that restoring fills in the position and
  // leaves the size to the caller.
  platform::WindowOptions again{.label = "main", .width = 1000};
  window_state::restore(file, again);
  EXPECT_EQ(again.position, (platform::LogicalPosition{300, 200}));
  EXPECT_EQ(again.width, 1000);
  // A label without an entry in the file keeps its position unset.
  platform::WindowOptions unknown{.label = "new"};
  window_state::restore(file, unknown);
  EXPECT_FALSE(unknown.position);

  // An unreadable file counts as empty, but its bytes are kept under another name, so starting
  // afresh doesn't destroy what was there.
  testing::write_file(file, "{not json");
  EXPECT_TRUE(window_state::load(file).empty());
  EXPECT_FALSE(std::filesystem::exists(file)) << "moved aside";
  std::size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
    // The end of the name is not fixed, so only the prefix is matched.
    if (entry.path().filename().string().starts_with("window-state.json.unreadable-")) {
      ++aside;
      EXPECT_EQ(testing::read_file(entry.path()), "{not json");
    }
  }
  EXPECT_EQ(aside, 1u);
  // Tracking outlives the loss of its file: the next move creates it again.
  ASSERT_TRUE(platform::set_position(app_, "main", {1, 2}));
  EXPECT_EQ(window_state::load(file).at("main"), (platform::LogicalPosition{1, 2}));
}

}  // namespace
}  // namespace ravlin::desktop
