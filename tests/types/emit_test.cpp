/*
 * Checks where emit_evolve_event sends an event: to the session transcript if a path is set, and
 * to the front end if the window "main" exists. A question raised while that window lacks focus
 * also causes an attention request and a notification beforehand. The listener notes how much the
 * desktop had shown when an event arrived, so a test can check the order as well as the presence.
 * Tests that read the transcript call flush_ordered first, so that pending lines are in the file.
 */
#include "types/emit.hpp"

#include <gtest/gtest.h>

#include "state/session_log.hpp"
#include "testing/json_lines.hpp"
#include "testing/temp_dir.hpp"
#include "types/evolve_event.hpp"
#include "wire/codec.hpp"

namespace ravlin::types {
namespace {

namespace fs = std::filesystem;
namespace session_log = state::session_log;
using namespace std::chrono_literals;

// The front end of a test: every event, and what the desktop had shown when
// each event arrived.
class FrontEnd final : public platform::EventListener {
 public:
  // Holds no handle: the application keeps its listeners alive.
  explicit FrontEnd(const platform::AppHandle* app) : app_(app) {}
  // The three vectors grow together under the lock, so the same index in them describes one event.
  // The desktop counts are taken during the callback because a later look could not tell what came
  // first.
  void on_event(const platform::Event& event) override {
    std::lock_guard lock(mu_);
    events.push_back(event);
    attention_seen.push_back(app_->attention_requests().size());
    notifications_seen.push_back(app_->notifications().size());
  }
  std::mutex mu_;
  std::vector<platform::Event> events;
  std::vector<std::size_t> attention_seen;
  std::vector<std::size_t> notifications_seen;

 private:
  const platform::AppHandle* app_;
};

class EmitEvolveEvent : public ::testing::Test {
 protected:
  // The members below depend on earlier ones: app uses tmp and clock, run uses clock, and
  // front_end uses app. Their declaration order must therefore stay as it is.
  ravlin::testing::TempDir tmp;
  utils::ManualClock clock{std::chrono::system_clock::time_point{} + 1'700'000'000s};
  platform::AppHandle app = platform::AppHandle::create(
      {.folders = platform::UserFolders::under(tmp.path()), .clock = &clock});
  RunStart run{1'700'000'000, &clock};
  // Registering the listener in the initializer means it is in place before a test body creates a
  // window or emits an event.
  std::shared_ptr<FrontEnd> front_end = [this] {
    auto f = std::make_shared<FrontEnd>(&app);
    app.listen(f);
    return f;
  }();
};

TEST_F(EmitEvolveEvent, TranscriptAndFrontEndReceiveTheSameEvents) {
  session_log::LogContext context;
  // Using the same temporary folders as the app keeps the transcript inside the test's own
  // directory.
  context.folders = platform::UserFolders::under(tmp.path());
  const fs::path transcript = session_log::create_session_log(context).value();
  session_log::set_session_path(app, transcript);
  ASSERT_TRUE(app.create_window("main"));

  const std::vector<EvolveEvent> events = {
      evolve_event::start(run, "gpt-4o", "add git"),
      evolve_event::iteration(run, 1, 2),
      evolve_event::tool_call(run, 1, "read_file", "Reading flake.nix...", wire::Value{{"path", "flake.nix"}},
                              "path=flake.nix"),
      evolve_event::complete(run, 1, "done", {}, std::nullopt),
  };
  for (const auto& e : events) emit_evolve_event(app, e);
  session_log::flush_ordered(app);

  const auto lines = ravlin::testing::read_json_lines(transcript);
  ASSERT_EQ(lines.size(), events.size());
  ASSERT_EQ(front_end->events.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(front_end->events[i].name, "darwin:evolve:event");
    EXPECT_FALSE(front_end->events[i].window.has_value()) << "sent to every window";
    // The front end gets the serialized event itself, whereas a transcript line wraps it in a
    // record with "event" and "data".
    EXPECT_EQ(front_end->events[i].payload, wire::to_text(events[i]));

    EXPECT_EQ(lines[i]["event"], "evolve_event");
    const wire::Value& data = lines[i]["data"];
    EXPECT_EQ(data["summary"], events[i].summary);
    EXPECT_EQ(data["eventType"], wire::to_value(events[i].event_type));
    EXPECT_EQ(data["timestampMs"], events[i].timestamp_ms);
    // The transcript writer keeps the detailed text out of the file.
    EXPECT_EQ(data["raw"], session_log::kRedacted);
  }
  // The start event belongs to no iteration, so the field is null. The tool call's arguments stay
  // readable in the transcript, unlike the raw text.
  EXPECT_EQ(lines[0]["data"]["iteration"], nullptr);
  EXPECT_EQ(lines[2]["data"]["detail"]["args"]["path"], "flake.nix");
}

TEST_F(EmitEvolveEvent, WithoutTheMainWindowOnlyTheTranscriptIsWritten) {
  session_log::LogContext context;
  context.folders = platform::UserFolders::under(tmp.path());
  const fs::path transcript = session_log::create_session_log(context).value();
  session_log::set_session_path(app, transcript);
  // A window does exist, but under another name, so the test shows that "main" in particular is
  // required.
  ASSERT_TRUE(app.create_window("preview-indicator"));

  // A question is used because it is the kind of event that can reach the desktop; the empty lists
  // below show that this depends on the main window too.
  emit_evolve_event(app,
                    evolve_event::question(run, 1, "Which shell?", std::nullopt, shared_types::QuestionKind::Agent));
  session_log::flush_ordered(app);
  EXPECT_EQ(ravlin::testing::read_json_lines(transcript).size(), 1u);
  EXPECT_TRUE(front_end->events.empty());
  EXPECT_TRUE(app.notifications().empty());
  EXPECT_TRUE(app.attention_requests().empty());
}

TEST_F(EmitEvolveEvent, WithoutATranscriptOnlyTheFrontEndHearsIt) {
  session_log::set_session_path(app, std::nullopt);
  ASSERT_TRUE(app.create_window("main"));
  emit_evolve_event(app, evolve_event::info(run, 1, "hello"));
  ASSERT_EQ(front_end->events.size(), 1u);
  // Emitting without a transcript path must not create a session folder as a side effect.
  EXPECT_FALSE(fs::exists(tmp / ".local/share/ravlin/sessions"));
}

TEST_F(EmitEvolveEvent, QuestionWhileTheWindowLacksFocusAsksForAttentionFirst) {
  ASSERT_TRUE(app.create_window("main"));
  // 150 characters exceed what the notification shows: the expected body is the first 120 followed
  // by "...".
  const std::string long_question(150, 'q');
  emit_evolve_event(app,
                    evolve_event::question(run, 1, long_question, std::nullopt, shared_types::QuestionKind::Agent));

  ASSERT_EQ(front_end->events.size(), 1u);
  // A count of 1 at index 0 means the request was already there when the first event arrived; 0
  // would mean the event came first.
  EXPECT_EQ(front_end->attention_seen[0], 1u) << "the attention request comes before the event";
  EXPECT_EQ(front_end->notifications_seen[0], 1u) << "the notification comes before the event";
  EXPECT_EQ(app.attention_requests(),
            (std::vector<platform::AttentionRequest>{{"main", platform::AttentionKind::Informational}}));
  EXPECT_EQ(app.notifications(),
            (std::vector<platform::Notification>{{"ravlin needs your input", std::string(120, 'q') + "..."}}));

  // Other events never ask for attention.
  emit_evolve_event(app, evolve_event::info(run, 1, "note"));
  // The count is still the 1 left by the question above, so the info event added nothing.
  EXPECT_EQ(app.attention_requests().size(), 1u);
}

TEST_F(EmitEvolveEvent, QuestionWhileTheWindowHasFocusIsOnlyEmitted) {
  ASSERT_TRUE(app.create_window("main"));
  // Focus is set explicitly; the test before this one relies on a new window not having it.
  ASSERT_TRUE(app.set_window_focused("main", true));
  emit_evolve_event(app,
                    evolve_event::question(run, 1, "Continue?", std::nullopt, shared_types::QuestionKind::Checkpoint));
  ASSERT_EQ(front_end->events.size(), 1u);
  EXPECT_TRUE(app.attention_requests().empty());
  EXPECT_TRUE(app.notifications().empty());
}

}  // namespace
}  // namespace ravlin::types
