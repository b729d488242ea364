/*
 * Checks the record kept for one evolution, from its creation through the entries added while it
 * runs to the error that carries its progress when it fails. A manual clock drives the time
 * checks, so ids are the only random part and are matched by pattern. Thoughts and tool calls are
 * stamped from a run start that must be taken before the clock moves on. The last test turns a
 * record into a progress summary, wraps it in an error and finds it again after the error has
 * gained context.
 */
#include "evolve/evolution.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace ravlin::evolve::evolution {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A whole second, so the milliseconds a test adds are the only fraction in play.
const system_clock::time_point kStart = system_clock::time_point{} + 1'700'000'000s;

TEST(Evolution, NewRecordIsPendingWithAFreshIdAndNothingElse) {
  // The extra 400 ms must vanish: created_at counts whole seconds, so this record gets 1700000000
  // and the one made a second later 1700000001.
  utils::ManualClock clock(kStart + 400ms);
  const Evolution first = new_evolution("install ripgrep", clock);
  clock.advance(1s);
  const Evolution second = new_evolution("install ripgrep", clock);

  // The fixed 4 is the UUID version digit, and the group beginning with 8, 9, a or b carries the
  // variant.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first.id, uuid_v4)) << first.id;
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.created_at, 1'700'000'000);
  EXPECT_EQ(second.created_at, 1'700'000'001);

  // Only three fields are set, so the comparison also proves that the rest of a new record equals
  // the type's defaults.
  Evolution expected;
  expected.id = first.id;
  expected.created_at = first.created_at;
  expected.prompt = "install ripgrep";
  EXPECT_EQ(first, expected);
  // The whole text is compared, so key order counts and unset fields must appear as null or empty
  // lists rather than be left out.
  EXPECT_EQ(
      wire::to_text(first),
      R"({"id":")" + first.id +
          R"(","createdAt":1700000000,"state":"pending","prompt":"install ripgrep","edits":[],"commitHash":null,"summary":null,"messages":[],"thinking":[],"toolCalls":[],"totalTokens":0,"iterations":0,"buildAttempts":0,"changesSummary":null,"suggestedCommitMessage":null})");
}

TEST(Evolution, EntriesAreStampedLikeTheProgressEvents) {
  // A start that fell on a whole second; then one that did not: the stamp
  // counts whole seconds since the start's second plus the current
  // milliseconds, not the true time elapsed.
  struct Case {
    system_clock::time_point start;
    system_clock::duration later;
    std::int64_t stamp;
  };
  // In the last case the run starts at .900 and the entry comes 200 ms later, at .100 of the next
  // second. That is one whole second plus 100 ms, so the stamp is 1100 although only 200 ms
  // passed.
  for (const auto& c : {Case{kStart, 1500ms, 1500}, Case{kStart, 250ms, 250}, Case{kStart + 900ms, 200ms, 1100}}) {
    utils::ManualClock clock(c.start);
    // Taken before the clock advances; the stamps below are counted from this start.
    const auto run = utils::RunStart::now(clock);
    clock.advance(c.later);
    Evolution evolution = new_evolution("x", clock);
    add_thought(evolution, run, 2, "planning", "read flake.nix first");
    add_tool_call(evolution, run, 3, "read_file", "flake.nix", "42 lines", true);
    ASSERT_EQ(evolution.thinking.size(), 1u);
    ASSERT_EQ(evolution.tool_calls.size(), 1u);
    EXPECT_EQ(evolution.thinking[0], (shared_types::ThinkingEntry{c.stamp, 2, "planning", "read flake.nix first"}));
    EXPECT_EQ(evolution.tool_calls[0],
              (shared_types::ToolCallRecord{c.stamp, 3, "read_file", "flake.nix", "42 lines", true}));
  }
}

TEST(EvolutionRunError, TravelsInsideTheErrorWithItsProgress) {
  Evolution evolution = new_evolution("x");
  evolution.iterations = 4;
  evolution.build_attempts = 2;
  evolution.total_tokens = 12345;
  // The progress keeps only the sizes of these lists, so default entries are enough, and the
  // different sizes 3, 1 and 7 would expose swapped counts.
  evolution.edits.resize(3);
  evolution.thinking.resize(1);
  evolution.tool_calls.resize(7);
  evolution.state = EvolutionState::Generated;  // the progress says "failed" whatever the record's state
  const EvolutionRunError run_error{"Evolution cancelled by user", failed_progress(evolution)};
  EXPECT_EQ(run_error.progress, (EvolutionProgress{EvolutionState::Failed, 4, 2, 12345, 3, 1, 7}));
  // Telemetry is the same progress with one more number at the end, here 950.
  EXPECT_EQ((shared_types::EvolutionTelemetry{run_error.progress, 950}),
            (shared_types::EvolutionTelemetry{EvolutionState::Failed, 4, 2, 12345, 3, 1, 7, 950}));

  Error error = run_error.into_error();
  EXPECT_EQ(error.message(), "Evolution cancelled by user");
  EXPECT_EQ(error.full_message(), "Evolution cancelled by user");
  // Passed up through TRY and given context, it still carries the run error.
  auto pass_up = [&]() -> Result<int> {
    Result<int> failed = std::unexpected(error);
    // The macro returns from the enclosing function on failure, which is why this sits in a lambda
    // of its own instead of in the test body.
    return TRY_CTX(failed, "evolution failed");
  };
  const auto passed = pass_up();
  ASSERT_FALSE(passed);
  // The pointer leads into the error held by passed, so it is valid only as long as that result
  // lives.
  const EvolutionRunError* carried = run_error_of(passed.error());
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(*carried, run_error);

  // An ordinary error gives null, so callers have to check before using the pointer.
  EXPECT_EQ(run_error_of(Error("Failed to read configuration")), nullptr);
  EXPECT_EQ(Error("x").with_payload(42).payload<std::string>(), nullptr) << "a payload of another type is not it";

  EXPECT_EQ(run_error.debug_text(),
            "EvolutionRunError { message: \"Evolution cancelled by user\", progress: EvolutionProgress { state: "
            "Failed, iterations: 4, build_attempts: 2, total_tokens: 12345, edits_count: 3, thinking_count: 1, "
            "tool_calls_count: 7 } }");
}

}  // namespace
}  // namespace ravlin::evolve::evolution
