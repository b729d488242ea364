/*
 * Lets a child process panic and then examines, from the surviving parent, what the panic handler
 * left behind. run_child sets up the log, the application, an earlier hook and finally the handler
 * itself, then triggers the cause given by a Scenario. The results come back through files in a
 * folder both processes share (log, events, previous hook) and through the exit status and stderr.
 * A panic has to end the child with status 101; the codes 90 to 93 mark a setup that failed or a
 * panic that returned.
 */
#include "panic_handler/panic_handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/file_writer.hpp"
#include "logging/subscriber.hpp"
#include "platform/app.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::panic_handler {
namespace {

namespace fs = std::filesystem;

// Stands where the front end would: every event goes to a file, one line
// each, so that the test still reads them after the process ended.
class FileSink final : public platform::EventListener {
 public:
  explicit FileSink(fs::path path) : path_(std::move(path)) {}
  void on_event(const platform::Event& event) override {
    // The stream is a temporary, closed at the end of the statement, so the line is in the file
    // even if the process ends right afterwards without cleaning up.
    std::ofstream(path_, std::ios::app) << event.name << " " << event.payload << "\n";
  }

 private:
  fs::path path_;
};

void append(const fs::path& file, const std::string& line) { std::ofstream(file, std::ios::app) << line << "\n"; }

std::string read_or_empty(const fs::path& file) {
  // A file that was never created reads as empty, which lets a test state that nothing was emitted
  // or called.
  return fs::exists(file) ? ravlin::testing::read_file(file) : std::string();
}

struct Scenario {
  bool main_window = true;
  const char* backtrace = nullptr;  // the variable's value; nothing: unset
  bool background_thread = true;
  // By default an explicit panic, which carries a source location, unlike the thrown exceptions
  // used further down.
  std::function<void()> cause = [] { ravlin::panic(fmt::format("boom {}", 42)); };
};

// The child's whole life: log file, application, previous hook, our hook,
// then the panic. It never returns.
[[noreturn]] void run_child(const ravlin::testing::TempDir& tmp, const Scenario& s) {
  auto writer = logging::open_log_file(tmp / "ravlin.log");
  if (!writer || !logging::install(logging::Filter::at(logging::Level::Info), false, *writer)) std::_Exit(90);
  if (s.backtrace) {
    ::setenv("RAVLIN_BACKTRACE", s.backtrace, 1);
  } else {
    ::unsetenv("RAVLIN_BACKTRACE");
  }
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  app.listen(std::make_shared<FileSink>(tmp / "events.txt"));
  if (s.main_window && !app.create_window("main")) std::_Exit(91);
  // Has to be added before setup_panic_hook, since it plays the hook that was there already and
  // must still be called. The path is captured by value, as the hook runs later and possibly on
  // another thread.
  add_panic_hook([previous = tmp / "previous.txt"](const PanicInfo& info) {
    append(previous, "previous hook: " + info.message + " @ " + info.location.value_or("none"));
  });
  setup_panic_hook(app);
  if (s.background_thread) {
    auto task = app.tasks().spawn("worker", [cause = s.cause](std::stop_token) { cause(); });
    if (!task) std::_Exit(92);
    // The panic ends the whole process from the worker, so the join is not expected to return.
    task->join();
  } else {
    // Nothing above catches what the cause throws.
    [&]() noexcept { s.cause(); }();
  }
  std::_Exit(93);  // a panic never returns
}

class PanicHook : public ::testing::Test {
 protected:
  // "fast" forks without running the program again, so the child works in the same tmp as the
  // parent. A child that started the test anew would make a folder of its own, and the files read
  // here would stay empty.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  ravlin::testing::TempDir tmp{"ravlin-panic"};
  std::string log() const { return read_or_empty(tmp / "ravlin.log"); }
  std::string events() const { return read_or_empty(tmp / "events.txt"); }
  std::string previous() const { return read_or_empty(tmp / "previous.txt"); }
};

TEST_F(PanicHook, LogsReportsToTheFrontEndThenCallsThePreviousHook) {
  Scenario s;
  s.backtrace = "1";
  // The pattern is matched against the child's stderr, so the message has to go there as well as
  // to the log.
  EXPECT_EXIT(run_child(tmp, s), ::testing::ExitedWithCode(101), "PANIC CAUGHT: boom 42 at .*panic_handler_test\\.cpp");

  const std::string log_text = log();
  // The log was flushed before the process ended, in this order.
  const auto installed = log_text.find("Custom panic handler installed");
  const auto caught = log_text.find("PANIC CAUGHT: boom 42 at ");
  const auto backtrace = log_text.find("Backtrace:\n");
  const auto event = log_text.find("application panic message=\"Panic: boom 42\" panic=true location=\"");
  const auto emitted = log_text.find("✅ Panic event emitted to frontend");
  ASSERT_NE(installed, std::string::npos) << log_text;
  ASSERT_NE(caught, std::string::npos) << log_text;
  ASSERT_NE(backtrace, std::string::npos) << log_text;
  ASSERT_NE(event, std::string::npos) << log_text;
  ASSERT_NE(emitted, std::string::npos) << log_text;
  // Each position is the first occurrence, so these comparisons fix the order of the steps: the
  // log entry and the backtrace come before the event, and the confirmation comes last.
  EXPECT_LT(installed, caught);
  EXPECT_LT(caught, backtrace);
  EXPECT_LT(backtrace, event);
  EXPECT_LT(event, emitted);
  EXPECT_NE(log_text.find("backtrace_present=true"), std::string::npos);
  // The backtrace names the function that panicked, from the debug information.
  EXPECT_NE(log_text.find("run_child"), std::string::npos) << log_text;

  const std::string sink = events();
  ASSERT_TRUE(sink.starts_with("app:panic ")) << sink;
  // "app:panic " is 10 characters long; the JSON payload starts right after it.
  const auto payload = nlohmann::json::parse(sink.substr(10));
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(payload["message"], "boom 42");
  EXPECT_TRUE(payload["location"].get<std::string>().find("panic_handler_test.cpp:") != std::string::npos);
  EXPECT_TRUE(payload["backtrace"].is_string());
  const std::string timestamp = payload["timestamp"];
  EXPECT_TRUE(timestamp.ends_with("+00:00")) << timestamp;
  // Index 10 is the place after the ten characters of YYYY-MM-DD, where the time part begins.
  EXPECT_EQ(timestamp[10], 'T');

  EXPECT_TRUE(previous().starts_with("previous hook: boom 42 @ ")) << previous();
  EXPECT_NE(previous().find("panic_handler_test.cpp:"), std::string::npos);
}

TEST_F(PanicHook, WithoutAMainWindowNothingIsEmittedAndThePreviousHookStillRuns) {
  // Unset and "0" must both give no backtrace. The cast gives the two list elements one common
  // type, which the loop needs.
  for (const char* variable : {static_cast<const char*>(nullptr), "0"}) {
    // Log and hook file are appended to, so what the first round left would satisfy the checks of
    // the second.
    std::filesystem::remove(tmp / "ravlin.log");
    std::filesystem::remove(tmp / "previous.txt");
    Scenario s;
    s.main_window = false;
    s.background_thread = false;
    s.backtrace = variable;
    EXPECT_EXIT(run_child(tmp, s), ::testing::ExitedWithCode(101), "PANIC CAUGHT: boom 42");
    const std::string log_text = log();
    EXPECT_NE(log_text.find("❌ Could not get main window to emit panic event"), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("Backtrace:"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("backtrace_present=false"), std::string::npos) << log_text;
    EXPECT_EQ(events(), "");
    EXPECT_TRUE(previous().starts_with("previous hook: boom 42")) << previous();
  }
}

TEST_F(PanicHook, UncaughtExceptionsArePanicsWithoutALocation) {
  // Covers the three kinds of payload: an exception gives its what() text, a thrown string gives
  // itself, and anything else gets a fixed text.
  struct Case {
    std::function<void()> cause;
    std::string message;
  } cases[] = {
      {[] { throw std::runtime_error("bad state"); }, "bad state"},
      {[] { throw std::string("owned text"); }, "owned text"},
      {[] { throw 7; }, "Unknown panic payload"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(tmp / "ravlin.log");
    std::filesystem::remove(tmp / "events.txt");
    std::filesystem::remove(tmp / "previous.txt");
    // On the test's own thread: a task of the application turns its own
    // exceptions into panics with the task's name.
    Scenario s;
    s.background_thread = false;
    s.cause = c.cause;
    EXPECT_EXIT(run_child(tmp, s), ::testing::ExitedWithCode(101),
                "PANIC CAUGHT: " + c.message + " at unknown location");
    EXPECT_NE(log().find("location=\"unknown\""), std::string::npos) << log();
    const auto payload = nlohmann::json::parse(events().substr(10));
    EXPECT_EQ(payload["message"], c.message);
    // A missing location takes a different form in each place: null in the event, "unknown" in the
    // log, and "none" from the test's own earlier hook.
    EXPECT_TRUE(payload["location"].is_null());
    EXPECT_TRUE(payload["backtrace"].is_null());
    // The whole file is compared, so this also shows that the earlier hook ran exactly once.
    EXPECT_EQ(previous(), "previous hook: " + c.message + " @ none\n");
  }
}

TEST(Backtrace, RequestedUnlessUnsetOrZero) {
  EXPECT_FALSE(backtrace_requested(nullptr));
  EXPECT_FALSE(backtrace_requested("0"));
  EXPECT_TRUE(backtrace_requested("1"));
  EXPECT_TRUE(backtrace_requested("full"));
  EXPECT_TRUE(backtrace_requested(""));
  const std::string frames = capture_backtrace();
  // Functions with debug information come with their place.
  const auto body = frames.find("TestBody\n             at ");
  // TestBody is the method GoogleTest generates for this test, so the frame of the caller itself
  // has to be there with its source file.
  ASSERT_NE(body, std::string::npos) << frames;
  EXPECT_NE(frames.find("panic_handler_test.cpp:", body), std::string::npos) << frames;
  // This frame lies much further out, near main, and shows that the trace is not cut off after the
  // first few calls.
  EXPECT_NE(frames.find("RUN_ALL_TESTS"), std::string::npos) << frames;
}

}  // namespace
}  // namespace ravlin::panic_handler
