/*
 * Exercises the application handle: managed state, events, notifications, windows, folders and
 * background tasks. Handles are shared references to one application, which ends when the last one
 * goes; weak handles let listeners and tasks refer to it without keeping it alive. Event tests
 * register a recording listener before they emit and read its list afterwards. The lifetime tests
 * lean on scope: an inner block drops the test's own handle, and what follows depends on who still
 * holds one.
 */
#include "platform/app.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace ravlin::platform {
namespace {

// Reads the path alone, so the caller keeps the folder: declare the TempDir before the
// application, which then goes first.
AppHandle test_app(const testing::TempDir& tmp) {
  return AppHandle::create({.folders = UserFolders::under(tmp.path())});
}

struct Counter {
  int value = 0;
};
struct Other {};

TEST(AppHandle, ManagedStateIsOneObjectPerType) {
  testing::TempDir tmp;
  auto app = test_app(tmp);
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  auto counter = std::make_shared<Counter>();
  EXPECT_TRUE(app.manage(counter));
  EXPECT_FALSE(app.manage(std::make_shared<Counter>()));  // the first one stays
  // Copying a handle does not copy the application: the 7 written through the copy shows up in the
  // object the test handed in.
  AppHandle copy = app;
  copy.try_state<Counter>()->value = 7;
  EXPECT_EQ(counter->value, 7);
  EXPECT_EQ(app.try_state<Other>(), nullptr);
  EXPECT_EQ(copy, app);
  EXPECT_FALSE(test_app(tmp) == app);
}

TEST(AppHandle, EventsReachEveryListenerInEmissionOrder) {
  testing::TempDir tmp;
  auto app = test_app(tmp);
  auto first = std::make_shared<RecordingListener>();
  auto second = std::make_shared<RecordingListener>();
  app.listen(first);
  const auto id = app.listen(second);

  ASSERT_TRUE(app.emit("git_state_changed", R"({"a":1})"));
  ASSERT_TRUE(app.emit_to("main", "ravlin:panic", R"("boom")"));
  app.unlisten(id);
  ASSERT_TRUE(app.emit("darwin:evolve:event", "null"));

  // Fields are sequence number, target, name and payload. Plain and targeted events share one
  // count, and a listener on the application also hears events aimed at a window.
  const std::vector<Event> expected{
      {1, std::nullopt, "git_state_changed", R"({"a":1})"},
      {2, "main", "ravlin:panic", R"("boom")"},
      {3, std::nullopt, "darwin:evolve:event", "null"},
  };
  EXPECT_EQ(first->events(), expected);
  EXPECT_EQ(second->events(), std::vector<Event>(expected.begin(), expected.begin() + 2));
  EXPECT_EQ(first->payloads("ravlin:panic"), std::vector<std::string>{R"("boom")"});
}

TEST(AppHandle, InvalidEventNamesAreRefusedBeforeDelivery) {
  testing::TempDir tmp;
  auto app = test_app(tmp);
  auto rec = std::make_shared<RecordingListener>();
  app.listen(rec);
  // Empty, a space, a dot and a letter outside ASCII; the name accepted below has letters, digits,
  // colon, slash, hyphen and underscore.
  for (const char* name : {"", "has space", "dot.ted", "ümlaut"}) {
    auto r = app.emit(name, "null");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_NE(r.error().message().find("invalid event name"), std::string::npos);
  }
  EXPECT_TRUE(app.emit_to("main", "tray:open-settings/x_y-Z9", "null").has_value());
  EXPECT_EQ(rec->names(), std::vector<std::string>{"tray:open-settings/x_y-Z9"});
  EXPECT_EQ(rec->events().front().sequence, 1u);  // refused events take no number
}

TEST(AppHandle, ConcurrentEmittersGiveEveryListenerTheSameOrder) {
  testing::TempDir tmp;
  auto app = test_app(tmp);
  auto a = std::make_shared<RecordingListener>();
  auto b = std::make_shared<RecordingListener>();
  app.listen(a);
  app.listen(b);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&app, t] {
      // The payload encodes emitter and step: 2007 is step 7 of emitter 2. With 200 steps each,
      // the ranges cannot overlap.
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(app.emit("tick", std::to_string(t * 1000 + i)));
    });
  }
  // Destroying a jthread joins it, so all 4 * 200 events are delivered before the lists are read.
  threads.clear();
  const auto ea = a->events();
  ASSERT_EQ(ea.size(), 800u);
  EXPECT_EQ(ea, b->events());
  for (std::size_t i = 0; i < ea.size(); ++i) EXPECT_EQ(ea[i].sequence, i + 1);
  // Each emitter's own events keep their order.
  std::vector<int> last(4, -1);
  for (const auto& e : ea) {
    const int v = std::stoi(e.payload);
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

// A listener that emits while it handles an event must not deadlock.
// Answers "ping" with "pong". Listeners belong to the application, so it
// holds the application weakly.
class Echo final : public EventListener {
 public:
  explicit Echo(const AppHandle& app) : app_(app.weak()) {}
  void on_event(const Event& e) override {
    // Empty once the application is gone, and then the event is ignored. The name check also stops
    // it answering its own pong.
    auto app = app_.lock();
    if (app && e.name == "ping") {
      ASSERT_TRUE(app->emit("pong", e.payload));
    }
  }

 private:
  WeakAppHandle app_;
};

TEST(AppHandle, ListenerMayEmit) {
  testing::TempDir tmp;
  auto app = test_app(tmp);
  auto rec = std::make_shared<RecordingListener>();
  // Registered ahead of the recorder: on ping it emits pong at once, and that reaches the recorder
  // before the outer ping does. The recorded order is thus the reverse of the emission order.
  app.listen(std::make_shared<Echo>(app));
  app.listen(rec);
  ASSERT_TRUE(app.emit("ping", "1"));
  EXPECT_EQ(rec->names(), (std::vector<std::string>{"pong", "ping"}));
}

TEST(AppHandle, RecordingListenerWaitsForEventsFromOtherThreads) {
  testing::TempDir tmp;
  auto app = test_app(tmp);
  auto rec = std::make_shared<RecordingListener>();
  app.listen(rec);
  // Taken on the test's thread; inside the lambda it would name the emitter. The emitter holds its
  // event until this thread sleeps, so the wait below is ended by a wake-up and not by an event
  // already recorded.
  const pid_t waiter = testing::current_thread_id();
  std::jthread emitter([&] {
    // Sent while the test waits for it.
    EXPECT_TRUE(testing::wait_until_blocked(waiter, testing::Blocked::ConditionWait));
    EXPECT_TRUE(app.emit("late", "true"));
  });
  EXPECT_TRUE(rec->wait_for("late"));
  EXPECT_FALSE(rec->wait_for("never", 1, std::chrono::milliseconds(10)));
}

TEST(AppHandle, NotificationsAndAttentionRequestsAreRecordedAndLogged) {
  testing::TempDir tmp;
  auto app = test_app(tmp);
  logging::LogCapture capture;
  app.notify({"ravlin detected drift", "The running system was built outside ravlin."});
  app.request_user_attention("main", AttentionKind::Critical);
  EXPECT_EQ(app.notifications(),
            (std::vector<Notification>{{"ravlin detected drift", "The running system was built outside ravlin."}}));
  EXPECT_EQ(app.attention_requests(), (std::vector<AttentionRequest>{{"main", AttentionKind::Critical}}));
  EXPECT_TRUE(capture.contains("desktop notification: ravlin detected drift"));
  EXPECT_TRUE(capture.contains("attention requested for window main (critical)"));
}

TEST(AppHandle, WindowsAreLookedUpByLabelAndOneHasTheFocus) {
  testing::TempDir tmp;
  auto app = test_app(tmp);
  EXPECT_FALSE(app.has_window("main"));
  // An unknown label is an error, which keeps it apart from an existing window without the focus.
  EXPECT_EQ(app.is_window_focused("main").error().message(), "window not found: main");

  ASSERT_TRUE(app.create_window("main"));
  ASSERT_TRUE(app.create_window("preview-indicator"));
  EXPECT_EQ(app.create_window("main").error().message(), "a window with the label `main` already exists");
  EXPECT_TRUE(app.has_window("main"));
  EXPECT_FALSE(app.is_window_focused("main").value()) << "created without the focus";

  ASSERT_TRUE(app.set_window_focused("main", true));
  ASSERT_TRUE(app.set_window_focused("preview-indicator", true));
  EXPECT_FALSE(app.is_window_focused("main").value()) << "focusing one window takes it from the other";
  EXPECT_TRUE(app.is_window_focused("preview-indicator").value());

  app.destroy_window("preview-indicator");
  EXPECT_FALSE(app.has_window("preview-indicator"));
  EXPECT_FALSE(app.set_window_focused("preview-indicator", true));
  app.destroy_window("never-there");
}

TEST(AppHandle, ContextAndFolders) {
  testing::TempDir tmp;
  auto app = test_app(tmp);
  EXPECT_EQ(app.identifier(), "com.halvenbrix.ravlin");
  EXPECT_EQ(app.context().version, "0.33.1");
  EXPECT_EQ(app.app_data_dir().value(), tmp / ".local/share/com.halvenbrix.ravlin");
  // Asking again gives the same folder (resolving does not use the folders up).
  EXPECT_EQ(app.app_data_dir().value(), tmp / ".local/share/com.halvenbrix.ravlin");
  EXPECT_EQ(app.keychain().value().get_password("s", "a").value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(tmp / ".local"));  // resolving creates nothing
  // Creation succeeds even when the folders could not be resolved: the error is kept and handed
  // out at each lookup that needs them, the keychain and stores included.
  auto broken = AppHandle::create({.folders = Result<UserFolders>(fail("Unable to resolve home directory"))});
  EXPECT_EQ(broken.app_data_dir().error().message(), "Unable to resolve home directory");
  EXPECT_EQ(broken.app_data_dir().error().message(), "Unable to resolve home directory");
  EXPECT_FALSE(broken.keychain().has_value());
  EXPECT_FALSE(broken.store("settings.json").has_value());
}

TEST(AppHandle, RelativeFoldersAreRefusedSoNothingLandsInTheWorkingDirectory) {
  // The relative path is accepted at creation and refused when a folder is asked for. The last
  // check follows all three lookups, so it covers them all.
  auto app = AppHandle::create({.folders = UserFolders::under("ravlin-relative-home")});
  auto dir = app.app_data_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            "the application data folder ravlin-relative-home/.local/share/com.halvenbrix.ravlin is not an absolute "
            "path");
  EXPECT_FALSE(app.keychain().has_value());
  EXPECT_FALSE(app.store("settings.json").has_value());
  EXPECT_FALSE(std::filesystem::exists("ravlin-relative-home"));
}

TEST(AppHandle, TheLastHandleGoingStopsAndJoinsTheTasks) {
  testing::TempDir tmp;
  std::atomic<bool> stopped{false};
  WeakAppHandle weak;
  {
    auto app = test_app(tmp);
    weak = app.weak();
    // The task captures a weak handle; a strong one would keep the application alive past the
    // block and no stop would come.
    ASSERT_TRUE(app.tasks().spawn("waits-for-stop", [&stopped, weak = app.weak()](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is false for good, so the stop request is what ends this wait.
      cv.wait(lock, stop, [] { return false; });
      stopped = weak.lock() == std::nullopt;  // the application is already out of reach
    }));
    EXPECT_EQ(app.tasks().running(), std::vector<std::string>{"waits-for-stop"});
  }
  // Read without waiting: leaving the block has already joined the task.
  EXPECT_TRUE(stopped);
  EXPECT_EQ(weak.lock(), std::nullopt);
}

// Tells when the application that manages it is destroyed.
struct EndSignal {
  std::promise<void> ended;
  ~EndSignal() { ended.set_value(); }
};

TEST(AppHandle, ATaskHoldingTheLastHandleEndsTheApplicationWithoutJoiningItself) {
  testing::TempDir tmp;
  std::atomic<bool> ran{false};
  WeakAppHandle weak;
  std::promise<void> go;
  // A shared future can be copied into the task. It holds the task back until the test has dropped
  // its own handle.
  auto released = go.get_future().share();
  std::future<void> ended;
  {
    auto app = test_app(tmp);
    weak = app.weak();
    auto signal = std::make_shared<EndSignal>();
    // Outlives the signal, whose last owner will be the application. The bounded wait on it turns
    // a task that waits for itself into a failure instead of a hang.
    ended = signal->ended.get_future();
    app.manage(signal);
    // Captures a strong handle: the application owns the task and the task the application, until
    // the function ends and its captures go.
    ASSERT_TRUE(app.tasks().spawn("keeps-the-app", [app, released, &ran](std::stop_token) {
      released.wait();
      ran = true;
    }));
  }
  EXPECT_TRUE(weak.lock().has_value());  // the task still holds it
  go.set_value();
  // The task's end drops the last handle: the application ends on the
  // task's own thread and must not wait for that thread.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(ran);
  EXPECT_EQ(weak.lock(), std::nullopt);
}

TEST(AppHandle, AShutDownApplicationRefusesNewTasks) {
  testing::TempDir tmp;
  auto app = test_app(tmp);
  app.shutdown();
  // The handle still works after shutdown; spawning returns an error that names the task.
  auto refused = app.tasks().spawn("late", [](std::stop_token) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "shutting down: task late not started");
}

}  // namespace
}  // namespace ravlin::platform
