// Preferences, their UI view and partial update, and the onboarding facts:
// defaults, both written forms, the reading messages, applying an update and
// change detection by equality.

#include <gtest/gtest.h>

#include "record_checks.hpp"
#include "shared_types/onboarding.hpp"
#include "shared_types/prefs.hpp"

namespace ravlin::shared_types {
namespace {

using checks::input_error;
using checks::MessageCase;
using checks::read_value;
using checks::value_error;

// Besides being the expected text, this fixes the positions of the array form, since
// defaults_array takes its elements from here in this order. A new preference has to be added at
// its place in field order here and alphabetically in the sorted text below.
const std::string kDefaultPrefs =
    R"({"hostAttr":null,"configDir":null,"repoRoot":null,"sendDiagnostics":true,"diagnosticsNoticeAcknowledged":false,)"
    R"("evolveProvider":null,"evolveModel":null,"evolveModels":{},"summaryProvider":null,"summaryModel":null,)"
    R"("summaryModels":{},"ollamaApiBaseUrl":null,"openaiCompatibleApiBaseUrl":null,"confirmBuild":true,)"
    R"("confirmClear":true,"confirmRollback":true,"autoSummarizeOnFocus":false,"scanHomebrewOnStartup":true,)"
    R"("defaultToDiffTab":false,"experimentalSpinningMascot":false,"experimentalStreamingEvolve":false,)"
    R"("developerMode":false,"pinnedVersion":null,"updateChannel":"stable","gitAutoUpdate":"off",)"
    R"("featureFlagOverrides":null,"pendingImportDir":null,"autoFormatNixFiles":false})";
const std::string kDefaultPrefsSorted =
    R"({"autoFormatNixFiles":false,"autoSummarizeOnFocus":false,"configDir":null,"confirmBuild":true,"confirmClear":true,)"
    R"("confirmRollback":true,"defaultToDiffTab":false,"developerMode":false,"diagnosticsNoticeAcknowledged":false,)"
    R"("evolveModel":null,"evolveModels":{},"evolveProvider":null,"experimentalSpinningMascot":false,)"
    R"("experimentalStreamingEvolve":false,"featureFlagOverrides":null,"gitAutoUpdate":"off","hostAttr":null,)"
    R"("ollamaApiBaseUrl":null,"openaiCompatibleApiBaseUrl":null,"pendingImportDir":null,"pinnedVersion":null,)"
    R"("repoRoot":null,"scanHomebrewOnStartup":true,"sendDiagnostics":true,"summaryModel":null,"summaryModels":{},)"
    R"("summaryProvider":null,"updateChannel":"stable"})";

// The defaults used for missing keys must be the same as those of a default-constructed record,
// otherwise a new installation and an empty file would behave differently.
TEST(GlobalPreferences, EmptyObjectGivesTheDefaultsWrittenWithAll28Keys) {
  const auto prefs = read_value<GlobalPreferences>("{}");
  EXPECT_EQ(prefs, GlobalPreferences{});
  // The expected defaults are spelled out one by one, because the comparison above would still
  // pass if a default were changed in the type itself.
  EXPECT_TRUE(prefs.send_diagnostics && prefs.confirm_build && prefs.confirm_clear && prefs.confirm_rollback &&
              prefs.scan_homebrew_on_startup);
  EXPECT_FALSE(prefs.diagnostics_notice_acknowledged || prefs.auto_summarize_on_focus || prefs.default_to_diff_tab ||
               prefs.experimental_spinning_mascot || prefs.experimental_streaming_evolve || prefs.developer_mode ||
               prefs.auto_format_nix_files);
  EXPECT_EQ(prefs.update_channel, UpdateChannel::Stable);
  EXPECT_EQ(prefs.git_auto_update, GitAutoUpdate::Off);
  EXPECT_TRUE(prefs.evolve_models.empty() && prefs.summary_models.empty());
  // Never having set overrides is kept apart from an empty set of them: the first is written as
  // null, the second as {}.
  EXPECT_EQ(prefs.feature_flag_overrides, std::nullopt);
  checks::expect_forms(prefs, kDefaultPrefs, kDefaultPrefsSorted);
  // Counts the keys in the expected text itself, so that a key forgotten in both the type and the
  // text is noticed.
  EXPECT_EQ(nlohmann::json::parse(kDefaultPrefs).size(), 28u);
  // The array form may stop early: the rest take their defaults.
  EXPECT_EQ(read_value<GlobalPreferences>("[]"), GlobalPreferences{});
  // The array ends after its fourth element, which is sendDiagnostics; the 24 fields after it fall
  // back to their defaults.
  EXPECT_EQ(read_value<GlobalPreferences>(R"(["h",null,null,false])").send_diagnostics, false);
}

TEST(GlobalPreferences, ReadsValuesAndSkipsKeysItDoesNotHave) {
  // API keys belong to the update only; they are skipped, not carried.
  const auto prefs = read_value<GlobalPreferences>(
      R"({"openaiApiKey":"sk-x","confirmBuild":false,"hostAttr":null,"evolveModels":{"b":"m2","a":"m1"},)"
      R"("featureFlagOverrides":{},"updateChannel":{"develop":null},"gitAutoUpdate":"confirm","summaryModel":"old"})");
  // Starts from the defaults and changes only what the input mentions, so the comparison also
  // shows that the skipped API key altered nothing. The channel was given as {"develop":null}, a
  // second accepted spelling of "develop".
  GlobalPreferences expected;
  expected.confirm_build = false;
  expected.evolve_models = {{"a", "m1"}, {"b", "m2"}};
  // The input had {} for the overrides, so an empty map is present here; leaving the field without
  // a value would not compare equal.
  expected.feature_flag_overrides = ModelMap{};
  expected.update_channel = UpdateChannel::Develop;
  expected.git_auto_update = GitAutoUpdate::Confirm;
  expected.summary_model = "old";
  EXPECT_EQ(prefs, expected);
  // Writing the preferences again must not bring the key back, so that a secret sent by mistake
  // does not reach the stored file.
  EXPECT_EQ(wire::to_text(prefs).find("sk-x"), std::string::npos);
}

// The default preferences in the array form, with `extra` elements more.
std::string defaults_array(int extra) {
  nlohmann::json array = nlohmann::json::array();
  // The ordered parser keeps the keys as they stand in the text. The default one sorts them, which
  // would put autoFormatNixFiles first and shift the values to the wrong positions.
  const auto ordered = nlohmann::ordered_json::parse(kDefaultPrefs);
  // The two JSON types differ, so each value passes through its text to move from the ordered type
  // to the plain one.
  for (const auto& value : ordered) array.push_back(nlohmann::json::parse(value.dump()));
  // The 28 defaults already fill the record, so a single extra null makes 29 elements and triggers
  // the length error.
  for (int i = 0; i < extra; ++i) array.push_back(nullptr);
  return array.dump();
}

TEST(GlobalPreferences, ReadingMessages) {
  EXPECT_EQ(read_value<GlobalPreferences>(defaults_array(0)), GlobalPreferences{});
  // A key may be missing, but null is accepted only where the field can be without a value:
  // hostAttr takes it, sendDiagnostics and evolveModels do not. Variant names are case-sensitive,
  // and the message lists two choices with "or" but three with "one of".
  const MessageCase cases[] = {
      {R"({"sendDiagnostics":null})", "invalid type: null, expected a boolean"},
      {R"({"updateChannel":"Stable"})", "unknown variant `Stable`, expected `stable` or `develop`"},
      {R"({"gitAutoUpdate":"Off"})", "unknown variant `Off`, expected one of `off`, `confirm`, `automatic`"},
      {R"({"updateChannel":null})", "invalid type: null, expected string or map"},
      {R"({"evolveModels":{"openai":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"evolveModels":null})", "invalid type: null, expected a map"},
      {R"({"summaryModels":["m"]})", "invalid type: sequence, expected a map"},
      {R"({"featureFlagOverrides":{"x":true}})", "invalid type: boolean `true`, expected a string"},
      {R"({"hostAttr":5})", "invalid type: integer `5`, expected a string"},
      // Members are read in ascending key order: autoFormatNixFiles sorts first.
      {R"({"confirmBuild":"yes","autoFormatNixFiles":1})", "invalid type: integer `1`, expected a boolean"},
      {R"("prefs")", R"(invalid type: string "prefs", expected struct GlobalPreferences)"},
      {defaults_array(1), "invalid length 29, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<GlobalPreferences>(c.input), c.message) << c.input;
  // Stored files and imports refuse a key given twice.
  EXPECT_EQ(input_error<GlobalPreferences>(R"({"confirmBuild":false,"confirmBuild":true})"),
            "duplicate field `confirmBuild` at line 1 column 36");
  // The check reaches into nested maps too, where the keys are provider names and not fields of
  // the record; the second "a" ends at column 28.
  EXPECT_EQ(input_error<GlobalPreferences>(R"({"evolveModels":{"a":"1","a":"2"}})"),
            "duplicate field `a` at line 1 column 28");
}

TEST(GlobalPreferences, EveryFieldTakesPartInEquality) {
  // Both optional fields start with a value that is present but empty, so that resetting them
  // below tests the difference between empty and absent.
  GlobalPreferences base;
  base.pinned_version = "";
  base.feature_flag_overrides = ModelMap{};
  GlobalPreferences copy = base;
  EXPECT_EQ(copy, base);

  copy.evolve_model = "deprecated";
  EXPECT_NE(copy, base);
  // Returning to the base before each change leaves exactly one difference, so a comparison that
  // ignores that one field cannot hide behind another.
  copy = base;
  copy.pinned_version.reset();  // no value differs from the empty text
  EXPECT_NE(copy, base);
  copy = base;
  copy.feature_flag_overrides.reset();  // no map differs from an empty map
  EXPECT_NE(copy, base);
  copy = base;
  copy.summary_models["x"] = "y";  // the copy is deep
  EXPECT_TRUE(base.summary_models.empty());
  EXPECT_NE(copy, base);
}

TEST(GlobalPreferences, StoredFileRoundTrip) {
  GlobalPreferences prefs;
  prefs.host_attr = "mac";
  prefs.evolve_models = {{"ollama", "llama3"}};
  prefs.feature_flag_overrides = ModelMap{{"flag", "on"}};
  prefs.git_auto_update = GitAutoUpdate::Automatic;
  // The file is written with sorted keys and indentation and read back by the strict reader that
  // refuses repeated keys, so the written form has to satisfy that reader as well.
  const std::string file = wire::to_sorted_text(prefs, wire::Style::Pretty);
  auto back = wire::from_input_text<GlobalPreferences>(file);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, prefs);
}

TEST(UiPrefsUpdate, MissingNullAndClearRequests) {
  const auto empty = read_value<UiPrefsUpdate>("{}");
  EXPECT_EQ(empty, UiPrefsUpdate{});

  const auto update = read_value<UiPrefsUpdate>(
      R"({"pinnedVersion":null,"evolveProvider":null,"featureFlagOverrides":{"a":"1"},"maxTokenBudget":4294967295,)"
      R"("onboardingMacScannedAt":-5,"unknown":[1]})");
  // Here null is an instruction. A missing pinnedVersion leaves the pin alone, null removes it and
  // a string replaces it, so the field has to hold three states where the ordinary ones need two.
  EXPECT_TRUE(update.pinned_version.clears());
  EXPECT_EQ(update.evolve_provider, std::nullopt);  // null for an ordinary key changes nothing
  EXPECT_EQ(update.feature_flag_overrides.value(), (ModelMap{{"a", "1"}}));
  // 4294967295 is the largest 32-bit value and still passes; one more is refused in the next test.
  EXPECT_EQ(update.max_token_budget, 4294967295u);
  EXPECT_EQ(update.onboarding_mac_scanned_at, -5);
}

TEST(UiPrefsUpdate, ReadingMessages) {
  // The last row shows a difference from the stored preferences: their array may stop early, while
  // an update's array must be complete even though each key of its object form may be missing.
  const MessageCase cases[] = {
      {R"({"updateChannel":"Stable"})", "unknown variant `Stable`, expected `stable` or `develop`"},
      {R"({"maxIterations":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"maxIterations":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"maxTokenBudget":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"onboardingMacScannedAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"sendDiagnostics":"false"})", R"(invalid type: string "false", expected a boolean)"},
      {R"({"featureFlagOverrides":[]})", "invalid type: sequence, expected a map"},
      {R"({"pinnedVersion":1})", "invalid type: integer `1`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct UiPrefsUpdate"},
      // The array form must hold all 31 elements.
      {"[null]", "invalid length 1, expected struct UiPrefsUpdate with 31 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<UiPrefsUpdate>(c.input), c.message) << c.input;
  // If the later value simply won, this request to pin version 1 would turn into a request to
  // remove the pin; refusing it avoids the guess.
  EXPECT_EQ(input_error<UiPrefsUpdate>(R"({"pinnedVersion":"1","pinnedVersion":null})"),
            "duplicate field `pinnedVersion` at line 1 column 36");
}

TEST(UiPrefsUpdate, DebugTextKeepsTheApiKeysOut) {
  // Both keys contain the same word, so one search in the debug text covers the two of them.
  const auto update = read_value<UiPrefsUpdate>(R"({"openaiApiKey":"sk-secret","openrouterApiKey":"or-secret"})");
  const std::string debug = wire::debug_text(update);
  EXPECT_EQ(debug.find("secret"), std::string::npos) << debug;
  // The redacted form still tells whether a key was sent: a present one shows a placeholder and an
  // absent one shows None, which is enough to follow an update in a log.
  EXPECT_NE(debug.find("openai_api_key: Some(<redacted>)"), std::string::npos) << debug;
  EXPECT_NE(debug.find("openai_compatible_api_key: None"), std::string::npos) << debug;
}

// Works on a copy, so the starting preferences stay as they were and each case begins from the
// same point.
GlobalPreferences applied(const GlobalPreferences& start, const std::string& update_json) {
  GlobalPreferences p = start;
  p.apply_ui_update(read_value<UiPrefsUpdate>(update_json));
  return p;
}

TEST(ApplyUiUpdate, StepsInTheirOrder) {
  // The start has something in each place that a case might clear or replace: a pin, an override,
  // a provider with its model and a base address. Starting from the defaults, clearing the pin or
  // the overrides would change nothing and prove nothing.
  GlobalPreferences start;
  start.pinned_version = "0.9.0";
  start.feature_flag_overrides = ModelMap{{"old", "1"}};
  start.evolve_provider = "openai";
  start.evolve_models = {{"openai", "gpt"}};
  start.ollama_api_base_url = "http://127.0.0.1:11434";

  // Each expectation states only the change from the start, and the whole records are compared
  // afterwards, so a side effect on a field that is not mentioned also fails the case.
  struct Case {
    std::string update;
    std::function<void(GlobalPreferences&)> expect;  // the change from `start`
  };
  // Order matters because several steps read what an earlier one wrote. The model is filed under
  // the provider in force after the provider step, and an empty model removes that provider's
  // entry: {"evolveModel":""} deletes the "openai" entry, the only one, and leaves the map empty.
  const Case cases[] = {
      {"{}", [](GlobalPreferences&) {}},
      // Consent answered either way acknowledges the notice...
      {R"({"sendDiagnostics":false})",
       [](GlobalPreferences& p) {
         p.send_diagnostics = false;
         // The update never mentioned the notice; answering the consent question with no is enough
         // to mark it as seen.
         p.diagnostics_notice_acknowledged = true;
       }},
      // ...unless an explicit acknowledgement comes along.
      {R"({"sendDiagnostics":false,"diagnosticsNoticeAcknowledged":false})",
       [](GlobalPreferences& p) { p.send_diagnostics = false; }},
      // A provider and its model sent together: the model lands under the new provider.
      {R"({"evolveProvider":"ollama","evolveModel":"llama3"})",
       [](GlobalPreferences& p) {
         p.evolve_provider = "ollama";
         // The entry for "openai" stays in the map, so switching back to that provider finds its
         // model again. With the steps reversed, "llama3" would have been filed under "openai".
         p.evolve_models["ollama"] = "llama3";
       }},
      {R"({"evolveModel":""})", [](GlobalPreferences& p) { p.evolve_models.clear(); }},
      // No summary provider chosen: the summary model changes nothing.
      {R"({"summaryModel":"m"})", [](GlobalPreferences&) {}},
      {R"({"summaryProvider":"ollama","summaryModel":"m"})",
       [](GlobalPreferences& p) {
         p.summary_provider = "ollama";
         // The same model name sent without a provider was dropped in the case before, as there
         // was no entry to file it under; here the provider arrives in the same update and is set
         // first.
         p.summary_models["ollama"] = "m";
       }},
      // An empty address is stored as sent.
      {R"({"ollamaApiBaseUrl":"","openaiCompatibleApiBaseUrl":"http://127.0.0.1:1"})",
       [](GlobalPreferences& p) {
         p.ollama_api_base_url = "";
         p.openai_compatible_api_base_url = "http://127.0.0.1:1";
       }},
      {R"({"pinnedVersion":null})", [](GlobalPreferences& p) { p.pinned_version.reset(); }},
      {R"({"pinnedVersion":"1.2.3"})", [](GlobalPreferences& p) { p.pinned_version = "1.2.3"; }},
      {R"({"featureFlagOverrides":null})", [](GlobalPreferences& p) { p.feature_flag_overrides.reset(); }},
      {R"({"featureFlagOverrides":{}})", [](GlobalPreferences& p) { p.feature_flag_overrides = ModelMap{}; }},
      {R"({"featureFlagOverrides":{"n":"2"}})",
       [](GlobalPreferences& p) {
         // The new map replaces the old one as a whole: the "old" entry is gone and nothing is
         // merged.
         p.feature_flag_overrides = ModelMap{{"n", "2"}};
       }},
      {R"({"confirmBuild":false,"confirmClear":false,"confirmRollback":false,"autoSummarizeOnFocus":true,)"
       R"("scanHomebrewOnStartup":false,"defaultToDiffTab":true,"experimentalSpinningMascot":true,)"
       R"("experimentalStreamingEvolve":true,"developerMode":true,"autoFormatNixFiles":true,)"
       R"("updateChannel":"develop","gitAutoUpdate":"automatic"})",
       [](GlobalPreferences& p) {
         // Each of these switches is set to the opposite of its default, so one that the update
         // failed to carry over would show.
         p.confirm_build = p.confirm_clear = p.confirm_rollback = p.scan_homebrew_on_startup = false;
         p.auto_summarize_on_focus = p.default_to_diff_tab = p.experimental_spinning_mascot = true;
         p.experimental_streaming_evolve = p.developer_mode = p.auto_format_nix_files = true;
         p.update_channel = UpdateChannel::Develop;
         p.git_auto_update = GitAutoUpdate::Automatic;
       }},
      // Keys, limits and onboarding facts belong to other stores.
      {R"({"openaiApiKey":"k","openrouterApiKey":"k","openaiCompatibleApiKey":"k","maxIterations":3,)"
       R"("maxTokenBudget":1000,"maxBuildAttempts":1,"maxOutputTokens":2048,"onboardingMacScannedAt":1,)"
       R"("onboardingLoginDecided":true})",
       [](GlobalPreferences&) {}},
  };
  for (const auto& c : cases) {
    // The expectation is built from the same start that applied receives; the update text is
    // printed to tell which case failed.
    GlobalPreferences expected = start;
    c.expect(expected);
    EXPECT_EQ(applied(start, c.update), expected) << c.update;
  }
}

TEST(UiPrefs, BaseViewLeavesKeysAndLimitsForTheCaller) {
  GlobalPreferences prefs;
  // The host, the pending import and the single evolve model are set here but do not appear in the
  // expected view, which shows that they are held back from it.
  prefs.host_attr = "mac";
  prefs.pending_import_dir = "/tmp/x";
  prefs.evolve_model = "old";
  prefs.ollama_api_base_url = "http://127.0.0.1:11434";
  prefs.summary_provider = "ollama";
  prefs.summary_models = {{"ollama", "m"}};
  prefs.send_diagnostics = false;
  prefs.diagnostics_notice_acknowledged = true;
  prefs.developer_mode = true;
  prefs.pinned_version = "1.2.3";
  prefs.update_channel = UpdateChannel::Develop;
  prefs.git_auto_update = GitAutoUpdate::Automatic;
  // The entries are given as b, then a, and both written forms show a first: the map orders its
  // keys itself, even where the record's own keys follow field order.
  prefs.feature_flag_overrides = ModelMap{{"b", "2"}, {"a", "1"}};
  prefs.auto_format_nix_files = true;
  // The three API keys and the four limits have no source in the preferences, so the view has null
  // for them until they are filled in from elsewhere.
  const UiPrefs view = prefs.to_ui_prefs_base();
  checks::expect_forms(
      view,
      R"({"openrouterApiKey":null,"openaiApiKey":null,"ollamaApiBaseUrl":"http://127.0.0.1:11434",)"
      R"("openaiCompatibleApiBaseUrl":null,"openaiCompatibleApiKey":null,"summaryProvider":"ollama",)"
      R"("summaryModels":{"ollama":"m"},"evolveProvider":null,"evolveModels":{},"maxIterations":null,)"
      R"("maxTokenBudget":null,"maxBuildAttempts":null,"maxOutputTokens":null,"sendDiagnostics":false,)"
      R"("diagnosticsNoticeAcknowledged":true,"confirmBuild":true,"confirmClear":true,"confirmRollback":true,)"
      R"("autoSummarizeOnFocus":false,"scanHomebrewOnStartup":true,"defaultToDiffTab":false,)"
      R"("experimentalSpinningMascot":false,"experimentalStreamingEvolve":false,"developerMode":true,)"
      R"("pinnedVersion":"1.2.3","updateChannel":"develop","gitAutoUpdate":"automatic",)"
      R"("featureFlagOverrides":{"a":"1","b":"2"},"autoFormatNixFiles":true})",
      R"({"autoFormatNixFiles":true,"autoSummarizeOnFocus":false,"confirmBuild":true,"confirmClear":true,)"
      R"("confirmRollback":true,"defaultToDiffTab":false,"developerMode":true,"diagnosticsNoticeAcknowledged":true,)"
      R"("evolveModels":{},"evolveProvider":null,"experimentalSpinningMascot":false,"experimentalStreamingEvolve":false,)"
      R"("featureFlagOverrides":{"a":"1","b":"2"},"gitAutoUpdate":"automatic","maxBuildAttempts":null,)"
      R"("maxIterations":null,"maxOutputTokens":null,"maxTokenBudget":null,"ollamaApiBaseUrl":"http://127.0.0.1:11434",)"
      R"("openaiApiKey":null,"openaiCompatibleApiBaseUrl":null,"openaiCompatibleApiKey":null,"openrouterApiKey":null,)"
      R"("pinnedVersion":"1.2.3","scanHomebrewOnStartup":true,"sendDiagnostics":false,"summaryModels":{"ollama":"m"},)"
      R"("summaryProvider":"ollama","updateChannel":"develop"})");
  UiPrefs with_key = view;
  // The view has to be able to carry a key, as it is one of its fields, but the debug text of a
  // view that holds one must not show it.
  with_key.openai_api_key = "sk-live";
  EXPECT_EQ(wire::debug_text(with_key).find("sk-live"), std::string::npos);
}

TEST(UpdateInfo, WrittenWithTheChannelFirst) {
  checks::expect_forms(UpdateInfo{UpdateChannel::Develop, "1.2.3", std::nullopt},
                       R"({"channel":"develop","version":"1.2.3","notes":null})",
                       R"({"channel":"develop","notes":null,"version":"1.2.3"})");
  // As text the variant is a JSON string with its quotes; as a generic value, on the next line, it
  // compares equal to the bare name.
  EXPECT_EQ(wire::to_text(GitAutoUpdate::Confirm), R"("confirm")");
  EXPECT_EQ(wire::to_value(UpdateChannel::Stable), "stable");
}

TEST(OnboardingState, DefaultsArrayFormAndMessages) {
  // An unknown key is skipped, and the result equals the default record, whose login flag is false
  // while its other four fields have no value.
  const auto initial = read_value<OnboardingState>(R"({"extra":1})");
  EXPECT_EQ(initial, OnboardingState{});
  checks::expect_forms(
      initial,
      R"({"completedAt":null,"macScannedAt":null,"loginDecided":false,"lastBuildAt":null,"provisionalConfigDir":null})",
      R"({"completedAt":null,"lastBuildAt":null,"loginDecided":false,"macScannedAt":null,"provisionalConfigDir":null})");

  // A key that only resembles a field, with an underscore at the end, is treated as unknown, so
  // the -5 is not overwritten. Times may be negative, as they are signed integers.
  const auto negative = read_value<OnboardingState>(R"({"completedAt":-5,"completedAt_":1})");
  EXPECT_EQ(negative.completed_at, -5);
  // The first 18 characters end just after the comma behind -5, so the check proves the place and
  // the value of the first key without fixing the rest.
  EXPECT_EQ(wire::to_text(negative).substr(0, 18), R"({"completedAt":-5,)");
  // Three elements fill the first three fields, and the remaining two are left without a value; a
  // sixth element, in the cases below, is one more than the record has.
  EXPECT_EQ(read_value<OnboardingState>(R"([1,2,true])"), (OnboardingState{1, 2, true, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_value<OnboardingState>(R"({"completedAt":null})"), OnboardingState{});

  const MessageCase cases[] = {
      {R"({"completedAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"lastBuildAt":"1700000000"})", R"(invalid type: string "1700000000", expected i64)"},
      {R"({"loginDecided":null})", "invalid type: null, expected a boolean"},
      {R"([null,null,false,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct OnboardingState"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<OnboardingState>(c.input), c.message) << c.input;
  // A repeated key is refused even when both values agree; the column is again the end of the
  // second key.
  EXPECT_EQ(input_error<OnboardingState>(R"({"loginDecided":true,"loginDecided":true})"),
            "duplicate field `loginDecided` at line 1 column 35");
}

TEST(Descriptions, PreferenceRecords) {
  wire::TypeCollection types;
  // Describing the preferences also enters the types they refer to, which is how UpdateChannel can
  // be looked up below without a describe call of its own.
  wire::describe<GlobalPreferences>(types);
  wire::describe<OnboardingState>(types);
  const auto* prefs = types.find("GlobalPreferences");
  ASSERT_NE(prefs, nullptr);
  ASSERT_EQ(prefs->fields.size(), 28u);
  EXPECT_EQ(prefs->doc, " Preferences local to this app installation.");
  // A missing key is accepted on reading, yet no field is described as optional: the description
  // follows the written form, where all 28 keys are present.
  for (const auto& f : prefs->fields) EXPECT_FALSE(f.optional) << f.key;
  // Positions count from zero in field order, so index 25 is the third from the end, followed by
  // pendingImportDir and autoFormatNixFiles. A field inserted before it shifts the indexes used
  // here.
  EXPECT_EQ(prefs->fields[25].key, "featureFlagOverrides");
  EXPECT_EQ(prefs->fields[25].type,
            wire::DataType::nullable(wire::DataType::map(wire::DataType::of(wire::DataType::Kind::String))));
  // An enumeration is described by name, and its variants are kept in a definition of its own,
  // checked next.
  EXPECT_EQ(prefs->fields[23].type.reference.name, "UpdateChannel");
  const auto* channel = types.find("UpdateChannel");
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->doc, " Auto-update channel selected for release-mode builds.");
  ASSERT_EQ(channel->variants.size(), 2u);
  EXPECT_EQ(channel->variants[1].name, "develop");
  const auto* onboarding = types.find("OnboardingState");
  ASSERT_NE(onboarding, nullptr);
  // A time that may be absent is described as a nullable general number, with no mention of its
  // 64-bit width.
  EXPECT_EQ(onboarding->fields[0].type, wire::DataType::nullable(wire::DataType::of(wire::DataType::Kind::Number)));
}

}  // namespace
}  // namespace ravlin::shared_types
