// The floating windows on the headless shell, and the window procedures
// that drive them.
#include "peek/peek.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logging/capture.hpp"
#include "orpc/evolve_mascot.hpp"
#include "orpc/frame.hpp"
#include "orpc/preview_indicator.hpp"
#include "platform/windows.hpp"
#include "testing/temp_dir.hpp"
#include "wire/codec.hpp"

namespace ravlin::peek {
namespace {

using nlohmann::json;
using platform::Monitor;
using shared_types::PreviewIndicatorState;

// Gives each test a fresh application over a temporary directory, with a listener recording its
// events, so windows, monitors and stored state start anew.
class Peek : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = std::make_shared<platform::RecordingListener>();
    app_.listen(events_);
  }
  void TearDown() override { app_.shutdown(); }

  // Asks the shell again at each use, so an expectation sees the window as it is then. The result
  // is unwrapped without a check: the label must name an existing window.
  platform::WindowInfo info(std::string_view label) { return platform::window_info(app_, label).value(); }

  testing::TempDir tmp_{"ravlin-peek"};
  // Declared after tmp_, whose path its initializer needs; members are destroyed in reverse, so
  // this handle goes before the directory does.
  platform::AppHandle app_ = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp_.path())});
  std::shared_ptr<platform::RecordingListener> events_;
};

// Compares right edges, x plus width: in the first two cases b wins with 1920 + 2880 = 4800
// against 1920, whichever is listed first. In the third both edges are 1000, and in the last the
// edge is 0, which a search starting from a best edge of 0 would miss.
TEST_F(Peek, TheRightmostMonitorWinsAndTheFirstListedBreaksATie) {
  struct Case {
    std::vector<Monitor> monitors;
    MonitorFrame expected;
  };
  const std::vector<Case> cases = {
      {{{"a", 0, 0, 1920, 1080, 1}, {"b", 1920, 0, 2880, 1800, 2}}, {"b", 1920, 0, 2880, 1800, 2}},
      {{{"b", 1920, 0, 2880, 1800, 2}, {"a", 0, 0, 1920, 1080, 1}}, {"b", 1920, 0, 2880, 1800, 2}},
      // Equal right edges: the one listed first.
      {{{"a", 0, 0, 1000, 500, 1}, {"b", 500, 0, 500, 900, 1}}, {"a", 0, 0, 1000, 500, 1}},
      // A monitor left of the origin.
      {{{"a", -1000, 0, 1000, 800, 1}}, {"a", -1000, 0, 1000, 800, 1}},
  };
  for (const auto& c : cases) {
    platform::set_monitors(app_, c.monitors);
    EXPECT_EQ(get_rightmost_monitor(app_).value(), c.expected);
  }
  platform::set_monitors(app_, {});
  EXPECT_EQ(get_rightmost_monitor(app_).error().message(), "No monitors found");
}

// The corner is worked out in logical pixels and scaled back: 2880 / 2 = 1440 wide, less 300 and
// the margin of 20, gives 1120, and 1800 / 2 - 80 - 20 gives 800. Times 2, that is 2240 and 1600.
TEST_F(Peek, CornerPositionsInLogicalAndPhysicalPixels) {
  const auto at = corner_position({"m", 0, 0, 2880, 1800, 2}, 300, 80, 20);
  EXPECT_EQ(at.left, 1120);
  EXPECT_EQ(at.top, 800);
  EXPECT_EQ(at.physical_x, 2240);
  EXPECT_EQ(at.physical_y, 1600);
  // A fractional scale truncates the physical position towards zero.
  const auto mascot = corner_position({"m", 1920, 0, 2560, 1440, 1.5}, 180, 180, 24);
  EXPECT_DOUBLE_EQ(mascot.left, 1280 + 2560 / 1.5 - 204);
  // The product is 4174 on paper, but a double may land just below it and truncate to 4173, so the
  // expected value repeats the arithmetic in place of a literal.
  EXPECT_EQ(mascot.physical_x, static_cast<std::int64_t>((1280 + 2560 / 1.5 - 204) * 1.5));
  EXPECT_EQ(mascot.physical_y, static_cast<std::int64_t>((960 - 204) * 1.5));
}

TEST_F(Peek, UpdateStoresSendsAndShowsOrHidesTheIndicator) {
  platform::set_monitors(app_, {{"m", 0, 0, 2880, 1800, 2}});
  ASSERT_TRUE(create_preview_indicator_window(app_));
  EXPECT_EQ(info("preview-indicator").logical, (platform::LogicalPosition{1120, 800}));
  ASSERT_TRUE(hide_preview_indicator(app_));
  EXPECT_EQ(get_preview_indicator_state(app_), PreviewIndicatorState{}) << "the initial state";

  PreviewIndicatorState shown;
  shown.visible = true;
  shown.summary = "two hosts";
  shown.files_changed = wire::Usize{3};
  shown.additions = wire::Usize{10};
  ASSERT_TRUE(update_preview_indicator(app_, shown));
  EXPECT_EQ(get_preview_indicator_state(app_), shown);
  // One payload in all: creating and hiding the window sent none, and the event carries the whole
  // state in its wire form.
  EXPECT_EQ(events_->payloads("preview-indicator:update"), std::vector<std::string>{wire::to_text(shown)});
  EXPECT_TRUE(info("preview-indicator").visible);
  EXPECT_EQ(info("preview-indicator").physical, (platform::PhysicalPosition{2240, 1600}));

  PreviewIndicatorState hidden = shown;
  hidden.visible = false;
  ASSERT_TRUE(update_preview_indicator(app_, hidden));
  EXPECT_FALSE(info("preview-indicator").visible);
  EXPECT_EQ(events_->payloads("preview-indicator:update").size(), 2u);
}

TEST_F(Peek, WithoutTheIndicatorWindowTheStateIsKeptAndNothingIsSent) {
  PreviewIndicatorState state;
  state.visible = true;
  state.files_changed = wire::Usize{1};
  ASSERT_TRUE(update_preview_indicator(app_, state));
  EXPECT_EQ(get_preview_indicator_state(app_), state);
  EXPECT_TRUE(events_->events_named("preview-indicator:update").empty());
  // A missing window counts as success for showing and hiding alike.
  EXPECT_TRUE(show_preview_indicator(app_));
  EXPECT_TRUE(hide_preview_indicator(app_));
  EXPECT_TRUE(show_evolve_mascot(app_));
  EXPECT_TRUE(hide_evolve_mascot(app_));
}

TEST_F(Peek, ShowingPlacesTheWindowAnewOnEveryCall) {
  platform::set_monitors(app_, {{"m", 0, 0, 1920, 1080, 1}});
  ASSERT_TRUE(create_evolve_mascot_window(app_));
  EXPECT_FALSE(info("evolve-mascot").visible);
  ASSERT_TRUE(create_evolve_mascot_window(app_)) << "a second creation does nothing";
  // The new monitor's right edge is 4800 against 1920, so a position kept from creation would be
  // wrong now. Expected: 1920 / 2 + 2880 / 2 - 204 = 2196 logical, 4392 physical; from the top 900
  // - 204 = 696, or 1392.
  platform::set_monitors(app_, {{"m", 0, 0, 1920, 1080, 1}, {"r", 1920, 0, 2880, 1800, 2}});
  ASSERT_TRUE(show_evolve_mascot(app_));
  const auto at = corner_position({"r", 1920, 0, 2880, 1800, 2}, 180, 180, 24);
  EXPECT_EQ(info("evolve-mascot").physical, (platform::PhysicalPosition{at.physical_x, at.physical_y}));
  EXPECT_TRUE(info("evolve-mascot").visible);
  EXPECT_FALSE(info("evolve-mascot").focused);
  platform::set_monitors(app_, {});
  EXPECT_EQ(show_evolve_mascot(app_).error().message(), "No monitors found");
}

TEST_F(Peek, ShowMainWindowFocusesItHidesThePeekIconAndSaysExpanded) {
  EXPECT_EQ(show_main_window(app_).error().message(), "Main window not found");
  // Starts hidden, with the peek icon visible, so both expectations below need a real change.
  ASSERT_TRUE(platform::build_window(app_, {.label = "main", .visible = false}));
  ASSERT_TRUE(platform::build_window(app_, {.label = "peek-icon", .visible = true}));
  ASSERT_TRUE(show_main_window(app_));
  EXPECT_TRUE(info("main").visible);
  EXPECT_TRUE(info("main").focused);
  EXPECT_FALSE(info("peek-icon").visible);
  // Payloads are JSON text, hence the quotes inside the string. The single entry also shows that
  // the failed call at the start sent nothing.
  EXPECT_EQ(events_->payloads("peek:state"), std::vector<std::string>{"\"expanded\""});
}

// The procedures, called through the frame as the front end calls them.
class WindowProcedures : public Peek {
 protected:
  // Pastes both arguments into the request as they are: path must need no JSON escaping and input
  // must already be JSON. The router is built anew on each call, yet later calls see earlier
  // effects because the state lives in app_.
  json call(const std::string& path, const std::string& input) {
    orpc::Router router;
    router.nest("previewIndicator", orpc::preview_indicator::routes());
    router.nest("evolveMascot", orpc::evolve_mascot::routes());
    const std::string reply =
        orpc::handle_rpc(router, app_, R"({"path":")" + path + R"(","input":)" + input + "}").to_text();
    return json::parse(reply);
  }
};

TEST_F(WindowProcedures, UpdateThenGetStateAnswersTheStoredStateWithNulls) {
  platform::set_monitors(app_, {{"m", 0, 0, 2880, 1800, 2}});
  ASSERT_TRUE(create_preview_indicator_window(app_));
  EXPECT_EQ(call("previewIndicator.update", R"({"json":{"visible":true,"filesChanged":3,"isLoading":false}})"),
            json::parse(R"({"body":{"json":{"ok":true}},"status":200,"type":"response"})"));
  EXPECT_EQ(events_->payloads("preview-indicator:update").size(), 1u);
  EXPECT_TRUE(info("preview-indicator").visible);
  // Fields left out of the update come back as explicit nulls, not as missing keys.
  EXPECT_EQ(
      call("previewIndicator.getState", "{}")["body"]["json"],
      json::parse(
          R"({"visible":true,"summary":null,"filesChanged":3,"additions":null,"deletions":null,"isLoading":false})"));
}

TEST_F(WindowProcedures, AnInputWithoutFilesChangedIsRefusedAndNothingIsStored) {
  const json reply = call("previewIndicator.update", R"({"json":{"visible":true,"isLoading":false}})");
  EXPECT_EQ(reply["status"], 400);
  EXPECT_EQ(reply["body"]["json"]["code"], "BAD_REQUEST");
  // The input is refused before the update runs, so the stored state is still the default.
  EXPECT_EQ(get_preview_indicator_state(app_), PreviewIndicatorState{});
}

TEST_F(WindowProcedures, FailuresAreReportedUnderTheTwinCommandAndTheProcedureKey) {
  // The window must exist, since showing a missing one succeeds and would leave no failure to
  // report.
  ASSERT_TRUE(create_preview_indicator_window(app_));
  platform::set_monitors(app_, {});
  logging::LogCapture capture;
  const json reply = call("previewIndicator.show", "{}");
  EXPECT_EQ(reply["status"], 500);
  EXPECT_EQ(reply["body"]["json"]["code"], "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(reply["body"]["json"]["message"], "No monitors found");
  std::vector<std::string> errors;
  for (const auto& line : capture.lines())
    if (line.level == logging::Level::Error) errors.push_back(line.message);
  // One failure gives two lines, first from the command under its snake-case name, then from the
  // procedure layer under its dotted path. The exact list pins that order.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        R"(command error command="preview_indicator_show" error="No monitors found")",
                        R"(orpc error command="previewIndicator.show" error="No monitors found")",
                    }));
}

TEST_F(WindowProcedures, MascotProceduresSucceedWithoutTheWindow) {
  EXPECT_EQ(call("evolveMascot.show", "{}")["body"]["json"], json({{"ok", true}}));
  EXPECT_EQ(call("evolveMascot.hide", "{}")["body"]["json"], json({{"ok", true}}));
}

}  // namespace
}  // namespace ravlin::peek
