// Reading the evolve session (object and array forms, from real files), the
// run record `Evolution` and its parts, and the session projection.

#include <gtest/gtest.h>

#include "shared_types/evolve.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::shared_types {
namespace {

// Reads "evolve-state.json" the way the session store does: parse the file,
// then read the session from the parsed value.
Result<EvolveSession> read_session_file(const std::filesystem::path& path) {
  // Reading has two stages with separate errors: text that is not JSON fails in the parse, while
  // JSON of the wrong shape or type fails in from_value.
  auto value = wire::parse(testing::read_file(path));
  if (!value) return fail(value.error());
  return wire::from_value<EvolveSession>(*value);
}

// Builds the expected session from positional arguments, where {} stands for no value. The
// arguments follow the order of the array form, so [4, 5] matches session(4, 5, ...) with the
// other five left empty.
EvolveSession session(std::optional<std::int64_t> evolution, std::optional<std::int64_t> changeset,
                      std::optional<std::string> backup, std::optional<std::string> rollback,
                      std::optional<std::string> store_path, std::optional<std::int64_t> rollback_changeset,
                      std::optional<EvolutionState> last) {
  return EvolveSession{evolution,          changeset, std::move(backup), std::move(rollback), std::move(store_path),
                       rollback_changeset, last};
}

// A missing key, a null and an array that stops early all leave the field without a value, and an
// unknown key such as "extra" is skipped. In the array form position alone picks the field: in [4,
// 5] the 4 is the evolution id and the 5 the current changeset id.
TEST(EvolveSessionFile, ReadsObjectAndArrayForms) {
  testing::TempDir dir;
  const struct {
    std::string content;
    EvolveSession expected;
  } reads[] = {
      {"{}", EvolveSession{}},
      {R"({"evolutionId": 3, "extra": {"x": [1]}})", session(3, {}, {}, {}, {}, {}, {})},
      {R"({"lastEvolutionState": "limitReached", "backupBranch": null})",
       session({}, {}, {}, {}, {}, {}, EvolutionState::LimitReached)},
      {"{\n  \"backupBranch\": \"ravlin-evolve/1\",\n  \"currentChangesetId\": 9,\n  \"evolutionId\": 3,\n"
       "  \"lastEvolutionState\": \"generated\",\n  \"rollbackBranch\": null,\n  \"rollbackChangesetId\": null,\n"
       "  \"rollbackStorePath\": null\n}",
       session(3, 9, "ravlin-evolve/1", {}, {}, {}, EvolutionState::Generated)},
      {"[]", EvolveSession{}},
      {"[4, 5]", session(4, 5, {}, {}, {}, {}, {})},
      {"[null, null, null, null, null, null, null]", EvolveSession{}},
      {R"([1, 2, "b", "rb", "/nix/store/abc-darwin-system", -3, "failed"])",
       session(1, 2, "b", "rb", "/nix/store/abc-darwin-system", -3, EvolutionState::Failed)},
  };
  for (const auto& r : reads) {
    // Each row writes to the same file name, so a row depends on the write replacing what the
    // previous row left there.
    const auto path = dir.write("evolve-state.json", r.content);
    auto s = read_session_file(path);
    // The next line dereferences the result, so a failed read must stop the test here; the input
    // and the error text are printed to identify the row.
    ASSERT_TRUE(s) << r.content << ": " << s.error().message();
    EXPECT_EQ(*s, r.expected) << r.content;
  }
}

TEST(EvolveSessionFile, FailuresNameWhatWasWrong) {
  testing::TempDir dir;
  // The number rows separate two kinds of failure. 9223372036854775808 is one above the largest
  // signed 64-bit integer, so it is an integer with an invalid value, while 1.5 and the quoted "3"
  // are of the wrong type and are not converted. In [1, 2, 3] the third element is the backup
  // branch, which explains why a string is expected there.
  const struct {
    std::string content, message;
  } failures[] = {
      {R"({"lastEvolutionState": "done"})",
       "unknown variant `done`, expected one of `pending`, `loading`, `generated`, `applied`, `committed`, `failed`, "
       "`conversational`, `limitReached`"},
      {R"({"backupBranch": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"evolutionId": "3"})", R"(invalid type: string "3", expected i64)"},
      {R"([1, 2, "b", null, null, null, "failed", 8])", "invalid length 8, expected fewer elements in array"},
      // The eighth element is only counted after the first seven were read.
      {R"([1, 2, "b", null, null, null, "bad", 8])",
       "unknown variant `bad`, expected one of `pending`, `loading`, `generated`, `applied`, `committed`, `failed`, "
       "`conversational`, `limitReached`"},
      {R"([1, 2, 3])", "invalid type: integer `3`, expected a string"},
      {R"(["1"])", R"(invalid type: string "1", expected i64)"},
      {R"([9223372036854775808])", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([1.5])", "invalid type: floating point `1.5`, expected i64"},
      {"null", "invalid type: null, expected struct EvolveSession"},
      {"true", "invalid type: boolean `true`, expected struct EvolveSession"},
      {"7", "invalid type: integer `7`, expected struct EvolveSession"},
      {R"("x")", R"(invalid type: string "x", expected struct EvolveSession)"},
  };
  for (const auto& f : failures) {
    const auto path = dir.write("evolve-state.json", f.content);
    auto s = read_session_file(path);
    // There is an error message to compare only when the read failed, so an unexpected success
    // ends the test first.
    ASSERT_FALSE(s) << f.content;
    EXPECT_EQ(s.error().message(), f.message) << f.content;
  }
}

TEST(EvolveSessionFile, WrittenFormReadsBack) {
  testing::TempDir dir;
  // Each of the seven fields gets a value, and the two changeset ids differ (4 and 5), so a key
  // that was dropped or swapped on the way would break the comparison.
  const EvolveSession s = session(3, 4, "ravlin-evolve/a", "rb", "/nix/store/x", 5, EvolutionState::Conversational);
  // The store writes the session through the generic value: sorted keys, pretty.
  const auto path = dir.write("evolve-state.json", wire::to_sorted_text(s, wire::Style::Pretty));
  // The comparison with the literal text fixes the layout as well as the values: two spaces of
  // indentation, one key to a line and no newline after the closing brace.
  EXPECT_EQ(
      testing::read_file(path),
      "{\n  \"backupBranch\": \"ravlin-evolve/a\",\n  \"currentChangesetId\": 4,\n  \"evolutionId\": 3,\n"
      "  \"lastEvolutionState\": \"conversational\",\n  \"rollbackBranch\": \"rb\",\n  \"rollbackChangesetId\": 5,\n"
      "  \"rollbackStorePath\": \"/nix/store/x\"\n}");
  auto back = read_session_file(path);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the whole session catches a field that is written under one key but read under
  // another, which the text comparison alone would miss.
  EXPECT_EQ(*back, s);
}

// With an evolution id the step depends on the build alone: Commit when built, Evolve when not,
// whether or not there are changes. Without an id the changes are asked first: none gives Begin
// even when built, otherwise the build picks between ManualCommit and ManualEvolve.
TEST(EvolveProjection, StepAndCommittable) {
  const std::vector<Change> none;
  // The cases need one empty and one non-empty list of changes; the details of this change play no
  // part in the expected steps.
  const std::vector<Change> one{Change{1, "h", "flake.nix", "+x", 1, 0, std::nullopt}};
  // The eight rows are all combinations of the three yes-or-no inputs, so a new rule for the step
  // has to change at least one of them.
  const struct {
    std::optional<std::int64_t> evolution;
    bool has_changes;
    bool built;
    EvolveStep step;
  } cases[] = {
      {std::nullopt, false, false, EvolveStep::Begin},
      {std::nullopt, false, true, EvolveStep::Begin},
      {std::nullopt, true, false, EvolveStep::ManualEvolve},
      {std::nullopt, true, true, EvolveStep::ManualCommit},
      {3, false, false, EvolveStep::Evolve},
      {3, false, true, EvolveStep::Commit},
      {3, true, false, EvolveStep::Evolve},
      {3, true, true, EvolveStep::Commit},
  };
  for (const auto& c : cases) {
    // The fields that do not vary hold distinct values, 7 against 8 and "b" against "rb", so a
    // projection that mixes up two similar fields fails below.
    const EvolveSession s = session(c.evolution, 7, "b", "rb", "/nix/store/p", 8, EvolutionState::Generated);
    const EvolveState state = project_evolve_session(s, c.has_changes ? one : none, c.built);
    // On failure the three inputs are printed as words run together, for example falsetruetrue for
    // no evolution, changes present and built.
    EXPECT_EQ(state.step, c.step) << c.evolution.has_value() << c.has_changes << c.built;
    // This follows the build flag and not the step: without an evolution and without changes, a
    // built configuration is still at Begin and yet committable.
    EXPECT_EQ(state.committable, c.built);
    // The session's fields are copied unchanged.
    EXPECT_EQ(state.evolution_id, c.evolution);
    EXPECT_EQ(state.current_changeset_id, 7);
    EXPECT_EQ(state.backup_branch, "b");
    EXPECT_EQ(state.rollback_branch, "rb");
    EXPECT_EQ(state.rollback_store_path, "/nix/store/p");
    EXPECT_EQ(state.rollback_changeset_id, 8);
    EXPECT_EQ(state.last_evolution_state, EvolutionState::Generated);
  }
}

// Two conditions must hold together for the memory to be cleared: the step is Begin, and the last
// state is anything but Conversational, no state included. A missing state at the Evolve step
// clears nothing.
TEST(EvolveProjection, BeginClearsChatMemoryUnlessConversational) {
  const struct {
    EvolveStep step;
    std::optional<EvolutionState> last;
    bool clears;
  } cases[] = {
      {EvolveStep::Begin, std::nullopt, true},
      {EvolveStep::Begin, EvolutionState::Failed, true},
      {EvolveStep::Begin, EvolutionState::Conversational, false},
      {EvolveStep::Evolve, std::nullopt, false},
      {EvolveStep::ManualEvolve, EvolutionState::Generated, false},
  };
  for (const auto& c : cases) {
    // Only the two fields under test are set; the others keep their defaults, so the answer can be
    // traced to the step and the last state.
    EvolveState s;
    s.step = c.step;
    s.last_evolution_state = c.last;
    EXPECT_EQ(projection_clears_chat_memory(s), c.clears);
  }
}

// A complete record from which the tests derive their variants. Each call parses it anew, so a
// test may erase or overwrite keys without affecting another. Several numbers sit at a limit:
// 4294967295 is the largest 32-bit and 18446744073709551615 the largest 64-bit unsigned integer.
nlohmann::json evolution_json() {
  return nlohmann::json::parse(R"({
    "id": "e1", "createdAt": 1700000000, "state": "generated", "prompt": "add git",
    "edits": [{"path": "flake.nix", "search": "a", "replace": "b"}],
    "commitHash": null, "summary": "s",
    "messages": [5, "text", {"role": "assistant", "content": [1]}],
    "thinking": [{"timestampMs": -1, "iteration": 0, "category": "planning", "content": "c"}],
    "toolCalls": [{"timestampMs": 2, "iteration": 1, "tool": "read_file", "argsSummary": "a", "resultSummary": "r", "success": false}],
    "totalTokens": 4294967295, "iterations": 18446744073709551615, "buildAttempts": 2,
    "changesSummary": "cs", "suggestedCommitMessage": "feat: git"
  })");
}

TEST(EvolutionReader, ReadsTheStoredRecord) {
  auto e = wire::from_value<Evolution>(evolution_json());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->state, EvolutionState::Generated);
  // Messages are kept as arbitrary JSON, so a number, a string and an object can stand in one
  // list, each with its own type. The size is asserted first because the elements are then reached
  // by index.
  ASSERT_EQ(e->messages.size(), 3u);
  EXPECT_EQ(e->messages[0], 5);
  EXPECT_EQ(e->messages[1], "text");
  EXPECT_TRUE(e->messages[2].is_object());
  // Access through at() throws on an empty list, which the framework reports as a failure instead
  // of reading past the end.
  EXPECT_EQ(e->thinking.at(0).timestamp_ms, -1);
  EXPECT_FALSE(e->tool_calls.at(0).success);
  EXPECT_EQ(e->total_tokens, 4294967295u);
  EXPECT_EQ(e->iterations, 18446744073709551615ull);
  EXPECT_FALSE(e->commit_hash);
  EXPECT_EQ(e->suggested_commit_message, "feat: git");

  // The record stored under "evolveMetadata" is its compact text; it reads back whole.
  auto back = wire::from_text<Evolution>(wire::to_text(*e));
  // Both ways back are tried, through text and through the generic value, because the limits in
  // this record could survive one and be lost in the other.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *e);
  auto back_value = wire::from_value<Evolution>(wire::to_value(*e));
  ASSERT_TRUE(back_value);
  EXPECT_EQ(*back_value, *e);

  // These three keys may be absent altogether, not merely null; the result has to be the same as
  // for null. Erasing a required key such as buildAttempts is an error instead.
  auto without = evolution_json();
  without.erase("commitHash");
  without.erase("summary");
  without.erase("changesSummary");
  auto w = wire::from_value<Evolution>(without);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_FALSE(w->summary);
  EXPECT_FALSE(w->changes_summary);
}

TEST(EvolutionReader, Failures) {
  const struct {
    // Each case damages its own copy of the full record in one place and leaves the rest valid, so
    // the message can come only from that change. Where two keys are erased, the message names the
    // one that comes first in the record: toolCalls, not totalTokens.
    std::function<void(nlohmann::json&)> change;
    std::string message;
  } cases[] = {
      {[](auto& j) { j.erase("buildAttempts"); }, "missing field `buildAttempts`"},
      {[](auto& j) { j.erase("id"), j.erase("prompt"); }, "missing field `id`"},
      {[](auto& j) { j.erase("toolCalls"), j.erase("totalTokens"); }, "missing field `toolCalls`"},
      {[](auto& j) { j["totalTokens"] = 4294967296ull; }, "invalid value: integer `4294967296`, expected u32"},
      {[](auto& j) { j["iterations"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {[](auto& j) { j["createdAt"] = 1.5; }, "invalid type: floating point `1.5`, expected i64"},
      {[](auto& j) { j["state"] = "Generated"; },
       "unknown variant `Generated`, expected one of `pending`, `loading`, `generated`, `applied`, `committed`, "
       "`failed`, `conversational`, `limitReached`"},
      {[](auto& j) { j["toolCalls"][0].erase("success"); }, "missing field `success`"},
      {[](auto& j) { j["toolCalls"][0]["success"] = "true"; }, R"(invalid type: string "true", expected a boolean)"},
      {[](auto& j) { j["edits"].push_back(nlohmann::json::array()); },
       "invalid length 0, expected struct FileEdit with 3 elements"},
      {[](auto& j) { j["thinking"][0] = nlohmann::json::array(); },
       "invalid length 0, expected struct ThinkingEntry with 4 elements"},
      {[](auto& j) { j["toolCalls"][0] = nlohmann::json::array({1}); },
       "invalid length 1, expected struct ToolCallRecord with 6 elements"},
      {[](auto& j) { j["messages"] = nullptr; }, "invalid type: null, expected a sequence"},
      {[](auto& j) {
         // Builds the array form with one element too few, leaving out suggestedCommitMessage.
         // Unlike the session's array, which may stop early, this record needs its full length.
         nlohmann::json a = nlohmann::json::array();
         // Elements are matched by position, so the keys are listed in field order; iterating over
         // the object would give them alphabetically and put changesSummary near the front.
         for (const char* k :
              {"id", "createdAt", "state", "prompt", "edits", "commitHash", "summary", "messages", "thinking",
               "toolCalls", "totalTokens", "iterations", "buildAttempts", "changesSummary"}) {
           a.push_back(j[k]);
         }
         // The record is replaced only after the loop, because the loop still takes its values
         // from it.
         j = a;
       },
       "invalid length 14, expected struct Evolution with 15 elements"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps the damage done by one from reaching the next.
    auto j = evolution_json();
    c.change(j);
    auto e = wire::from_value<Evolution>(j);
    ASSERT_FALSE(e) << c.message;
    EXPECT_EQ(e.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ravlin::shared_types
