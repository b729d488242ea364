// Feedback records and the panic event: the three readers with their
// messages, and the written forms with every key present.

#include <gtest/gtest.h>

#include <cmath>

#include "record_checks.hpp"
#include "shared_types/events.hpp"
#include "shared_types/feedback.hpp"

namespace ravlin::shared_types {
namespace {

using checks::MessageCase;
using checks::read_value;
using checks::value_error;

// The two adjacent literals are joined into one string by the compiler, so the first has to end
// with the comma between its last flag and the next. The text is also embedded in larger requests
// further down.
const char* const kAllShared =
    R"({"currentAppState":true,"systemInfo":true,"usageStats":true,"evolutionLog":true,"changedNixFiles":true,)"
    R"("aiProviderModelInfo":true,"buildErrorOutput":true,"flakeInputsSnapshot":true,"appLogs":true})";

// No flag has a default: consent has to be stated for each kind of data, and leaving one out fails
// the read instead of counting as yes or no.
TEST(FeedbackShareOptions, AllNineFlagsRequired) {
  // The extra parentheses keep the preprocessor from taking the commas inside the braces as
  // further macro arguments.
  EXPECT_EQ(read_value<FeedbackShareOptions>(kAllShared),
            (FeedbackShareOptions{true, true, true, true, true, true, true, true, true}));
  // Mixed values show that positions are respected: only the second and ninth elements are true,
  // which are systemInfo and appLogs.
  EXPECT_EQ(read_value<FeedbackShareOptions>(R"([false,true,false,false,false,false,false,false,true])"),
            (FeedbackShareOptions{false, true, false, false, false, false, false, false, true}));
  nlohmann::json with_extra = nlohmann::json::parse(kAllShared);
  // An unknown key is skipped whatever its type, so a sender that knows more flags can still be
  // read.
  with_extra["newFlag"] = 5;
  EXPECT_EQ(read_value<FeedbackShareOptions>(with_extra.dump()).app_logs, true);

  const char* keys[] = {"currentAppState",  "systemInfo",          "usageStats",
                        "evolutionLog",     "changedNixFiles",     "aiProviderModelInfo",
                        "buildErrorOutput", "flakeInputsSnapshot", "appLogs"};
  // Each round starts from the full set and removes a single key, so the message must name exactly
  // that key.
  for (const char* key : keys) {
    nlohmann::json eight = nlohmann::json::parse(kAllShared);
    eight.erase(key);
    EXPECT_EQ(value_error<FeedbackShareOptions>(eight.dump()), std::string("missing field `") + key + "`");
  }
  // A value of the wrong type is reported before missing keys are: {"appLogs":1} lacks eight
  // flags, but the complaint is about the 1. Arrays fail in two ways: with 8 elements the message
  // gives the length required, with 10 it says only that fewer were expected.
  const MessageCase cases[] = {
      {"{}", "missing field `currentAppState`"},
      {R"({"appLogs":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"appLogs":null})", "invalid type: null, expected a boolean"},
      {R"([true,true,true,true,true,true,true,true])",
       "invalid length 8, expected struct FeedbackShareOptions with 9 elements"},
      {R"([true,true,true,true,true,true,true,true,true,true])", "invalid length 10, expected fewer elements in array"},
      {R"("all")", R"(invalid type: string "all", expected struct FeedbackShareOptions)"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<FeedbackShareOptions>(c.input), c.message) << c.input;
}

TEST(FeedbackMetadataRequest, Reading) {
  // The literal is wrapped in std::string because + cannot join two plain character pointers; the
  // result is one object with the shared flags nested inside.
  const auto request = read_value<FeedbackMetadataRequest>(std::string(R"({"feedbackType":"bug","share":)") +
                                                           kAllShared + "}");
  EXPECT_EQ(request.feedback_type, "bug");
  EXPECT_TRUE(request.share.app_logs);
  EXPECT_EQ(read_value<FeedbackMetadataRequest>(std::string(R"(["idea",)") + kAllShared + "]").feedback_type, "idea");

  // Errors inside the nested share object carry no path: an incomplete share gives "missing field
  // `currentAppState`", just as if it had been read alone. When both outer keys are absent, the
  // first in field order is named.
  const MessageCase cases[] = {
      {std::string(R"({"share":)") + kAllShared + "}", "missing field `feedbackType`"},
      {R"({"feedbackType":"bug"})", "missing field `share`"},
      {"{}", "missing field `feedbackType`"},
      {R"({"feedbackType":null})", "invalid type: null, expected a string"},
      {R"({"feedbackType":"bug","share":null})", "invalid type: null, expected struct FeedbackShareOptions"},
      {R"({"feedbackType":"bug","share":{"appLogs":true}})", "missing field `currentAppState`"},
      {R"(["bug"])", "invalid length 1, expected struct FeedbackMetadataRequest with 2 elements"},
      {"7", "invalid type: integer `7`, expected struct FeedbackMetadataRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<FeedbackMetadataRequest>(c.input), c.message) << c.input;
}

TEST(FeedbackAiProviderModelInfo, ReadFromItsOwnValue) {
  EXPECT_EQ(read_value<FeedbackAiProviderModelInfo>("{}"), FeedbackAiProviderModelInfo{});
  // The numbers test the width of each field: the largest 32-bit value for the tokens, a negative
  // latency, and the largest 64-bit value for the iterations, which would be damaged by passing
  // through a signed or floating-point number.
  const FeedbackAiProviderModelInfo info{"openai", "gpt", std::nullopt, "m", 4294967295u, -3, 18446744073709551615ull,
                                         2};
  // The feedback service turns it into a generic value, redacts its texts and reads it back.
  auto back = wire::from_value<FeedbackAiProviderModelInfo>(wire::to_value(info));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, info);
  // The array form is strict even though each key may be missing from the object form: all eight
  // elements must be there, with null for an absent one. The last is the number of build attempts.
  EXPECT_EQ(read_value<FeedbackAiProviderModelInfo>(R"([null,null,null,null,1,2,3,4])").build_attempts, 4u);

  // Each number has its own range: 4294967296 is one too many for the 32-bit token count, and -1
  // is refused for the unsigned iterations, although latency may be negative.
  const MessageCase cases[] = {
      {R"({"totalTokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"iterations":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"latencyMs":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"buildAttempts":"2"})", R"(invalid type: string "2", expected u64)"},
      {R"({"evolveModel":5})", "invalid type: integer `5`, expected a string"},
      {R"([null,null])", "invalid length 2, expected struct FeedbackAiProviderModelInfo with 8 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<FeedbackAiProviderModelInfo>(c.input), c.message) << c.input;
}

TEST(FeedbackMetadata, WrittenWithEveryKey) {
  // A default record has all ten parts absent, and each is still written as null, so a reader can
  // tell "not shared" from an unknown key.
  checks::expect_forms(
      FeedbackMetadata{},
      R"({"currentAppStateSnapshot":null,"systemInfo":null,"usageStats":null,"evolutionLogContent":null,)"
      R"("changedNixFilesDiff":null,"aiProviderModelInfo":null,"buildErrorOutput":null,"flakeInputsSnapshot":null,)"
      R"("appLogsContent":null,"panicDetails":null})",
      R"({"aiProviderModelInfo":null,"appLogsContent":null,"buildErrorOutput":null,"changedNixFilesDiff":null,)"
      R"("currentAppStateSnapshot":null,"evolutionLogContent":null,"flakeInputsSnapshot":null,"panicDetails":null,)"
      R"("systemInfo":null,"usageStats":null})");

  FeedbackMetadata m;
  m.current_app_state_snapshot = nlohmann::json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  // JSON has no way to write NaN, so the success rate serves to test that case, while the empty
  // object in extra must stay {} and not turn into null.
  m.usage_stats = FeedbackUsageStats{10, std::nan(""), 2.5, "2024-01-01T00:00:00+00:00", nlohmann::json::object()};
  FeedbackFlakeInputsSnapshot inputs;
  // Only one of the three inputs is set; the other two must still appear as null, under hyphenated
  // keys instead of the camel case used elsewhere.
  inputs.nixpkgs = FeedbackFlakeInputEntry{std::nullopt, 1700000000, "sha256-x"};
  m.flake_inputs_snapshot = inputs;
  m.system_info = FeedbackSystemInfo{"macOS", std::nullopt, "aarch64-darwin", std::nullopt, "0.33.1"};
  // The checks below search for fragments of this text, each starting at its own key, so they fix
  // the order within a part without repeating the whole record.
  const std::string text = wire::to_text(m);
  // Arbitrary JSON keeps its keys sorted; a rate that is not a number is null.
  EXPECT_NE(text.find(R"("currentAppStateSnapshot":{"a":{"b":3,"y":2},"z":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("usageStats":{"totalEvolutions":10,"successRate":null,"avgIterations":2.5,)"
                      R"("lastComputedAt":"2024-01-01T00:00:00+00:00","extra":{}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("flakeInputsSnapshot":{"nixpkgs":{"rev":null,"lastModified":1700000000,"narHash":"sha256-x"},)"
                      R"("nix-darwin":null,"home-manager":null})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("systemInfo":{"osName":"macOS","osVersion":null,"arch":"aarch64-darwin","nixVersion":null,)"
                      R"("appVersion":"0.33.1"})"),
            std::string::npos)
      << text;
}

TEST(PanicEvent, SameKeysAsThePanicDetails) {
  checks::expect_forms(
      PanicEvent{"Unknown panic payload", std::nullopt, std::nullopt, "2024-05-01T10:00:00+00:00"},
      R"({"message":"Unknown panic payload","location":null,"backtrace":null,"timestamp":"2024-05-01T10:00:00+00:00"})",
      R"({"backtrace":null,"location":null,"message":"Unknown panic payload","timestamp":"2024-05-01T10:00:00+00:00"})");
  // With the optional parts present they are written as plain strings, with no wrapper to mark
  // that they could have been absent.
  EXPECT_EQ(wire::to_text(PanicEvent{"boom", "src/a.cpp:3:7", "bt", "t"}),
            R"({"message":"boom","location":"src/a.cpp:3:7","backtrace":"bt","timestamp":"t"})");
}

TEST(Feedback, Descriptions) {
  wire::TypeCollection types;
  // Only the two outermost records are described. The other names in the list, Evolution among
  // them, must enter the collection by being reached through their fields.
  wire::describe<FeedbackMetadataRequest>(types);
  wire::describe<FeedbackMetadata>(types);
  for (const char* name : {"FeedbackShareOptions", "FeedbackMetadataRequest", "FeedbackMetadata", "FeedbackSystemInfo",
                           "FeedbackUsageStats", "FeedbackAiProviderModelInfo", "FeedbackFlakeInputEntry",
                           "FeedbackFlakeInputsSnapshot", "FeedbackPanicDetails", "Evolution"}) {
    EXPECT_NE(types.find(name), nullptr) << name;
  }
  const auto* info = types.find("FeedbackAiProviderModelInfo");
  ASSERT_NE(info, nullptr);
  // The 32-bit token count keeps its width in the description, while the signed latency in the
  // next field is described as a general number.
  EXPECT_EQ(info->fields[4].type, wire::DataType::nullable(wire::DataType::integer("u32")));
  EXPECT_EQ(info->fields[5].type, wire::DataType::nullable(wire::DataType::of(wire::DataType::Kind::Number)));
  const auto* stats = types.find("FeedbackUsageStats");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->fields[4].type, wire::DataType::nullable(wire::DataType::of(wire::DataType::Kind::Any)));
  const auto* snapshot = types.find("FeedbackFlakeInputsSnapshot");
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->fields[1].key, "nix-darwin");
  const auto* request = types.find("FeedbackMetadataRequest");
  ASSERT_NE(request, nullptr);
  // A nested record is described by a reference to its name and is not expanded in place, so the
  // definition it points to must be in the collection too.
  EXPECT_EQ(request->fields[1].type.reference.name, "FeedbackShareOptions");
  // No field may be marked optional, since the written records contain each key even when its
  // value is null.
  for (const auto* t : types.definitions()) {
    for (const auto& f : t->fields) EXPECT_FALSE(f.optional) << t->id.name << "." << f.key;
  }
}

}  // namespace
}  // namespace ravlin::shared_types
