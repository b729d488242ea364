// The run's limits: their labels, questions and stop messages, how they start
// and grow, and the question to the user with its three endings.

#include "evolve/agent/limits.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "evolve/session_control.hpp"
#include "platform/events.hpp"
#include "testing/temp_dir.hpp"
#include "utils/clock.hpp"

namespace ravlin::evolve::agent::limits {
namespace {

using Kind = EvolutionLimitKind;

// Each row puts one kind and count through all three text functions, so the label can be seen
// again inside the question and the stop message. NoProgress and MaxIterations share the word
// "attempts" and differ only in the stop message.
TEST(Limits, LabelsQuestionsAndStopMessages) {
  struct Case {
    Kind kind;
    std::uint64_t value;
    const char* label;
    const char* question;
    const char* stop;
  };
  const Case cases[] = {
      {Kind::NoProgress, 18, "18 attempts", "The AI has made 18 attempts. Keep going?",
       "Evolution stopped after 18 attempts because the AI had not started making concrete changes."},
      {Kind::MaxIterations, 25, "25 attempts", "The AI has made 25 attempts. Keep going?",
       "Evolution stopped after reaching 25 attempts. The current conversation context was preserved."},
      {Kind::BuildAttempts, 5, "5 build attempts", "The AI has made 5 build attempts. Keep going?",
       "Evolution stopped after reaching 5 build attempts. You can review the current changes or continue with a "
       "follow-up prompt."},
      {Kind::TokenBudget, 812345, "812.3K tokens", "The AI has used 812.3K tokens. Keep going?",
       "Evolution stopped after consuming 812.3K tokens. You can review the current changes or continue with a "
       "follow-up prompt."},
      {Kind::UnverifiedDone, 3, "3 unverified attempts to finish",
       "The AI has made 3 unverified attempts to finish. Keep going?",
       "Evolution stopped after 3 unverified attempts to finish — the changes never passed a build check. You can "
       "review the current changes or continue with a follow-up prompt."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attempts_label(c.kind, c.value), c.label);
    EXPECT_EQ(limit_prompt(c.kind, c.value), c.question);
    EXPECT_EQ(stop_message(c.kind, c.value), c.stop);
  }
  // From 1000 tokens on, a count is shortened to one decimal: 812345 in the table reads 812.3K,
  // and 1500000 is already shown in millions. 999 is the last count printed whole.
  EXPECT_EQ(attempts_label(Kind::TokenBudget, 750000), "750.0K tokens");
  EXPECT_EQ(attempts_label(Kind::TokenBudget, 1500000), "1.5M tokens");
  EXPECT_EQ(attempts_label(Kind::TokenBudget, 999), "999 tokens");
  EXPECT_EQ(attempts_label(Kind::TokenBudget, 1000), "1.0K tokens");
}

TEST(Limits, WhichAnswersKeepGoing) {
  // Case and surrounding white space do not matter, so "  CONTINUE\n" counts as consent.
  for (const char* yes : {"y", "Yes", "  CONTINUE\n", "keep going", "Yes, keep going"}) {
    EXPECT_TRUE(should_continue_after_limit(yes)) << yes;
  }
  // The whole answer has to match, not just its start: "yes please" stops the run, and so does
  // "yes,keep going" for want of a space. An empty or unknown answer also means stop.
  for (const char* no : {"Stop", "", "yes please", "no", "yes,keep going", "ok"}) {
    EXPECT_FALSE(should_continue_after_limit(no)) << no;
  }
}

TEST(Limits, StartValuesAndExtensions) {
  using state::agent_limits::UserPreferences;
  RunLimits defaults = RunLimits::from(UserPreferences{});
  // The no-progress mark is derived from this limit: 25 * 75 / 100 is 18.75, which integer
  // division cuts to 18.
  EXPECT_EQ(defaults.max_iterations, 25u);
  EXPECT_EQ(defaults.no_progress_iteration, 18u);
  EXPECT_EQ(defaults.max_build_attempts, 5u);
  EXPECT_EQ(defaults.token_budget, 750000u);
  // Going on after the no-progress question: next at 36, and the iteration
  // limit follows it.
  defaults.extend_no_progress();
  EXPECT_EQ(defaults.no_progress_iteration, 36u);
  EXPECT_EQ(defaults.max_iterations, 36u);
  // More iterations also give more builds only when those ran out.
  EXPECT_FALSE(defaults.extend_iterations(4));
  // The step is the starting limit of 25, not the current value: 36 + 25 = 61. Four builds used
  // are below the limit of 5, so the call returned false and left the builds alone.
  EXPECT_EQ(defaults.max_iterations, 61u);
  EXPECT_EQ(defaults.max_build_attempts, 5u);
  // With all 5 builds used, the same call also adds 5 builds and returns true to say so.
  EXPECT_TRUE(defaults.extend_iterations(5));
  EXPECT_EQ(defaults.max_build_attempts, 10u);
  defaults.extend_build_attempts();
  EXPECT_EQ(defaults.max_build_attempts, 15u);

  const RunLimits one = RunLimits::from(UserPreferences{1, 1000, 1, 1024});
  EXPECT_EQ(one.no_progress_iteration, 1u);  // 1 * 75 / 100 is 0, held at 1

  // Zero limits count as 1; a budget near the maximum saturates.
  RunLimits zero = RunLimits::from(UserPreferences{0, 0, 0, 0});
  EXPECT_EQ(zero.max_iterations, 1u);
  EXPECT_EQ(zero.max_build_attempts, 1u);
  EXPECT_EQ(zero.token_budget, 1u);
  RunLimits big = RunLimits::from(UserPreferences{25, 4'000'000'000u, 5, 1024});
  // The budget is held at the largest 32-bit value. A sum that wrapped around would leave less
  // than the 4,000,000,000 it started from, although the user had just agreed to go on.
  big.extend_token_budget();
  EXPECT_EQ(big.token_budget, 4'294'967'295u);
}

// The function under test blocks its caller until the question is settled. The tests therefore ask
// on their own thread and answer, cancel or replace the question from a second one, using the
// recorded events to know when the question is out.
class LimitQuestion : public ::testing::Test {
 protected:
  LimitQuestion() {
    // Listening starts before a test can ask anything, so the first recorded event is the first
    // one of the question.
    app.listen(events);
    (void)app.create_window("main");
  }
  std::vector<std::string> event_types() const {
    std::vector<std::string> types;
    for (const auto& payload : events->payloads("darwin:evolve:event")) {
      types.push_back(nlohmann::json::parse(payload).at("eventType").get<std::string>());
    }
    return types;
  }
  // Answers the question from another thread once it was asked.
  std::jthread answer(std::string text) {
    // The text is captured by value because the parameter is gone once answer() returns, while the
    // thread runs on. The returned jthread joins when the caller's scope ends, which keeps `this`
    // valid for the thread.
    return std::jthread([this, text] {
      // The response has to meet a question that was already asked, so the thread waits for its
      // event first. A failed ASSERT here leaves only this lambda, not the test.
      ASSERT_TRUE(events->wait_until([](const auto& all) {
        for (const auto& e : all) {
          // This searches the raw JSON text, so it relies on the payload being written without a
          // space after the colon.
          if (e.payload.find("\"eventType\":\"question\"") != std::string::npos) return true;
        }
        return false;
      }));
      EXPECT_TRUE(session_control::of(app)->send_question_response(text));
    });
  }

  // Declared before the application, whose folders lie inside it, so it is created first and
  // removed last.
  ravlin::testing::TempDir tmp;
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  std::shared_ptr<platform::RecordingListener> events = std::make_shared<platform::RecordingListener>();
  utils::RunStart run = utils::RunStart::now();
};

TEST_F(LimitQuestion, WithoutQuestionsTheRunStops) {
  // No second thread is needed here: with the last argument false the call returns by itself, and
  // the single event checked below is an "info", not a "question".
  EXPECT_EQ(ask_to_continue_after_limit(app, run, 4, Kind::MaxIterations, 4, false), Decision::Stop);
  const auto payloads = events->payloads("darwin:evolve:event");
  ASSERT_EQ(payloads.size(), 1u);
  const auto event = nlohmann::json::parse(payloads[0]);
  EXPECT_EQ(event["eventType"], "info");
  EXPECT_EQ(event["summary"],
            "The AI has made 4 attempts. Keep going? Defaulting to stop because this run cannot accept interactive "
            "input.");
  EXPECT_EQ(event["iteration"], 4);
}

TEST_F(LimitQuestion, AnAnswerDecides) {
  {
    auto replier = answer(" Yes, keep going ");
    // 7 is the iteration and 5 the count that appears in the question. The blanks around the
    // answer are ignored.
    EXPECT_EQ(ask_to_continue_after_limit(app, run, 7, Kind::BuildAttempts, 5, true), Decision::Continue);
  }
  const auto question = nlohmann::json::parse(events->payloads("darwin:evolve:event").at(0));
  EXPECT_EQ(question["detail"],
            nlohmann::json::parse(R"({"type":"question","text":"The AI has made 5 build attempts. Keep going?",)"
                                  R"("choices":["Yes, keep going","Stop"],"kind":"checkpoint"})"));
  // Going on adds an "info" event after the answer; the stop further down ends with "answered".
  EXPECT_EQ(event_types(), (std::vector<std::string>{"question", "answered", "info"}));

  // Without this the second replier would find the first question's event and send its answer
  // before the new question was asked.
  events->clear();
  {
    auto replier = answer("Stop");
    EXPECT_EQ(ask_to_continue_after_limit(app, run, 7, Kind::BuildAttempts, 5, true), Decision::Stop);
  }
  EXPECT_EQ(event_types(), (std::vector<std::string>{"question", "answered"}));
}

TEST_F(LimitQuestion, ACancelEndsTheWaitAndAReplacedQuestionStops) {
  const auto control = session_control::of(app);
  {
    std::jthread canceller([&] {
      // The first event of this call is the question itself, so the cancel arrives once it has
      // been asked. The result is Cancelled, which callers can tell from a plain Stop.
      ASSERT_TRUE(events->wait_for("darwin:evolve:event"));
      control->cancel();
    });
    EXPECT_EQ(ask_to_continue_after_limit(app, run, 2, Kind::NoProgress, 2, true), Decision::Cancelled);
  }
  // The second half starts as a new run on the same control, and the events are cleared so that
  // its thread waits for the new question and not the old one.
  control->begin_run();
  events->clear();
  {
    // A newer question closes this one's channel.
    std::jthread newer([&] {
      ASSERT_TRUE(events->wait_for("darwin:evolve:event"));
      // Nobody answers either question. The older one loses its channel, and that counts as Stop,
      // not as consent or as a cancel.
      auto pending = control->open_question();
    });
    EXPECT_EQ(ask_to_continue_after_limit(app, run, 2, Kind::NoProgress, 2, true), Decision::Stop);
  }
}

}  // namespace
}  // namespace ravlin::evolve::agent::limits
