// The headless shell: windows and their focus events, the event loop, the
// tray and the single-instance hand-over.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <variant>

#include "platform/event_loop.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "platform/windows.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace ravlin::platform {
namespace {

// Gives each test its own application over a fresh home folder. The folder is declared before the
// handle because the handle's initializer uses its path, and members are destroyed in reverse, so
// the folder outlives the handle. TearDown shuts the application down while both still exist.
class Shell : public ::testing::Test {
 protected:
  void TearDown() override { app_.shutdown(); }
  testing::TempDir tmp_{"ravlin-shell"};
  AppHandle app_ = AppHandle::create({.folders = UserFolders::under(tmp_.path())});
};

TEST_F(Shell, FocusMovesBetweenWindowsAndEachChangeIsTold) {
  ASSERT_TRUE(build_window(app_, {.label = "main"}));
  ASSERT_TRUE(build_window(app_, {.label = "other", .visible = false}));
  // The handlers are registered after both windows are built, so the focus that main gained on
  // creation is not recorded.
  std::vector<std::string> seen;
  on_window_event(app_, "main", [&](const WindowEvent& e) { seen.push_back(e.focused ? "main+" : "main-"); });
  on_window_event(app_, "other", [&](const WindowEvent& e) { seen.push_back(e.focused ? "other+" : "other-"); });
  EXPECT_TRUE(window_info(app_, "main")->focused) << "a visible window that takes the focus gets it";

  ASSERT_TRUE(show_window(app_, "other", true));
  ASSERT_TRUE(set_focus(app_, "main", true));
  ASSERT_TRUE(set_focus(app_, "main", true));  // no change, no event
  ASSERT_TRUE(hide_window(app_, "main"));
  // Showing other with focus gives main- and other+, focusing main gives other- and main+, and
  // hiding main gives the last main-. The window that loses the focus is told before the one that
  // gains it, and hiding a focused window counts as a loss.
  EXPECT_EQ(seen, (std::vector<std::string>{"main-", "other+", "other-", "main+", "main-"}));
  EXPECT_FALSE(window_info(app_, "main")->visible);
  EXPECT_TRUE(app_.has_window("other")) << "the handle's window records are the same set";

  EXPECT_EQ(set_focus(app_, "gone", true).error().message(), "window not found: gone");
  // Labels identify windows, so a second window with a label in use is refused rather than
  // replacing the first.
  EXPECT_EQ(build_window(app_, {.label = "main"}).error().message(), "a window with the label `main` already exists");
  close_window(app_, "other");
  EXPECT_FALSE(app_.has_window("other"));
}

TEST_F(Shell, HandlersMayActOnWindowsThemselves) {
  ASSERT_TRUE(build_window(app_, {.label = "a"}));
  ASSERT_TRUE(build_window(app_, {.label = "b", .visible = false}));
  // The handler calls back into the window functions while the focus change is being reported.
  // This works only if no lock that show_window needs is held during the callback. Passing false
  // shows b without giving it the focus.
  on_window_event(app_, "a", [&](const WindowEvent& e) {
    if (!e.focused) (void)show_window(app_, "b", false);
  });
  ASSERT_TRUE(set_focus(app_, "a", false));
  EXPECT_TRUE(window_info(app_, "b")->visible);
}

TEST_F(Shell, PhysicalPositionsFollowTheScaleOfTheirMonitor) {
  // The left monitor covers x from 0 up to 1920 at scale 1, and the right one x from 1920 up to
  // 4800 at scale 2.
  set_monitors(app_, {{"left", 0, 0, 1920, 1080, 1}, {"right", 1920, 0, 2880, 1800, 2}});
  ASSERT_TRUE(build_window(app_, {.label = "w"}));
  EXPECT_EQ(window_info(app_, "w")->logical, (LogicalPosition{0, 0})) << "the first monitor's corner";
  ASSERT_TRUE(set_position(app_, "w", {4000, 1000}));
  // x 4000 lies on the right monitor, so the whole position is divided by 2: 4000 becomes 2000 and
  // 1000 becomes 500. The monitor's own origin is not subtracted first.
  EXPECT_EQ(window_info(app_, "w")->logical, (LogicalPosition{2000, 500}));
  EXPECT_EQ(window_info(app_, "w")->physical, (PhysicalPosition{4000, 1000}));
  ASSERT_TRUE(set_position(app_, "w", {100, 50}));
  EXPECT_EQ(window_info(app_, "w")->logical, (LogicalPosition{100, 50}));

  EXPECT_EQ(monitors_from_json(nlohmann::json::parse(R"([{"x":0,"y":0,"width":0,"height":5}])")).error().message(),
            "invalid monitor: sizes and scale must be positive");
  // An entry without its sizes is an error too, not a monitor with default sizes.
  EXPECT_FALSE(monitors_from_json(nlohmann::json::parse(R"([{"x":0}])")));
}

TEST_F(Shell, TheLoopRunsJobsInOrderAndCloseRequestsGetTheDefaultUnlessPrevented) {
  ASSERT_TRUE(build_window(app_, {.label = "keep"}));
  ASSERT_TRUE(build_window(app_, {.label = "drop"}));
  EventLoop loop;
  std::vector<std::string> order;
  std::thread::id loop_thread;
  // The loop runs on a thread of its own, so the test thread can make blocking calls into it.
  auto status = std::async(std::launch::async, [&] {
    return loop.run(app_, [&](const AppHandle&, const RunEvent& e, RunEventControl& control) {
      loop_thread = std::this_thread::get_id();
      if (e.kind == RunEvent::Kind::Ready) order.push_back("ready");
      if (e.kind == RunEvent::Kind::CloseRequested && e.window == "keep") control.prevent_default();
    });
  });
  // The loop's thread may not be running yet. A call made that early is kept, and its job still
  // runs after the Ready event, which gives the order checked below.
  ASSERT_TRUE(loop.call([&] { order.push_back("one"); }));
  // deliver returns once the event has been handled, default action included, so the window checks
  // can follow without waiting. The handler prevents the default for keep only, and drop is
  // closed.
  ASSERT_TRUE(loop.deliver({RunEvent::Kind::CloseRequested, "keep"}));
  ASSERT_TRUE(loop.deliver({RunEvent::Kind::CloseRequested, "drop"}));
  EXPECT_TRUE(app_.has_window("keep"));
  EXPECT_FALSE(app_.has_window("drop"));
  bool on_loop = false;
  // loop_thread is compared inside the job because the handler writes it on the loop's thread;
  // reading it here would be a race.
  ASSERT_TRUE(loop.call([&] { on_loop = loop.on_loop_thread() && std::this_thread::get_id() == loop_thread; }));
  EXPECT_TRUE(on_loop);
  EXPECT_FALSE(loop.on_loop_thread());

  // The handler does not prevent this event, so its default ends the loop with status 0. Getting
  // the status also makes order safe to read from this thread.
  ASSERT_TRUE(loop.send({RunEvent::Kind::ExitRequested, {}}));
  EXPECT_EQ(status.get(), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "one"}));
  EXPECT_FALSE(loop.call([] {})) << "nothing runs once the loop ended";
  EXPECT_FALSE(loop.post([] {}));
}

TEST_F(Shell, ACallWaitingWhenTheLoopEndsIsToldItNeverRan) {
  EventLoop loop;
  std::promise<void> blocked;
  std::promise<void> release;
  auto status = std::async(std::launch::async, [&] { return loop.run(app_, {}); });
  // This job holds the loop until release is set and then asks it to end, so a job queued
  // meanwhile is still pending when the loop stops.
  ASSERT_TRUE(loop.post([&] {
    blocked.set_value();
    release.get_future().wait();
    loop.exit(7);
  }));
  // Makes sure the blocking job is running before the second caller is started.
  blocked.get_future().wait();
  std::promise<pid_t> caller;
  auto waiting = std::async(std::launch::async, [&] {
    caller.set_value(testing::current_thread_id());
    return loop.call([] {});
  });
  // The call waits once its job is queued behind the blocked one.
  ASSERT_TRUE(testing::wait_until_blocked(caller.get_future().get(), testing::Blocked::ConditionWait));
  release.set_value();
  EXPECT_EQ(status.get(), 7);
  // The caller has to be woken with a failure; a pending job that was merely dropped would leave
  // it waiting forever.
  EXPECT_FALSE(waiting.get());
}

TEST_F(Shell, TheTrayDecodesItsIconAndHandsChosenItemsToItsHandler) {
  // Two pixels: opaque black, then transparent.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x01"
      "\x08\x06\x00\x00\x00\xf4\x22\x7f\x8a\x00\x00\x00\x0f\x49\x44\x41\x54\x78\xda\x63\x60\x60\x60\xf8"
      "\x0f\xc4\x0c\x00\x05\x04\x01\x00\x09\x7e\xf4\xd5\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      72);
  // The string is built with an explicit length because its data contains zero bytes, which would
  // otherwise end it early.
  auto icon = decode_png(png);
  ASSERT_TRUE(icon) << icon.error().message();
  EXPECT_EQ(icon->width, 2u);
  EXPECT_EQ(icon->height, 1u);
  // Two pixels of four bytes each, in the order red, green, blue, alpha.
  EXPECT_EQ(icon->rgba, (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 0}));
  EXPECT_FALSE(decode_png("\x89PNG\r\n\x1a\n broken"));
  EXPECT_FALSE(make_menu_item("", "x"));

  std::vector<std::string> chosen;
  TrayOptions options{.icon = *icon,
                      .menu = {MenuEntry::item("a", "A"), MenuEntry::separator(), MenuEntry::item("b", "B")},
                      .on_menu_event = [&](std::string_view id) { chosen.emplace_back(id); }};
  auto tray = Tray::build(app_, options);
  ASSERT_TRUE(tray);
  // The tray is kept as state of the application, so it can be found again from the handle.
  EXPECT_EQ(app_.try_state<Tray>(), *tray);
  EXPECT_TRUE((*tray)->choose("b"));
  // An id that is not in the menu returns false and does not reach the handler, so chosen holds
  // only b.
  EXPECT_FALSE((*tray)->choose("c"));
  EXPECT_EQ(chosen, std::vector<std::string>{"b"});
  EXPECT_EQ(Tray::build(app_, options).error().message(), "the application already has a tray");
  options.menu.push_back(MenuEntry::item("a", "again"));
  // A fresh application is needed here: app_ already has a tray, and that error would hide the one
  // about the ids.
  EXPECT_EQ(Tray::build(AppHandle::create({.folders = UserFolders::under(tmp_.path())}), options).error().message(),
            "two menu items share the id `a`");
}

TEST_F(Shell, ALaterInstanceHandsItsArgumentsOverAndTheFirstHearsThem) {
  const auto dir = tmp_ / "data";
  std::promise<InstanceMessage> heard;
  auto first = SingleInstance::acquire(app_, dir, {{"ravlin"}, "/"},
                                       [&](const InstanceMessage& m) { heard.set_value(m); });
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(std::holds_alternative<SingleInstance::Primary>(*first));

  const InstanceMessage sent{{"ravlin", "--open", "ü"}, "/tmp/somewhere"};
  // Both attempts come from one process, so the lock has to conflict between two acquisitions and
  // not only between processes.
  auto second = SingleInstance::acquire(app_, dir, sent, {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
  // Waits for the first instance's handler, then compares arguments and working folder, including
  // the non-ASCII argument.
  EXPECT_EQ(heard.get_future().get(), sent);

  // Once the first is gone, the next start is the only one again.
  first->emplace<SingleInstance::HandedOver>();
  // Replacing the variant's value destroyed the Primary it held, which gave up the folder. The new
  // attempt therefore becomes primary and sends its message to nobody.
  auto third = SingleInstance::acquire(app_, dir, sent, {});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Primary>(*third));
}

}  // namespace
}  // namespace ravlin::platform
