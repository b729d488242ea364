/*
 * Checks what the evolve_event constructors put into an event: the exact JSON text, the timestamp,
 * and the short summary that stands beside the longer raw text. The fixture gives a manual clock
 * and a run start that points to it; a constructor takes that run and measures its timestamp from
 * the run's start. Two tests are tables of named cases, one comparing whole JSON texts and one
 * comparing summaries alone. The other two trace the time arithmetic and the cutting of long build
 * output. Only the timestamp test moves the clock, so events elsewhere share one instant.
 */
#include "types/evolve_event.hpp"

#include <gtest/gtest.h>

#include "wire/codec.hpp"

namespace ravlin::types {
namespace {

using namespace std::chrono_literals;
using shared_types::EvolutionState;
using shared_types::EvolutionTelemetry;
using shared_types::FileEditAction;
using shared_types::QuestionKind;
using shared_types::SemanticFileEdit;
namespace ev = evolve_event;

// A whole second since the epoch. The fixture's run starts at the same 1'700'000'000, so the
// difference between clock and run is exactly the offset added to this constant.
const auto kStart = std::chrono::system_clock::time_point{} + 1'700'000'000s;

// Sets the clock 2.5 s after the run's start, which is where the "timestampMs":2500 in the JSON
// table comes from. GoogleTest builds a fresh fixture for each test, so advancing the clock in one
// test does not reach another.
class EvolveEvents : public ::testing::Test {
 protected:
  // Must stay declared before run: members are initialised in declaration order, and run keeps the
  // address of this clock.
  utils::ManualClock clock{kStart + 2500ms};
  // The start is given in whole seconds while events report milliseconds. With the clock at
  // 1'700'000'002.5 s, an event gets 2.5 s, written as 2500.
  RunStart run{1'700'000'000, &clock};
};

TEST_F(EvolveEvents, EveryConstructorsJsonObject) {
  // The values follow the order in which the JSON lists them: state, iterations 3, buildAttempts
  // 1, totalTokens 5400, editsCount 2, thinkingCount 1, toolCallsCount 6, durationMs 8123. Nearly
  // all differ, so two swapped fields would show up in the text; only buildAttempts and
  // thinkingCount share the value 1.
  const EvolutionTelemetry telemetry{EvolutionState::Generated, 3, 1, 5400, 2, 1, 6, 8123};
  struct Case {
    const char* name;
    EvolveEvent event;
    // A plain pointer is enough because the expectations are string literals, which live as long
    // as the program.
    const char* json;
  };
  // The texts are compared whole, so key order and the treatment of missing values count. A
  // missing iteration is written as null, as are an edit's missing action and a question's missing
  // choices, whereas an absent detail, telemetry or conversationalResponse leaves its key out
  // altogether. The literals need the delimiter j because a summary such as "Received AI response
  // (1200 tokens)" contains a parenthesis followed by a quote, which would end a plain raw string.
  // Inside them \n stays a backslash and an n, that is, the JSON escape.
  const std::vector<Case>
      cases =
          {
              {"start", ev::start(run, "gpt-4o", "add git"),
               R"j({"raw":"Starting evolution with model gpt-4o for prompt: add git","summary":"Starting AI evolution...","eventType":"start","iteration":null,"timestampMs":2500})j"},
              {"iteration", ev::iteration(run, 3, 12),
               R"j({"raw":"Iteration 3 | messages=12","summary":"Processing iteration 3...","eventType":"iteration","iteration":3,"timestampMs":2500})j"},
              {"thinking", ev::thinking(run, 3, "planning", "Read flake.nix first. Then edit."),
               R"j({"raw":"[planning] Read flake.nix first. Then edit.","summary":"Read flake.nix first.","eventType":"thinking","iteration":3,"timestampMs":2500,"detail":{"type":"thinking","category":"planning","text":"Read flake.nix first. Then edit."}})j"},
              {"reading", ev::reading(run, 3, "modules/darwin/apps.nix"),
               R"j({"raw":"Reading file: modules/darwin/apps.nix","summary":"Reading apps.nix","eventType":"reading","iteration":3,"timestampMs":2500})j"},
              {"search_packages", ev::search_packages(run, 3, "ripgrep", {"ripgrep", "ripgrep-all"}),
               R"j({"raw":"Searched packages for 'ripgrep'; found 2: ripgrep, ripgrep-all","summary":"Searched packages for 'ripgrep' → ripgrep, ripgrep-all","eventType":"searchPackages","iteration":3,"timestampMs":2500,"detail":{"type":"searchPackages","query":"ripgrep","found":["ripgrep","ripgrep-all"]}})j"},
              {"editing", ev::editing(run, 3, "flake.nix"),
               R"j({"raw":"Editing file: flake.nix","summary":"Editing flake.nix","eventType":"editing","iteration":3,"timestampMs":2500,"detail":{"type":"edit","file":"flake.nix","action":null}})j"},
              {"editing_semantic",
               ev::editing_semantic(
                   run, 3,
                   SemanticFileEdit{"hosts/mac.nix", FileEditAction{FileEditAction::Add{"environment.systemPackages",
                                                                                        {"pkgs.git", "pkgs.jq"}}}}),
               R"j({"raw":"Editing file: hosts/mac.nix | {\"add\":{\"path\":\"environment.systemPackages\",\"values\":[\"pkgs.git\",\"pkgs.jq\"]}}","summary":"Adding pkgs.git, pkgs.jq to environment.systemPackages","eventType":"editing","iteration":3,"timestampMs":2500,"detail":{"type":"edit","file":"hosts/mac.nix","action":{"add":{"path":"environment.systemPackages","values":["pkgs.git","pkgs.jq"]}}}})j"},
              {"build_output", ev::build_output(run, 3, "evaluating...\n"),
               R"j({"raw":"evaluating...\n","summary":"Checking the configuration builds...","eventType":"buildCheck","iteration":3,"timestampMs":2500,"detail":{"type":"buildOutput","chunk":"evaluating...\n"}})j"},
              {"build_pass", ev::build_pass(run, 3, 1),
               R"j({"raw":"Build check passed","summary":"Build check passed ✓","eventType":"buildPass","iteration":3,"timestampMs":2500,"detail":{"type":"build","pass":true,"attempt":1,"output":""}})j"},
              {"build_fail", ev::build_fail(run, 3, 2, "warning: x\nerror: undefined variable 'gti'\n"),
               R"j({"raw":"Build check failed: warning: x\nerror: undefined variable 'gti'\n","summary":"Build check failed: error: undefined variable 'gti'","eventType":"buildFail","iteration":3,"timestampMs":2500,"detail":{"type":"build","pass":false,"attempt":2,"output":"warning: x\nerror: undefined variable 'gti'\n"}})j"},
              {"tool_call",
               ev::tool_call(run, 3, "read_file", "Reading mac.nix...", wire::Value{{"path", "hosts/mac.nix"}},
                             "path=hosts/mac.nix"),
               R"j({"raw":"read_file | args: path=hosts/mac.nix","summary":"Reading mac.nix...","eventType":"toolCall","iteration":3,"timestampMs":2500,"detail":{"type":"toolCall","tool":"read_file","args":{"path":"hosts/mac.nix"}}})j"},
              {"api_request", ev::api_request(run, 3),
               R"j({"raw":"Sending request to AI provider","summary":"Querying AI model...","eventType":"apiRequest","iteration":3,"timestampMs":2500})j"},
              {"api_response", ev::api_response(run, 3, 1200, 5400, 750000, 25), R"j({"raw":"Received response | tokens used: 1200 | total tokens: 5400 / 750000","summary":"Received AI response (1200 tokens)","eventType":"apiResponse","iteration":3,"timestampMs":2500,"detail":{"type":"progress","tokens":5400,"budget":750000,"iteration":3,"limit":25}})j"},
              {"complete", ev::complete(run, 3, "Added git", telemetry, "Hello"),
               R"j({"raw":"Evolution complete: Added git","summary":"Evolution complete!","eventType":"complete","iteration":3,"timestampMs":2500,"telemetry":{"state":"generated","iterations":3,"buildAttempts":1,"totalTokens":5400,"editsCount":2,"thinkingCount":1,"toolCallsCount":6,"durationMs":8123},"conversationalResponse":"Hello"})j"},
              {"complete without a reply", ev::complete(run, 3, "Added git", telemetry, std::nullopt),
               R"j({"raw":"Evolution complete: Added git","summary":"Evolution complete!","eventType":"complete","iteration":3,"timestampMs":2500,"telemetry":{"state":"generated","iterations":3,"buildAttempts":1,"totalTokens":5400,"editsCount":2,"thinkingCount":1,"toolCallsCount":6,"durationMs":8123}})j"},
              {"error", ev::error(run, std::nullopt, "Provider failed", "HTTP 500: boom"),
               R"j({"raw":"Error: HTTP 500: boom","summary":"Error: Provider failed","eventType":"error","iteration":null,"timestampMs":2500})j"},
              {"info", ev::info(run, 4, "Continuing"),
               R"j({"raw":"Continuing","summary":"Continuing","eventType":"info","iteration":4,"timestampMs":2500})j"},
              {"analyzing", ev::analyzing(run, std::nullopt),
               R"j({"raw":"Analyzing changes...","summary":"Analyzing changes...","eventType":"summarizing","iteration":null,"timestampMs":2500})j"},
              {"question with choices",
               ev::question(run, 3, "Which shell?", std::vector<std::string>{"zsh", "fish"}, QuestionKind::Agent),
               R"j({"raw":"Which shell?\nChoicesJson: [\"zsh\",\"fish\"]\n\nChoices: zsh, fish","summary":"Which shell?","eventType":"question","iteration":3,"timestampMs":2500,"detail":{"type":"question","text":"Which shell?","choices":["zsh","fish"],"kind":"agent"}})j"},
              {"checkpoint question", ev::question(run, 3, "Continue?", std::nullopt, QuestionKind::Checkpoint),
               R"j({"raw":"Continue?","summary":"Continue?","eventType":"question","iteration":3,"timestampMs":2500,"detail":{"type":"question","text":"Continue?","choices":null,"kind":"checkpoint"}})j"},
              {"answered", ev::answered(run, 3, "zsh"),
               R"j({"raw":"User answered: zsh","summary":"Answered: zsh","eventType":"answered","iteration":3,"timestampMs":2500,"detail":{"type":"answered","text":"zsh"}})j"},
              {"narration", ev::narration(run, 3, "I will add git. It is small."),
               R"j({"raw":"I will add git. It is small.","summary":"I will add git.","eventType":"narration","iteration":3,"timestampMs":2500,"detail":{"type":"narration","text":"I will add git. It is small."}})j"},
              {"stream_delta", ev::stream_delta(run, 3, "Let me"),
               R"j({"raw":"Let me","summary":"Thinking...","eventType":"streamDelta","iteration":3,"timestampMs":2500,"detail":{"type":"streamDelta","text":"Let me"}})j"},
              {"stream_reset", ev::stream_reset(run, 3),
               R"j({"raw":"Response interrupted; retrying...","summary":"Retrying...","eventType":"streamDelta","iteration":3,"timestampMs":2500,"detail":{"type":"streamReset"}})j"},
          };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which constructor differed.
  for (const auto& c : cases) EXPECT_EQ(wire::to_text(c.event), c.json) << c.name;
}

// Covers both ways of getting a run start: taken from the clock, and given as a number by the
// fixture.
TEST_F(EvolveEvents, TimestampCountsFromTheRunsStart) {
  // The clock reads 1'700'000'002.5 s here, and the start keeps only the whole second,
  // 1'700'000'002. The lost half second therefore appears as 500 ms in an event made at the very
  // same moment.
  const RunStart now = RunStart::now(clock);  // 2.5 s into a second-aligned epoch second
  EXPECT_EQ(ev::start(now, "m", "p").timestamp_ms, 500) << "the start's own second still counts its milliseconds";
  // The clock now reads 1'700'000'005.0 s. That is 3000 ms after the truncated start and 5000 ms
  // after the fixture's start. Both runs follow the advance because they read the same clock when
  // an event is made, not when the run is created.
  clock.advance(2500ms);
  EXPECT_EQ(ev::api_request(now, 1).timestamp_ms, 3000);
  EXPECT_EQ(ev::api_request(run, 1).timestamp_ms, 5000);
}

// Looks at the fallbacks and cuts that the JSON table does not reach: blank text, empty lists,
// overlong values and output without an error line.
TEST_F(EvolveEvents, Summaries) {
  // The first sentence is 121 characters, the 120 letters and the full stop, so it is over the
  // limit of 100 even after "Next." has been dropped.
  const std::string long_sentence = std::string(120, 'a') + ". Next.";
  struct Case {
    const char* name;
    EvolveEvent event;
    // Held as a std::string because several expectations are joined together at run time.
    std::string summary;
  };
  // Worked cuts: a 70-character query keeps 60 and gains dots. The set value is cut after it is
  // rendered as JSON, so the opening quote takes one of the 60 places, 59 letters remain and the
  // closing quote is lost. Added values are joined first: eight times "pkgs.abc, " makes 80
  // characters, then the dots follow. Attribute names come out sorted, whatever order they were
  // given in. In the error case é would fill bytes 100 and 101, so a cut at 100 bytes drops it
  // whole instead of splitting it, and no dots are added.
  const std::vector<Case> cases = {
      {"blank planning thought", ev::thinking(run, 1, "planning", "  \n"), "Planning approach..."},
      {"blank analysis thought", ev::thinking(run, 1, "analysis", ""), "Analyzing the codebase..."},
      {"blank debugging thought", ev::thinking(run, 1, "debugging", ""), "Debugging an issue..."},
      {"blank verification thought", ev::thinking(run, 1, "verification", ""), "Verifying changes..."},
      {"blank other thought", ev::thinking(run, 1, "musing", ""), "Thinking..."},
      {"long first sentence", ev::thinking(run, 1, "planning", long_sentence), std::string(100, 'a') + "..."},
      {"no packages", ev::search_packages(run, 1, "zz", {}), "Searched packages for 'zz' — no matches"},
      {"five packages, no query", ev::search_packages(run, 1, "", {"a", "b", "c", "d", "e"}),
       "Searched packages → a, b, c +2 more"},
      {"long query", ev::search_packages(run, 1, std::string(70, 'q'), {"x"}),
       "Searched packages for '" + std::string(60, 'q') + "...' → x"},
      {"remove",
       ev::editing_semantic(run, 1, {"a.nix", FileEditAction{FileEditAction::Remove{"homebrew.casks", {"zoom"}}}}),
       "Removing zoom from homebrew.casks"},
      {"set", ev::editing_semantic(run, 1, {"a.nix", FileEditAction{FileEditAction::Set{"system.stateVersion", 5}}}),
       "Setting system.stateVersion = 5"},
      {"set long value",
       ev::editing_semantic(run, 1, {"a.nix", FileEditAction{FileEditAction::Set{"x", std::string(70, 'v')}}}),
       "Setting x = \"" + std::string(59, 'v') + "..."},
      {"setAttrs",
       ev::editing_semantic(run, 1,
                            {"a.nix", FileEditAction{FileEditAction::SetAttrs{
                                          "system.defaults.dock", {{"tilesize", 48}, {"autohide", true}}}}}),
       "Configuring system.defaults.dock (autohide, tilesize)"},
      {"add many values",
       ev::editing_semantic(
           run, 1, {"a.nix", FileEditAction{FileEditAction::Add{"p", std::vector<std::string>(20, "pkgs.abc")}}}),
       "Adding pkgs.abc, pkgs.abc, pkgs.abc, pkgs.abc, pkgs.abc, pkgs.abc, pkgs.abc, pkgs.abc, ... to p"},
      {"build fail without an error line", ev::build_fail(run, 1, 1, "\n  building foo \nother\n"),
       "Build check failed: building foo"},
      {"build fail without output", ev::build_fail(run, 1, 1, " \n"), "Build check failed, retrying..."},
      {"error summary cut without dots", ev::error(run, 1, std::string(99, 'x') + "é and more", "r"),
       "Error: " + std::string(99, 'x')},
      {"answer cut", ev::answered(run, 1, std::string(101, 'y')), "Answered: " + std::string(100, 'y') + "..."},
      {"narration of one line", ev::narration(run, 1, "First line\nsecond line"), "First line"},
  };
  // Only the summary is compared, so a case may use any raw text or detail without spelling it
  // out.
  for (const auto& c : cases) EXPECT_EQ(c.event.summary, c.summary) << c.name;
}

// The short output in the JSON table keeps its warning line ahead of the error; here the output is
// long enough that everything before the last error line goes.
TEST_F(EvolveEvents, BuildFailCarriesTheTailOfLongOutput) {
  std::string output;
  // Adds 12,290 bytes of noise: 10 lines of 29 bytes, 90 of 30 and 300 of 31, counting the line
  // breaks.
  for (int i = 0; i < 400; ++i) output += "building derivation number " + std::to_string(i) + "\n";
  // The indented second line belongs to the error and must survive, which shows that the tail runs
  // to the end of the output rather than stopping after the error line.
  output += "error: attribute 'gti' missing\n       at flake.nix:3:5\n";
  const auto event = ev::build_fail(run, 2, 3, output);
  const std::string tail = "error: attribute 'gti' missing\n       at flake.nix:3:5\n";
  // The raw text and the detail must carry the same shortened output; cutting only one of them
  // would still send the noise along.
  EXPECT_EQ(event.raw, "Build check failed: " + tail);
  // std::get throws when the detail holds another alternative, so a wrong kind of detail fails the
  // test as well.
  EXPECT_EQ(std::get<shared_types::EvolveEventDetail::Build>(event.detail->value).output, tail);
  // The summary takes the error line alone, without the location line that follows it in the tail.
  EXPECT_EQ(event.summary, "Build check failed: error: attribute 'gti' missing");
}

}  // namespace
}  // namespace ravlin::types
