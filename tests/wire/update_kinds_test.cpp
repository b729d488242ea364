// Kinds of partial updates and counts: clearable fields (missing, null,
// value), machine-size counts named "usize" in messages, narrower integers
// described as plain numbers, secrets kept out of debug text, and front-end
// text that refuses a repeated key.

#include <gtest/gtest.h>

#include "sample_records.hpp"

namespace ravlin::wire::sample {
namespace {

std::string value_error(const std::string& json) {
  auto r = from_value<Patch>(nlohmann::json::parse(json));
  return r ? "(read)" : r.error().message();
}

TEST(Clearable, MissingNullAndValueAreThreeStates) {
  auto missing = from_value<Patch>(nlohmann::json::parse(R"({"total":1})"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->label.given());
  EXPECT_FALSE(missing->tags.given());

  auto cleared = from_value<Patch>(nlohmann::json::parse(R"({"total":1,"label":null,"tags":null})"));
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_TRUE(cleared->label.given());
  EXPECT_TRUE(cleared->label.clears());
  EXPECT_EQ(cleared->label.change(), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  EXPECT_TRUE(cleared->tags.clears());

  auto set = from_value<Patch>(nlohmann::json::parse(R"({"total":1,"label":"x","tags":{}})"));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_FALSE(set->label.clears());
  EXPECT_EQ(set->label.value(), "x");
  // An empty map is a value, not a clear request.
  EXPECT_EQ(set->tags.value(), (std::map<std::string, std::string>{}));

  EXPECT_NE(missing->label, cleared->label);
  EXPECT_NE(cleared->label, set->label);

  EXPECT_EQ(value_error(R"({"total":1,"label":5})"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(value_error(R"({"total":1,"tags":{"a":1}})"), "invalid type: integer `1`, expected a string");
  // A clearable field is optional, not defaulted: the array form must hold it.
  EXPECT_EQ(value_error(R"([])"), "invalid length 0, expected struct Patch with 6 elements");
  auto array = from_value<Patch>(nlohmann::json::parse(R"([null,{"k":"v"},null,2,null,null])"));
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_TRUE(array->label.clears());
  EXPECT_EQ(array->tags.value(), (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(Clearable, WrittenFormsAndDebugText) {
  Patch p;
  p.tags = Clearable<std::map<std::string, std::string>>::clear();
  p.total = 3;
  // A label not given is left out; a clear request and a missing value are null.
  EXPECT_EQ(to_text(p), R"({"tags":null,"count":null,"total":3,"limit":null,"token":null})");
  p.label = std::string("x");
  p.count = 4;
  p.token = "secret-value";
  EXPECT_EQ(to_text(p), R"({"label":"x","tags":null,"count":4,"total":3,"limit":null,"token":"secret-value"})");
  const std::string debug = debug_text(p);
  EXPECT_EQ(
      debug,
      R"(Patch { label: Some(Some("x")), tags: Some(None), count: Some(4), total: 3, limit: None, token: Some(<redacted>) })");
  EXPECT_EQ(debug.find("secret-value"), std::string::npos);
  p.token.reset();
  p.label = Clearable<std::string>();
  EXPECT_NE(debug_text(p).find("label: None"), std::string::npos);
  EXPECT_NE(debug_text(p).find("token: None"), std::string::npos);
}

TEST(Usize, NamedUsizeInMessagesWithTheRangeOfU64) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"total":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"total":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"total":null})", "invalid type: null, expected usize"},
      {R"({"total":"1"})", R"(invalid type: string "1", expected usize)"},
      {R"({"total":1,"count":-2})", "invalid value: integer `-2`, expected usize"},
      {R"({"total":1,"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& [input, message] : cases) EXPECT_EQ(value_error(input), message) << input;
  auto max = from_value<Patch>(nlohmann::json::parse(R"({"total":18446744073709551615,"count":null})"));
  ASSERT_TRUE(max) << max.error().message();
  EXPECT_EQ(max->total, Usize(18446744073709551615ull));
  EXPECT_EQ(max->count, std::nullopt);
  EXPECT_EQ(to_sorted_text(*max),
            R"({"count":null,"limit":null,"tags":null,"token":null,"total":18446744073709551615})");
}

TEST(Describe, PlainNumbersAndUsize) {
  TypeCollection types;
  describe<Patch>(types);
  const auto* patch = types.find("Patch");
  ASSERT_NE(patch, nullptr);
  const auto number = DataType::of(DataType::Kind::Number);
  EXPECT_EQ(patch->fields[0].type, DataType::nullable(DataType::of(DataType::Kind::String)));
  EXPECT_EQ(patch->fields[2].type, DataType::nullable(number));
  EXPECT_EQ(patch->fields[3].type, number);
  // u32 would be described as "u32"; the field asks for a plain number.
  EXPECT_EQ(patch->fields[4].type, DataType::nullable(number));
}

TEST(InputText, RepeatedKeysFailAnywhere) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"total":1,"total":2})", "duplicate field `total` at line 1 column 18"},
      // Also a key the record does not know, and a key of a nested map.
      {R"({"total":1,"x":1,"x":2})", "duplicate field `x` at line 1 column 20"},
      {R"({"total":1,"tags":{"a":"1","a":"2"}})", "duplicate field `a` at line 1 column 30"},
      {R"({"total":1,"extra":[{"k":1,"k":1}]})", "duplicate field `k` at line 1 column 30"},
      // Parse errors keep their place; reading errors come from the parsed value.
      {R"({"total":1} x)", "trailing characters at line 1 column 13"},
      {R"({"total":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"label":null})", "missing field `total`"},
  };
  for (const auto& [input, message] : cases) {
    auto r = from_input_text<Patch>(input);
    EXPECT_EQ(r ? "(read)" : r.error().message(), message) << input;
  }
  auto ok = from_input_text<Patch>(R"({"total":1,"tags":{"a":"1","b":"2"},"zzz":[1,1]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->tags.value()->size(), 2u);

  // The same text through the default parse keeps the later value.
  auto later = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["a"], 2);
  auto unique = parse(R"({"a":1,"a":2})", Keys::Unique);
  ASSERT_FALSE(unique);
  EXPECT_EQ(unique.error().message(), "duplicate field `a` at line 1 column 10");
}

}  // namespace
}  // namespace ravlin::wire::sample
