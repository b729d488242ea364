// Writing: compact text in field order, the generic value with sorted keys,
// escaping, numbers, replacement of invalid UTF-8, and the parser of outside
// JSON text.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sample_records.hpp"

namespace ravlin::wire::sample {
namespace {

// Carries the extremes of the integer fields through three forms: record-order text, sorted text
// and the generic value. Both readers must then restore an equal Sample, so a 64-bit value that
// passed through a double would show up here.
TEST(Writer, FieldOrderAndSortedForms) {
  // The signed minimum is spelled as a subtraction because 9223372036854775808 alone does not fit
  // a signed 64-bit literal.
  const Sample s{"t",          true,       4294967295u, -9223372036854775807 - 1, 18446744073709551615ull,
                 std::nullopt, {{"a", 1}}, Three::Blue};
  // Written names are separate from the C++ ones: signed_value becomes signedValue and Three::Blue
  // becomes non_blue.
  EXPECT_EQ(to_text(s),
            R"({"text":"t","flag":true,"small":4294967295,"signedValue":-9223372036854775808,)"
            R"("big":18446744073709551615,"note":null,"items":[{"name":"a","count":1}],"colour":"non_blue"})");
  // Sorting reaches nested records too, so count comes before name inside items.
  EXPECT_EQ(to_sorted_text(s),
            R"({"big":18446744073709551615,"colour":"non_blue","flag":true,"items":[{"count":1,"name":"a"}],)"
            R"("note":null,"signedValue":-9223372036854775808,"small":4294967295,"text":"t"})");
  // What the writer writes, the reader reads back unchanged.
  auto back = from_value<Sample>(to_value(s));
  // ASSERT leaves the test on failure, so the dereference below never touches a result that holds
  // an error.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  auto back_text = from_text<Sample>(to_text(s));
  ASSERT_TRUE(back_text) << back_text.error().message();
  EXPECT_EQ(*back_text, s);
}

TEST(Writer, EmptyListsMapsSkippedFieldsAndNull) {
  Holder h;
  // Two empty optionals behave differently: maybe is written as null, while hidden is dropped with
  // its key.
  EXPECT_EQ(to_text(h), R"({"list":[],"maybe":null,"env":{},"any":null})");
  h.hidden = "here";
  // std::map orders its keys, so env comes out as a, b even in the text that otherwise keeps
  // record order.
  h.env = {{"b", "2"}, {"a", "1"}};
  // The default nlohmann object also sorts its keys, which is why z, a reads back as a, z in both
  // forms.
  h.any = nlohmann::json::parse(R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(to_text(h),
            R"({"list":[],"maybe":null,"env":{"a":"1","b":"2"},"any":{"a":[true,null],"z":1},"hidden":"here"})");
  EXPECT_EQ(to_sorted_text(h),
            R"({"any":{"a":[true,null],"z":1},"env":{"a":"1","b":"2"},"hidden":"here","list":[],"maybe":null})");
  EXPECT_EQ(to_text(std::optional<Inner>()), "null");
}

TEST(Writer, StringsAreEscapedAndInvalidUtf8Replaced) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\u00e9 \u2014 \U0001F600", "\"caf\u00e9 \u2014 \U0001F600\""},
      {"a\xff"
       "b",
       "\"a\uFFFDb\""},
      {"\xc3", "\"\uFFFD\""},
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},  // an encoded surrogate is not UTF-8
  };
  // One replacement character stands for a lone 0xff or a cut-off two-byte sequence, but the
  // surrogate's three bytes give three. Slash and 0x7f pass through unescaped. The
  // control-character input states its length because its leading NUL would otherwise end the
  // string.
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.in), c.out);
    EXPECT_EQ(to_sorted_text(c.in), c.out);
  }
  // Keys of maps and of generic values are written the same way.
  std::map<std::string, std::string> m{{"k\xff", "v\n"}};
  EXPECT_EQ(to_text(m), "{\"k\uFFFD\":\"v\\n\"}");
  EXPECT_EQ(to_sorted_text(m), "{\"k\uFFFD\":\"v\\n\"}");
  nlohmann::json raw;
  // nlohmann's own dump() throws on such a byte by default; the dump called here must replace it
  // instead.
  raw["x"] = std::string("\xfe");
  EXPECT_EQ(dump(raw), "{\"x\":\"\uFFFD\"}");
}

TEST(Writer, Numbers) {
  const struct {
    double in;
    std::string out;
  } floats[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e20, "1e20"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // Whole doubles keep ".0", which tells them apart from integers. Exponents appear at 1e16 and at
  // 1.5e-7, while 0.00001 stays positional. NaN and infinity have no JSON spelling and become
  // null.
  for (const auto& f : floats) EXPECT_EQ(to_text(f.in), f.out) << f.in;
  EXPECT_EQ(to_sorted_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(to_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(to_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(to_sorted_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST(Writer, PrettyStyle) {
  Holder h;
  h.list = {{"a", 1}};
  h.env = {{"k", "v"}};
  EXPECT_EQ(to_sorted_text(h, Style::Pretty),
            "{\n  \"any\": null,\n  \"env\": {\n    \"k\": \"v\"\n  },\n  \"list\": [\n    {\n      \"count\": 1,\n"
            "      \"name\": \"a\"\n    }\n  ],\n  \"maybe\": null\n}");
  // Empty containers stay on one line even in the pretty style.
  EXPECT_EQ(dump(nlohmann::json::object(), Style::Pretty), "{}");
  EXPECT_EQ(dump(nlohmann::json::array(), Style::Pretty), "[]");
}

TEST(Writer, IndentedTextKeepsTheOrderAndLaysOutAsPrettyDoes) {
  Holder h;
  h.list = {{"a", 1}, {"b{,}", 2}};
  // The z value ends in a backslash, so its JSON text has an escaped backslash right before the
  // closing quote. A scan that took that quote as escaped would run past the end of the string.
  h.env = {{"z", "\"[:]\\"}, {"a", ""}};
  const std::string record = to_text(h);
  const std::vector<std::string> texts = {record, R"({"b":[],"a":{},"c":[[],{}],"d":"x\n\"y"})",
                                          R"( [ 1 , {"x" : null} , true ] )", R"("{")", "7"};
  for (const std::string& text : texts) {
    // nlohmann's ordered form keeps the members as they stand, as indented does.
    EXPECT_EQ(indented(text), nlohmann::ordered_json::parse(text).dump(2)) << text;
  }
  // Twelve characters reach just past the first key. It is list, the first declared field, where
  // sorted text would start with any.
  EXPECT_EQ(indented(to_text(h)).substr(0, 12), "{\n  \"list\": ");
  // Text that is no JSON is laid out somehow, never with a negative indent.
  EXPECT_EQ(indented("}]"), "\n}\n]");
  // An unclosed string is copied to the end of the input, with no quote or brace added.
  EXPECT_EQ(indented(R"({"a":"unterminated)"), "{\n  \"a\": \"unterminated");
}

TEST(Writer, TaggedUnions) {
  // Shape puts its tag in a kind member beside the fields, whereas Command wraps the fields in an
  // object under the tag.
  EXPECT_EQ(to_text(Shape{Shape::Circle{1.5}}), R"({"kind":"circle","radius":1.5})");
  EXPECT_EQ(to_text(Shape{Shape::Square{2, std::nullopt}}), R"({"kind":"square","side":2,"label":null})");
  EXPECT_EQ(to_sorted_text(Shape{Shape::Square{2, std::nullopt}}), R"({"kind":"square","label":null,"side":2})");
  EXPECT_EQ(to_text(Shape{Shape::Empty{}}), R"({"kind":"empty"})");
  EXPECT_EQ(to_text(Command{Command::Move{-3}}), R"({"move":{"dx":-3}})");
  EXPECT_EQ(to_sorted_text(Command{Command::Say{"hi"}}), R"({"say":{"text":"hi"}})");
}

TEST(Writer, DebugText) {
  const Sample s{"t\"", true, 1, -2, 3, "n", {{"a", 1}}, Three::Blue};
  // Debug text uses the C++ spelling signed_value, not signedValue, and NonBlue where the JSON has
  // non_blue.
  EXPECT_EQ(debug_text(s), R"(Sample { text: "t\"", flag: true, small: 1, signed_value: -2, big: 3, note: Some("n"), )"
                           R"(items: [Inner { name: "a", count: 1 }], colour: NonBlue })");
  // A union prints only its active alternative, without the outer type's name, and one without
  // fields has no braces.
  EXPECT_EQ(debug_text(Shape{Shape::Empty{}}), "Empty");
  EXPECT_EQ(debug_text(Command{Command::Move{4}}), "Move { dx: 4 }");
}

TEST(Parse, OutsideTextBecomesAGenericValue) {
  auto v = parse(R"( {"b": [1, -2, 2.5, "x"], "a": {"k": null, "k": true}} )");
  ASSERT_TRUE(v) << v.error().message();
  // A repeated key keeps its later value; keys come out sorted.
  EXPECT_EQ(dump(*v), R"({"a":{"k":true},"b":[1,-2,2.5,"x"]})");
  EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
  // is_number_integer() is also true for unsigned numbers, so this check alone would not tell -2
  // from 1.
  EXPECT_TRUE((*v)["b"][1].is_number_integer());

  const struct {
    std::string in, message;
  } failures[] = {
      {"", "EOF while parsing a value at line 1 column 0"},    {"{} {}", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},           {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},    {"[1", "EOF while parsing a list at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"}, {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},  {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},     {"x", "expected value at line 1 column 1"},
      {"\n\n  ]", "expected value at line 3 column 3"},
  };
  for (const auto& f : failures) {
    auto r = parse(f.in);
    ASSERT_FALSE(r) << f.in;
    EXPECT_EQ(r.error().message(), f.message) << f.in;
  }
}

}  // namespace
}  // namespace ravlin::wire::sample
