// Reading records: the messages of every failure, byte for byte, from parsed
// values (keys visited in sorted order) and from text (text order,
// duplicates, trailing characters, depth, positions).

#include <gtest/gtest.h>

#include "sample_records.hpp"

namespace ravlin::wire::sample {
namespace {

// Goes through a parsed `nlohmann::json` value, so text positions are gone and the messages carry
// none. Success gives "(read)", which lets a test compare one string whether the read failed or
// not. `parse` throws on malformed JSON, so the input must be well formed.
template <typename T>
std::string value_error(const std::string& json) {
  auto r = from_value<T>(nlohmann::json::parse(json));
  if (r) return "(read)";
  return r.error().message();
}

// Reads straight from the text, so malformed input is a case to test here and each message ends
// with its line and column. "(read)" again stands for success, and some tables below expect it.
template <typename T>
std::string text_error(std::string_view json) {
  auto r = from_text<T>(json);
  if (r) return "(read)";
  return r.error().message();
}

// One row of a table: the JSON given and the exact message expected back.
struct Case {
  std::string input;
  std::string message;
};

// Missing fields are reported in the order the record declares them, not in key order: `{}` names
// `text`, though `flag` sorts first. Rows with a single wrong member rely on the value being
// checked before the missing fields, or they would all say "missing field".
TEST(ValueReader, SampleMessages) {
  const Case cases[] = {
      {R"({})", "missing field `text`"},
      {R"({"text":"a"})", "missing field `flag`"},
      // The optional `note` may be missing; `colour` may not.
      {R"({"text":"a","flag":true,"small":1,"signedValue":-2,"big":3,"items":[]})", "missing field `colour`"},
      {R"({"text":null})", "invalid type: null, expected a string"},
      {R"({"text":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"flag":-1})", "invalid type: integer `-1`, expected a boolean"},
      {R"({"flag":1.5})", "invalid type: floating point `1.5`, expected a boolean"},
      {R"({"flag":"t\"x\n"})", R"(invalid type: string "t\"x\n", expected a boolean)"},
      {R"({"flag":[]})", "invalid type: sequence, expected a boolean"},
      {R"({"flag":{}})", "invalid type: map, expected a boolean"},
      {R"({"flag":false,"text":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"small":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"small":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"small":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"small":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"small":"7"})", R"(invalid type: string "7", expected u32)"},
      {R"({"signedValue":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"big":-1})", "invalid value: integer `-1`, expected u64"},
      // Floats are shown in their shortest round-trip form, in exponent form when very large or small.
      {R"({"big":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"big":1e16})", "invalid type: floating point `1e16`, expected u64"},
      {R"({"big":1e15})", "invalid type: floating point `1000000000000000.0`, expected u64"},
      {R"({"big":-0.00000123})", "invalid type: floating point `-1.23e-6`, expected u64"},
      {R"({"big":0.0000123})", "invalid type: floating point `0.0000123`, expected u64"},
      {R"({"note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"items":{}})", "invalid type: map, expected a sequence"},
      {R"({"items":[{"name":"a"}]})", "missing field `count`"},
      {R"({"items":[{"name":"a","count":1},{"count":1}]})", "missing field `name`"},
      {R"({"colour":"purple"})", "unknown variant `purple`, expected one of `red`, `green`, `non_blue`"},
      // Members are visited in ascending key order: `flag` sorts before `text`.
      {R"({"text":1,"flag":"x"})", R"(invalid type: string "x", expected a boolean)"},
      {R"({"small":"x","big":"y"})", R"(invalid type: string "y", expected u64)"},
      // A wrong value beats a missing key: missing keys are checked after the last member.
      {R"({"text":"a","zzz":1,"small":-3})", "invalid value: integer `-3`, expected u32"},
      {R"("x")", R"(invalid type: string "x", expected struct Sample)"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(["a",true,1,-2,3,null,[]])", "invalid length 7, expected struct Sample with 8 elements"},
      {R"(["a",true,1,-2,3,null,[],"red",1])", "invalid length 9, expected fewer elements in array"},
      // An element that fails is reported before the array's extra length.
      {R"(["a","bad",1,-2,3,null,[],"red",1])", R"(invalid type: string "bad", expected a boolean)"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Sample>(c.input), c.message) << c.input;
}

TEST(ValueReader, ReadsObjectArrayAndSkipsUnknownKeys) {
  // The numbers are the limits of their types: the largest u32, the smallest i64 and the largest
  // u64. The i64 minimum is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal, even with a minus sign before it.
  const Sample expected{"a",          true,       4294967295u, -9223372036854775807 - 1, 18446744073709551615ull,
                        std::nullopt, {{"i", 2}}, Three::Blue};
  // `Text` differs from `text` only in case and is skipped as unknown, so key matching is
  // case-sensitive. `note` is left out and reads as no value. The unknown `extra` inside an item
  // shows that nested records skip keys too.
  auto object = from_value<Sample>(nlohmann::json::parse(
      R"({"text":"a","flag":true,"small":4294967295,"signedValue":-9223372036854775808,"big":18446744073709551615,
          "items":[{"name":"i","count":2,"extra":[1,{"x":null}]}],"colour":"non_blue","Text":"ignored","zzz":{}})"));
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(*object, expected);

  // The same record by position. `null` has to hold the place of `note`, or the later elements
  // would shift; the inner item is positional as well.
  auto array = from_value<Sample>(nlohmann::json::parse(
      R"(["a",true,4294967295,-9223372036854775808,18446744073709551615,null,[["i",2]],"non_blue"])"));
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, expected);

  // A variant may also be written as an object with its name as the only key and `null` as the
  // value.
  auto with_note = from_value<Sample>(nlohmann::json::parse(
      R"({"text":"","flag":false,"small":0,"signedValue":0,"big":0,"note":"n","items":[],"colour":{"green":null}})"));
  ASSERT_TRUE(with_note);
  EXPECT_EQ(with_note->note, "n");
  EXPECT_EQ(with_note->colour, Three::Green);
}

// The wording follows the number of variants: one is named alone, two are joined with "or", three
// follow "one of". Names must match exactly, so `Red` fails where `red` is read. The object form
// needs exactly one key, so both an empty object and one with two keys fail before any variant is
// chosen.
TEST(ValueReader, EnumerationMessages) {
  const Case cases[] = {
      {R"({"one":"x","two":"left","three":"red"})", "unknown variant `x`, expected `only`"},
      {R"({"one":"only","two":"up","three":"red"})", "unknown variant `up`, expected `left` or `right`"},
      {R"({"one":"only","two":"left","three":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `non_blue`"},
      {R"({"three":null})", "invalid type: null, expected string or map"},
      {R"({"three":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"three":["red"]})", "invalid type: sequence, expected string or map"},
      {R"({"three":{"red":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"three":{}})", "invalid value: map, expected map with a single key"},
      {R"({"three":{"red":null,"green":null}})", "invalid value: map, expected map with a single key"},
      {R"({"three":{"pink":null}})", "unknown variant `pink`, expected one of `red`, `green`, `non_blue`"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Enums>(c.input), c.message) << c.input;

  // Both spellings of a variant may be mixed within one record.
  auto e = from_value<Enums>(nlohmann::json::parse(R"({"one":"only","two":{"right":null},"three":"non_blue"})"));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(*e, (Enums{One::Only, Two::Right, Three::Blue}));
}

// The fields of `Defaults` may each be missing, so a short array is no error: elements fill fields
// from the front and the rest keep their defaults. `[false]` sets `on` and leaves no label and a
// count of 7.
TEST(ValueReader, DefaultsAndShortArrays) {
  struct DefaultsCase {
    std::string input;
    Defaults expected;
  };
  const DefaultsCase reads[] = {
      {R"({})", Defaults{true, std::nullopt, 7}},
      {R"([])", Defaults{true, std::nullopt, 7}},
      {R"([false])", Defaults{false, std::nullopt, 7}},
      {R"([false,"x",3])", Defaults{false, "x", 3}},
      {R"({"label":null,"count":1})", Defaults{true, std::nullopt, 1}},
  };
  for (const auto& c : reads) {
    auto r = from_value<Defaults>(nlohmann::json::parse(c.input));
    ASSERT_TRUE(r) << c.input << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.input;
  }
  // Defaults allow fewer elements, never more: a fourth element for three fields fails.
  EXPECT_EQ(value_error<Defaults>(R"([false,"x",3,4])"), "invalid length 4, expected fewer elements in array");
  // A default stands in for a missing key, not for `null`. `label` accepts `null` only because it
  // is an optional value.
  EXPECT_EQ(value_error<Defaults>(R"({"on":null})"), "invalid type: null, expected a boolean");
  // `only` has no default, so an empty array is too short here, where for `Defaults` it was
  // enough.
  EXPECT_EQ(value_error<Single>(R"([])"), "invalid length 0, expected struct Single with 1 element");
  EXPECT_EQ(value_error<Single>(R"([true,false])"), "invalid length 2, expected fewer elements in array");
}

TEST(ValueReader, AnyValuesMapsAndUnions) {
  // `maybe` is an optional record, `env` a map from string to string, and `any` takes JSON of
  // whatever shape without checking it against a type.
  auto h = from_value<Holder>(nlohmann::json::parse(
      R"({"list":[],"maybe":{"name":"m","count":1},"env":{"B":"2","A":"1"},"any":[1,"x",{"k":null}],"hidden":"h"})"));
  ASSERT_TRUE(h) << h.error().message();
  // The map compares equal whatever order the keys were written in.
  EXPECT_EQ(h->env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(h->any, nlohmann::json::parse(R"([1,"x",{"k":null}])"));
  EXPECT_EQ(h->hidden, "h");
  // `list` and `any` are missing too, but the wrong value inside `env` is met first and decides
  // the message.
  EXPECT_EQ(value_error<Holder>(R"({"env":{"A":5}})"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(value_error<Holder>(R"({"env":null})"), "invalid type: null, expected a map");

  // `Shape` keeps its tag, `kind`, in the same object as the fields of the chosen alternative.
  auto circle = from_value<Shape>(nlohmann::json::parse(R"({"radius":2.5,"kind":"circle"})"));
  ASSERT_TRUE(circle) << circle.error().message();
  EXPECT_EQ(*circle, Shape{Shape::Circle{2.5}});
  auto empty = from_value<Shape>(nlohmann::json::parse(R"({"kind":"empty"})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Shape{Shape::Empty{}});
  EXPECT_EQ(value_error<Shape>(R"({"radius":1})"), "missing field `kind`");
  EXPECT_EQ(value_error<Shape>(R"({"kind":"hexagon"})"),
            "unknown variant `hexagon`, expected one of `circle`, `square`, `empty`");
  // `label` is given but cannot make up for `side`, which the square needs. The fields required
  // depend on the tag: `empty` above needs none.
  EXPECT_EQ(value_error<Shape>(R"({"kind":"square","label":"x"})"), "missing field `side`");
  // A tag needs a key to sit under, so this kind of union has no array form and the type itself is
  // refused.
  EXPECT_EQ(value_error<Shape>(R"([])"), "invalid type: sequence, expected internally tagged enum Shape");

  // `Command` names its alternative by the single key of the outer object, and the value under
  // that key holds the fields.
  auto say = from_value<Command>(nlohmann::json::parse(R"({"say":{"text":"hi"}})"));
  ASSERT_TRUE(say) << say.error().message();
  EXPECT_EQ(*say, Command{Command::Say{"hi"}});
  EXPECT_EQ(value_error<Command>(R"({"jump":{}})"), "unknown variant `jump`, expected `move` or `say`");
  // Two keys would name two alternatives, so the object is refused although each alternative is
  // well formed on its own.
  EXPECT_EQ(value_error<Command>(R"({"move":{"dx":1},"say":{"text":""}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<Command>(R"({"move":{}})"), "missing field `dx`");
  // The body of an alternative is judged by its length when it is an array, unlike the array given
  // for `Shape` above, which fails by type.
  EXPECT_EQ(value_error<Command>(R"({"move":[]})"),
            "invalid length 0, expected struct variant Command::Move with 1 element");
}

// A column counts the characters taken so far on the line. A wrong scalar is reported at its last
// character: `2.50` fills columns 10 to 13 and fails at 13. A wrong array is reported before its
// bracket is taken: `[` is at column 9 and the message says 8. A duplicate is placed at the
// closing quote of the second key, and a missing field at the closing brace. Empty input gives
// column 0.
TEST(TextReader, MessagesEndWithTheirPlace) {
  const Case sample[] = {
      // Text order: `text` is met before `flag`.
      {R"({"text":1,"flag":"x"})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18"},
      // A repeated field fails even when its first value was null.
      {R"({"note":null,"note":"x"})", "duplicate field `note` at line 1 column 19"},
      {R"({"text":"a"})", "missing field `flag` at line 1 column 12"},
      {R"({"text":"a"  ,  "flag":tru})", "expected ident at line 1 column 27"},
      {R"({"text":"a" "flag":true})", "expected `,` or `}` at line 1 column 13"},
      {R"({"text":"a",})", "trailing comma at line 1 column 13"},
      {R"({"text" "a"})", "expected `:` at line 1 column 9"},
      {R"({"text":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"text":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"colour":"blue"})",
       "unknown variant `blue`, expected one of `red`, `green`, `non_blue` at line 1 column 16"},
      {R"({"items":[{"name":"a"}]})", "missing field `count` at line 1 column 22"},
      {R"({"small":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"small":2.50})", "invalid type: floating point `2.5`, expected u32 at line 1 column 13"},
      {R"({"flag":[1]})", "invalid type: sequence, expected a boolean at line 1 column 8"},
      {R"({"zzz":01})", "invalid number at line 1 column 9"},
      {R"(["a",true,1,-2,3,null,[]])", "invalid length 7, expected struct Sample with 8 elements at line 1 column 25"},
      {"\"a\"", R"(invalid type: string "a", expected struct Sample at line 1 column 3)"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
  };
  for (const auto& c : sample) EXPECT_EQ(text_error<Sample>(c.input), c.message) << c.input;

  // The record itself is complete in the first rows, and the failure comes from what follows it. A
  // key the record does not know is still checked as JSON: a wrong literal, a control character, a
  // bad byte or a bad escape under `x` fails. The control character is reported where it stands,
  // at column 19, while the byte that is not UTF-8 is reported only at the closing quote, column
  // 20.
  const Case single[] = {
      {R"({"only":true} x)", "trailing characters at line 1 column 15"},
      {R"({"only":true}{})", "trailing characters at line 1 column 14"},
      // The array form: an extra element is text after the record.
      {R"([true, false])", "trailing characters at line 1 column 8"},
      {R"([])", "invalid length 0, expected struct Single with 1 element at line 1 column 2"},
      {"{\n  \"only\": 5\n}", "invalid type: integer `5`, expected a boolean at line 2 column 11"},
      {R"({"x": tru})", "expected ident at line 1 column 10"},
      {"{\"only\":true,\"x\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
      {"{\"only\":true,\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 20"},
      {R"({"x":"\q","only":true})", "invalid escape at line 1 column 8"},
      {R"({"x":"\u12g4","only":true})", "invalid escape at line 1 column 11"},
  };
  for (const auto& c : single) EXPECT_EQ(text_error<Single>(c.input), c.message) << c.input;

  // A string that is read must name characters; a skipped one need only be
  // well formed, whatever its escapes name.
  const Case surrogates[] = {
      {R"({"text":"\ud800","flag":true})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"text":"\udc00","flag":true})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"text":"\ud800\u0041","flag":true})", "lone leading surrogate in hex escape at line 1 column 21"},
  };
  // The three places differ by when the fault is known. A high half with nothing after it fails at
  // the next character, column 16; a low half on its own fails at its last digit, 15; a pair with
  // a wrong second half fails at the end of that half, 21.
  for (const auto& c : surrogates) EXPECT_EQ(text_error<Sample>(c.input), c.message) << c.input;
  // Lone halves appear here in skipped values, in nested arrays and even in a nested key. None of
  // them is turned into characters, so none fails.
  for (const char* skipped :
       {R"({"configured":"\ud800","only":true})", R"({"x":"\udfff","only":true})",
        R"({"x":["\ud800\ud800",{"\udc00":"\ud83d"}],"only":true})", R"({"only":true,"x":"a\ud800b"})"}) {
    auto r = from_text<Single>(skipped);
    ASSERT_TRUE(r) << skipped << ": " << r.error().message();
    EXPECT_TRUE(r->only);
  }

  // An unknown variant is placed at the closing quote of the string that names it, column 10.
  EXPECT_EQ(text_error<Enums>(R"({"one":"x"})"), "unknown variant `x`, expected `only` at line 1 column 10");
}

TEST(TextReader, ReadsInTextOrderAndSkipsUnknownValues) {
  // The members come in an order unlike the declared one, with a variant as an object and an item
  // as an array. White space before and after the record is allowed, line breaks included.
  auto r = from_text<Sample>(
      " {\"zzz\": {\"deep\": [1, 2.5e3, \"\\u00e9\\ud83d\\ude00\", null, true]},\n"
      "  \"colour\": {\"green\": null}, \"items\": [[\"i\", 3]], \"big\": 18446744073709551615,\n"
      "  \"signedValue\": -5, \"small\": 0, \"flag\": false, \"text\": \"caf\\u00e9 \\\"q\\\"\", \"note\": null} \n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r,
            (Sample{"caf\u00e9 \"q\"", false, 0, -5, 18446744073709551615ull, std::nullopt, {{"i", 3}}, Three::Green}));
}

TEST(TextReader, DepthLimitCountsSkippedValues) {
  // Puts the arrays under the unknown key `x`, so the levels are counted while skipping and not
  // while filling a field. The first bracket is at column 6, so bracket number 128 is at 5 + 128 =
  // 133.
  auto nested = [](int arrays) {
    return "{\"x\":" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + ",\"only\":true}";
  };
  // The object and 127 arrays make 128 levels: allowed.
  EXPECT_TRUE(from_text<Single>(nested(127)));
  // One more level fails at the bracket that opens it.
  EXPECT_EQ(text_error<Single>(nested(128)), "recursion limit exceeded at line 1 column 133");

  // With no object around them, 128 arrays use up the whole limit, and the next bracket fails at
  // column 129.
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
  auto deep = parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 129");
}

TEST(TextReader, RawValueGivesTheTextAsWrittenAndChecksIt) {
  // The string under `b` holds an escaped quote and a closing brace. A scan that only matched
  // brackets would end the value too early there.
  TextReader reader(" { \"a\" :  [1, {\"b\": \"x\\\"}\"}] , \"c\": 5 }");
  ASSERT_TRUE(reader.begin_object());
  auto key = reader.next_key();
  // The result has two layers: the outer one says whether reading worked, the inner one whether
  // there was a key. Both must hold before `**key` may be used.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "a");
  auto raw = reader.raw_value();
  ASSERT_TRUE(raw) << raw.error().message;
  // The text is returned without the spaces around the value, but with its inner spaces and its
  // escapes untouched.
  EXPECT_EQ(*raw, "[1, {\"b\": \"x\\\"}\"}]");
  // The raw value was taken in full, so the reader stands at the comma and can go on to the next
  // key.
  key = reader.next_key();
  ASSERT_TRUE(key && *key);
  raw = reader.raw_value();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "5");
  // After the last value the object is closed first, then `finish` ends the reading of the whole
  // text.
  EXPECT_TRUE(reader.end_object());
  EXPECT_TRUE(reader.finish());

  // A malformed value fails where plain skipping fails.
  TextReader bad("[1, {\"b\" 2}]");
  // The error from a reader call holds its text in a field, `message`, while `from_text` returns
  // an error with a `message()` method.
  auto failed = bad.raw_value();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "expected `:` at line 1 column 10");
}

TEST(TextReader, UnionsReadThroughTheirBufferedObject) {
  // `side` comes before `kind`, so its value must be held until the tag says which alternative it
  // belongs to.
  auto square = from_text<Shape>(R"({"side": 3, "kind": "square", "label": null})");
  ASSERT_TRUE(square) << square.error().message();
  EXPECT_EQ(*square, (Shape{Shape::Square{3, std::nullopt}}));
  // The missing field is known only when the object ends, so the place is the closing brace,
  // column 17.
  EXPECT_EQ(text_error<Shape>(R"({"kind":"square"})"), "missing field `side` at line 1 column 17");
  // A repeated tag or field of the named variant fails as in plain records,
  // at the place the key came again; keys nobody reads may repeat.
  const Case repeated[] = {
      {R"({"kind":"circle","kind":"square","side":3})", "duplicate field `kind` at line 1 column 23"},
      {R"({"side":3,"kind":"square","kind":"square"})", "duplicate field `kind` at line 1 column 32"},
      {R"({"kind":"square","side":3,"side":4})", "duplicate field `side` at line 1 column 32"},
      {R"({"side":3,"label":null,"kind":"square","label":"x"})", "duplicate field `label` at line 1 column 46"},
      {R"({"kind":"circle","radius":1.5,"side":3,"side":4})", "(read)"},
      {R"({"kind":"square","side":3,"x":1,"x":[2]})", "(read)"},
  };
  // Whether a repeat matters depends on the alternative: `side` given twice is an error for a
  // square but not for a circle, which has no such field.
  for (const auto& c : repeated) EXPECT_EQ(text_error<Shape>(c.input), c.message) << c.input;
  auto move = from_text<Command>(R"({"move": {"dx": -4}})");
  ASSERT_TRUE(move) << move.error().message();
  EXPECT_EQ(*move, Command{Command::Move{-4}});
}

// What reading a value parsed from text comes to, given the keys the text
// repeated.
template <typename T>
std::string noted_value_error(std::string_view text) {
  // Parsing keeps one value for each key, so the repeats are lost from `parsed` and have to be
  // collected from the same text in a second pass.
  auto parsed = parse(text);
  if (!parsed) return parsed.error().message();
  const std::vector<RepeatedKey> repeated = repeated_keys(text);
  // The reader gets the value and the list of repeats together. The value alone has no positions,
  // so the place in a duplicate message comes from that list.
  ValueReader reader(*parsed, repeated);
  T out{};
  // `Codec<T>::read` fills `out` and returns only success or an error, so `T` must be
  // default-constructible.
  auto r = Codec<T>::read(reader, out);
  return r ? "(read)" : r.error().message;
}

// A value parsed from text and read with the keys the text repeated comes to
// what reading the text comes to: a record (at any depth, and the tag and
// fields of a union) refuses a field given twice, at the place it came
// again; an unknown key, a map's key and a generic value's key keep the
// later value.
TEST(ValueReader, KeysTheTextRepeatedAreRefusedWhereReadingTheTextRefusesThem) {
  const Case holders[] = {
      {R"({"list":[{"name":"a","count":1,"name":"b"}],"env":{},"any":null})",
       "duplicate field `name` at line 1 column 37"},
      {R"({"list":[],"maybe":{"count":1,"name":"a","name":"a"},"env":{},"any":null})",
       "duplicate field `name` at line 1 column 47"},
      {R"({"list":[],"env":{},"any":null,"env":{}})", "duplicate field `env` at line 1 column 36"},
      {R"({"list":[],"env":{"a":"1","a":"2"},"any":{"k":1,"k":[2]},"x":1,"x":2})", "(read)"},
  };
  // Each row goes through both routes, which must agree on the full message, place included.
  for (const auto& c : holders) {
    EXPECT_EQ(text_error<Holder>(c.input), c.message) << c.input;
    EXPECT_EQ(noted_value_error<Holder>(c.input), c.message) << c.input;
  }
  // The repeat sits two levels down inside arrays, so it is found only if the path to the object
  // is followed through array indexes as well as keys.
  const std::string deep =
      R"({"name":"a","children":[{"name":"b","children":[{"children":[],"name":"c","children":[]}]}]})";
  EXPECT_EQ(text_error<Node>(deep), "duplicate field `children` at line 1 column 84");
  // Compares the two routes with each other, so they cannot drift apart unnoticed.
  EXPECT_EQ(noted_value_error<Node>(deep), text_error<Node>(deep));
  const Case shapes[] = {
      {R"({"kind":"circle","kind":"square","side":3})", "duplicate field `kind` at line 1 column 23"},
      {R"({"kind":"square","side":3,"side":4})", "duplicate field `side` at line 1 column 32"},
      {R"({"kind":"circle","radius":1.5,"side":3,"side":4})", "(read)"},
  };
  for (const auto& c : shapes) {
    EXPECT_EQ(text_error<Shape>(c.input), c.message) << c.input;
    EXPECT_EQ(noted_value_error<Shape>(c.input), c.message) << c.input;
  }
  // The later values are the ones read.
  auto parsed = parse(R"({"list":[],"env":{"a":"1","a":"2"},"any":{"k":1,"k":[2]}})");
  ASSERT_TRUE(parsed);
  // This must be the same text that was parsed above: the repeats are tied to objects by their
  // path in it.
  const auto repeated = repeated_keys(R"({"list":[],"env":{"a":"1","a":"2"},"any":{"k":1,"k":[2]}})");
  ValueReader reader(*parsed, repeated);
  Holder holder;
  ASSERT_TRUE(Codec<Holder>::read(reader, holder));
  // Both maps repeat a key without failing, since neither `env` nor `any` is a record with named
  // fields.
  EXPECT_EQ(holder.env.at("a"), "2");
  EXPECT_EQ(holder.any["k"], nlohmann::json::array({2}));
}

// The keys repeated in a text, by the place of the object holding them; a
// key's earlier value gives way to the later one with what it repeated.
TEST(RepeatedKeys, PlacesInTextOrder) {
  // The text holds four repeats, but three are expected: `z` is repeated inside the first `b`, and
  // that value is replaced by the second `b`, so its entry goes too.
  const auto found = repeated_keys(R"({"a":[{"x":1},{"y":1,"y":2}],"b":{"c":{"z":1,"z":2}},"b":{"d":1,"d":2},"e":1})");
  ASSERT_EQ(found.size(), 3u);
  // A path mixes keys and array indexes counted from zero: this is the second element of the array
  // under `a`.
  EXPECT_EQ(found[0].object, (Path{"a", std::uint64_t{1}}));
  EXPECT_EQ(found[0].key, "y");
  // Column 24 is the closing quote of the second `y`. The message already contains its place, and
  // `located` is set with it.
  EXPECT_EQ(found[0].error.message, "duplicate field `y` at line 1 column 24");
  EXPECT_TRUE(found[0].error.located);
  // An empty path means the outermost object, which is where `b` is repeated.
  EXPECT_EQ(found[1].object, Path{});
  EXPECT_EQ(found[1].key, "b");
  EXPECT_EQ(found[2].object, (Path{"b"}));
  EXPECT_EQ(found[2].key, "d");
  // `b` appears twice, but in two different objects, so nothing is repeated.
  EXPECT_TRUE(repeated_keys(R"({"a":{"b":1},"c":[{"b":2}]})").empty());
  EXPECT_TRUE(repeated_keys("[1, \"x\", null]").empty());
}

}  // namespace
}  // namespace ravlin::wire::sample
