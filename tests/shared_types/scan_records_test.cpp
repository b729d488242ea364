// Scan and adoption records (macOS defaults, launchd jobs, Homebrew), the
// preview-indicator state, the install location and the preflight results:
// written forms, and the readers of what the front end sends back.

#include <gtest/gtest.h>

#include "record_checks.hpp"
#include "shared_types/homebrew.hpp"
#include "shared_types/install_location.hpp"
#include "shared_types/launchd.hpp"
#include "shared_types/preflight.hpp"
#include "shared_types/preview_indicator.hpp"
#include "shared_types/system_defaults.hpp"

namespace ravlin::shared_types {
namespace {

using checks::input_error;
using checks::MessageCase;
using checks::read_value;
using checks::value_error;

// This text has no spaces and its keys stand in declared order, so it serves both as input for the
// readers and as the exact output expected from the writer. Tests build variants by cutting or
// joining it, so reordering a key or adding a space breaks the written-form checks.
const std::string kDefault =
    R"({"nixKey":"system.defaults.dock.autohide","label":"Auto-hide Dock","category":"Dock","currentValue":"1","defaultValue":"0"})";

// The reader accepts an object or a positional array, while the writer is checked in two key
// orders: declared order first, then sorted by key. The five strings of `expected` follow the
// declared order, which is also the order of the array form.
TEST(SystemDefault, ReadAndWritten) {
  const SystemDefault expected{"system.defaults.dock.autohide", "Auto-hide Dock", "Dock", "1", "0"};
  // Dropping the last character removes the closing brace, so the unknown key `extra` can be
  // appended before a new one. The result must equal `expected`, which shows that unknown keys are
  // skipped even when they hold an array.
  EXPECT_EQ(read_value<SystemDefault>(kDefault.substr(0, kDefault.size() - 1) + R"(,"extra":[1]})"), expected);
  EXPECT_EQ(read_value<SystemDefault>(R"(["system.defaults.dock.autohide","Auto-hide Dock","Dock","1","0"])"),
            expected);
  // Empty strings count as present values: the record reads without error and equals a
  // default-constructed one. Only an absent key gives the missing field error.
  EXPECT_EQ(read_value<SystemDefault>(R"({"nixKey":"","label":"","category":"","currentValue":"","defaultValue":""})"),
            SystemDefault{});
  checks::expect_forms(expected, kDefault,
                       R"({"category":"Dock","currentValue":"1","defaultValue":"0","label":"Auto-hide Dock",)"
                       R"("nixKey":"system.defaults.dock.autohide"})");
  // The sorted form applies at each level. The outer keys are already in order here, so the
  // difference lies in the nested record, which is why the second text is built with
  // `to_sorted_text(expected)` and not with `kDefault`.
  checks::expect_forms(SystemDefaultsScan{{expected}, 120}, R"({"defaults":[)" + kDefault + R"(],"totalScanned":120})",
                       R"({"defaults":[)" + wire::to_sorted_text(expected) + R"(],"totalScanned":120})");
  checks::expect_forms(RecommendedPrompt{"dock", "Hide the Dock"}, R"({"id":"dock","promptText":"Hide the Dock"})",
                       R"({"id":"dock","promptText":"Hide the Dock"})");
  // No suggestion is answered as null, not as an empty record.
  EXPECT_EQ(wire::to_text(std::optional<RecommendedPrompt>()), "null");
}

// Values are not converted: the number 1 and the boolean true are both refused where a string is
// expected. When several keys are absent, the first in declared order is named, so the input
// without `label` and `defaultValue` reports `label`. In the array form both too few and too many
// elements fail, with different messages.
TEST(SystemDefault, ReadingMessages) {
  const MessageCase cases[] = {
      {R"({"nixKey":"k","label":"l","category":"c","currentValue":1,"defaultValue":"0"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"nixKey":"k","label":"l","category":"c","currentValue":true,"defaultValue":"0"})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"nixKey":"k","category":"c","currentValue":"1"})", "missing field `label`"},
      {"{}", "missing field `nixKey`"},
      {R"({"nixKey":null})", "invalid type: null, expected a string"},
      {R"(["k","l","c","1"])", "invalid length 4, expected struct SystemDefault with 5 elements"},
      {R"(["k","l","c","1","0","x"])", "invalid length 6, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct SystemDefault"},
  };
  // Messages obtained through `value_error` carry no position, while those from `input_error` end
  // in a line and column. The failing input is streamed so that a mismatch can be traced to its
  // row in the table.
  for (const auto& c : cases) EXPECT_EQ(value_error<SystemDefault>(c.input), c.message) << c.input;
  // The list of chosen defaults: the third element fails the whole list.
  EXPECT_EQ(
      value_error<std::vector<SystemDefault>>(
          "[" + kDefault + "," + kDefault + R"(,{"label":"l","category":"c","currentValue":"1","defaultValue":"0"}])"),
      "missing field `nixKey`");
  // A single record is not taken as a list of one: the outer value must be an array, even though
  // the object itself would read as a `SystemDefault`.
  EXPECT_EQ(value_error<std::vector<SystemDefault>>(kDefault), "invalid type: map, expected a sequence");
  // The repeated key is caught before the missing `label` is noticed. Column 23 is the closing
  // quote of the second `nixKey`: the bracket and brace take columns 1 and 2, the first key and
  // value end at 14, the comma is 15 and the second key fills 16 to 23.
  EXPECT_EQ(input_error<std::vector<SystemDefault>>(R"([{"nixKey":"a","nixKey":"b"}])"),
            "duplicate field `nixKey` at line 1 column 23");
}

// The three path keys are left out and the variables are deliberately out of order. That lets one
// input show that absent optional keys read as empty and that the written order does not depend on
// the order of arrival. The length of this text also fixes a column number checked further down.
const std::string kItem =
    R"({"label":"org.redis","scope":"LaunchAgent","name":"redis","programArguments":["redis-server","--port","6379"],)"
    R"("runAtLoad":true,"keepAlive":false,"environmentVariables":{"b":"2","B":"1","a":"0"}})";

// Covers the object form with optional keys absent, an enum given as a map, and the positional
// form. Reading is lenient about absent optional paths, but writing is not: all three come back as
// explicit nulls.
TEST(LaunchdItem, ReadAndWritten) {
  const LaunchdItem item = read_value<LaunchdItem>(kItem);
  EXPECT_EQ(item.scope, LaunchdItemType::LaunchAgent);
  EXPECT_EQ(item.program_arguments, (std::vector<std::string>{"redis-server", "--port", "6379"}));
  EXPECT_EQ(item.standard_out_path, std::nullopt);
  EXPECT_EQ(item.standard_error_path, std::nullopt);
  EXPECT_EQ(item.working_directory, std::nullopt);
  // The variables are written sorted by byte: "B" before "a" before "b".
  checks::expect_forms(
      item,
      R"({"label":"org.redis","scope":"LaunchAgent","name":"redis","programArguments":["redis-server","--port","6379"],)"
      R"("runAtLoad":true,"keepAlive":false,"environmentVariables":{"B":"1","a":"0","b":"2"},)"
      R"("standardOutPath":null,"standardErrorPath":null,"workingDirectory":null})",
      R"({"environmentVariables":{"B":"1","a":"0","b":"2"},"keepAlive":false,"label":"org.redis","name":"redis",)"
      R"("programArguments":["redis-server","--port","6379"],"runAtLoad":true,"scope":"LaunchAgent",)"
      R"("standardErrorPath":null,"standardOutPath":null,"workingDirectory":null})");

  // The scope may also be a map with one key, the variant name, whose value is null.
  // `standardOutPath` is null and `standardErrorPath` is absent, and both must end as
  // `std::nullopt`. Empty arguments and variables are valid values, not missing ones.
  const auto empty = read_value<LaunchdItem>(
      R"({"label":"l","scope":{"LaunchdUserAgent":null},"name":"n","programArguments":[],"runAtLoad":false,)"
      R"("keepAlive":true,"environmentVariables":{},"standardOutPath":null,"workingDirectory":"/tmp"})");
  EXPECT_EQ(empty,
            (LaunchdItem{
                "l", LaunchdItemType::LaunchdUserAgent, "n", {}, false, true, {}, std::nullopt, std::nullopt, "/tmp"}));
  // In the array form the optional paths still need their places, so three nulls fill positions
  // eight to ten. Leaving them out gives the invalid length error checked in the message table.
  EXPECT_EQ(read_value<LaunchdItem>(R"(["l","LaunchDaemon","n",[],false,false,{},null,null,null])").scope,
            LaunchdItemType::LaunchDaemon);
}

// Most rows give just the key under test, because a wrong value fails as soon as it is reached,
// before absent fields are looked for. For example, `{"label":null}` complains about null and says
// nothing of `scope` or `name`. Variant names are matched by exact case, so `launchdUserAgent` is
// unknown although `LaunchdUserAgent` exists.
TEST(LaunchdItem, ReadingMessages) {
  const MessageCase cases[] = {
      {R"({"label":"l","scope":"LaunchAgent","name":"n","programArguments":[],"runAtLoad":true,"keepAlive":true})",
       "missing field `environmentVariables`"},
      {R"({"scope":"LaunchAgent","programArguments":[]})", "missing field `label`"},
      {R"({"scope":"LaunchAgentX"})",
       "unknown variant `LaunchAgentX`, expected one of `LaunchAgent`, `LaunchDaemon`, `LaunchdUserAgent`"},
      {R"({"scope":"launchdUserAgent"})",
       "unknown variant `launchdUserAgent`, expected one of `LaunchAgent`, `LaunchDaemon`, `LaunchdUserAgent`"},
      {R"({"scope":null})", "invalid type: null, expected string or map"},
      {R"({"programArguments":["a",5]})", "invalid type: integer `5`, expected a string"},
      {R"({"programArguments":"a b"})", R"(invalid type: string "a b", expected a sequence)"},
      {R"({"environmentVariables":[]})", "invalid type: sequence, expected a map"},
      {R"({"environmentVariables":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"runAtLoad":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"label":null})", "invalid type: null, expected a string"},
      {R"({"workingDirectory":7})", "invalid type: integer `7`, expected a string"},
      {R"(["l","LaunchAgent","n",[],false,false,{}])",
       "invalid length 7, expected struct LaunchdItem with 10 elements"},
      {"5", "invalid type: integer `5`, expected struct LaunchdItem"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<LaunchdItem>(c.input), c.message) << c.input;

  // A list whose second item lacks `keepAlive` fails as a whole.
  std::string second = kItem;
  // The 18 characters are the key with its quotes (11), the colon, `false` (5) and the comma, so
  // what remains is still well-formed JSON. If `kItem` changes so that this text is not found,
  // `find` returns `npos` and `replace` throws `std::out_of_range`.
  second.replace(second.find(R"("keepAlive":false,)"), 18, "");
  EXPECT_EQ(value_error<std::vector<LaunchdItem>>("[" + kItem + "," + second + "]"), "missing field `keepAlive`");
  EXPECT_EQ(value_error<std::vector<LaunchdItem>>(R"({"items":[]})"), "invalid type: map, expected a sequence");
  // `kItem` is 194 characters long. The opening bracket plus the item without its brace fill
  // columns 1 to 194, the comma is 195 and the repeated `"label"` ends at 202. Any edit that
  // changes the length of `kItem` moves this column.
  EXPECT_EQ(input_error<std::vector<LaunchdItem>>("[" + kItem.substr(0, kItem.size() - 1) + R"(,"label":"x"}])"),
            "duplicate field `label` at line 1 column 202");
}

// Only `version` may be absent, and absent and null read alike. The item type may be a plain
// string or a map with a single key and a null value. One bad item fails the whole list, so
// callers never get a partial result.
TEST(Homebrew, ItemsReadAndListFailsAsAWhole) {
  const std::pair<std::string, HomebrewItem> reads[] = {
      {R"({"name":"git","itemType":"brew"})", {"git", std::nullopt, HomebrewItemType::Brew}},
      {R"({"name":"git","version":null,"itemType":"brew"})", {"git", std::nullopt, HomebrewItemType::Brew}},
      {R"({"name":"firefox","version":"120","itemType":"cask","x":{}})", {"firefox", "120", HomebrewItemType::Cask}},
      {R"({"name":"o/t","itemType":{"tap":null}})", {"o/t", std::nullopt, HomebrewItemType::Tap}},
      {R"(["git",null,"brew"])", {"git", std::nullopt, HomebrewItemType::Brew}},
  };
  for (const auto& [json, expected] : reads) EXPECT_EQ(read_value<HomebrewItem>(json), expected) << json;

  // The lowercase names are the ones accepted, so `Brew` fails. A map for the type must hold
  // exactly one key, and zero or two keys give the same message. `["git","brew"]` is too short
  // because the second place belongs to `version`: the object form may omit it, the array form may
  // not.
  const MessageCase cases[] = {
      {R"({"name":"git"})", "missing field `itemType`"},
      {R"({"itemType":"brew"})", "missing field `name`"},
      {"{}", "missing field `name`"},
      {R"({"name":"git","itemType":"Brew"})", "unknown variant `Brew`, expected one of `tap`, `cask`, `brew`"},
      {R"({"name":"git","itemType":{}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"git","itemType":{"tap":null,"brew":null}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"git","itemType":{"tap":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"name":"git","itemType":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"name":null,"itemType":"brew"})", "invalid type: null, expected a string"},
      {R"(["git","brew"])", "invalid length 2, expected struct HomebrewItem with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<HomebrewItem>(c.input), c.message) << c.input;
  EXPECT_EQ(value_error<std::vector<HomebrewItem>>(R"([{"name":"a","itemType":"tap"},{"itemType":"brew"}])"),
            "missing field `name`");
}

TEST(Homebrew, StateReadAndWritten) {
  // The members are given in declared order: installed flag, casks, brews, taps, write target,
  // time of the last check. `taps` is an empty list and `writeTarget` is absent, so the written
  // text must show `[]` for one and `null` for the other.
  const HomebrewState state{true, {"firefox"}, {"git", "jq"}, {}, std::nullopt, 1700000000};
  checks::expect_forms(
      state,
      R"({"isInstalled":true,"casks":["firefox"],"brews":["git","jq"],"taps":[],"writeTarget":null,"lastChecked":1700000000})",
      R"({"brews":["git","jq"],"casks":["firefox"],"isInstalled":true,"lastChecked":1700000000,"taps":[],"writeTarget":null})");
  // Reading back the written text must give an equal record, so the null written for the absent
  // `writeTarget` has to read as `std::nullopt` again.
  EXPECT_EQ(read_value<HomebrewState>(wire::to_text(state)), state);
  EXPECT_EQ(read_value<HomebrewState>(R"([true,["firefox"],["git","jq"],[],null,1700000000])"), state);
  // Keys are matched by name, so `lastChecked` may come before `writeTarget`, and the unknown `z`
  // is ignored. Zero and false are ordinary values here and do not count as missing.
  EXPECT_EQ(
      read_value<HomebrewState>(
          R"({"isInstalled":false,"casks":[],"brews":[],"taps":[],"lastChecked":0,"writeTarget":"flake.nix","z":1})"),
      (HomebrewState{false, {}, {}, {}, "flake.nix", 0}));

  // With `writeTarget` and `lastChecked` both absent, only `lastChecked` is reported, since the
  // other is optional. The time must be written as an unsigned integer: `1.0` is refused as
  // floating point although it is whole, while `-1` is an integer of the right kind but outside
  // the range, hence "invalid value" and not "invalid type".
  const MessageCase cases[] = {
      {"{}", "missing field `isInstalled`"},
      {R"({"isInstalled":true,"casks":null})", "invalid type: null, expected a sequence"},
      {R"({"isInstalled":true,"casks":[],"brews":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"isInstalled":true,"casks":[],"brews":[],"taps":[]})", "missing field `lastChecked`"},
      {R"({"lastChecked":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"lastChecked":"1700000000"})", R"(invalid type: string "1700000000", expected u64)"},
      {R"({"lastChecked":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"isInstalled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"([true,[],[],[],null])", "invalid length 5, expected struct HomebrewState with 6 elements"},
      {R"("x")", R"(invalid type: string "x", expected struct HomebrewState)"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<HomebrewState>(c.input), c.message) << c.input;
}

// Checks that the three optional members read the same whether absent or null, and that they are
// written as null, never dropped. The type description at the end must agree with this: such
// fields are nullable but not optional.
TEST(PreviewIndicatorState, ReadAndWritten) {
  const auto minimal = read_value<PreviewIndicatorState>(R"({"visible":true,"filesChanged":0,"isLoading":false})");
  EXPECT_EQ(minimal, (PreviewIndicatorState{true, std::nullopt, 0, std::nullopt, std::nullopt, false}));
  checks::expect_forms(
      minimal,
      R"({"visible":true,"summary":null,"filesChanged":0,"additions":null,"deletions":null,"isLoading":false})",
      R"({"additions":null,"deletions":null,"filesChanged":0,"isLoading":false,"summary":null,"visible":true})");
  EXPECT_EQ(read_value<PreviewIndicatorState>(
                R"({"visible":false,"summary":null,"filesChanged":3,"additions":null,"deletions":7,"isLoading":true})"),
            (PreviewIndicatorState{false, std::nullopt, 3, std::nullopt, 7, true}));
  // All six places are filled with distinct numbers in the middle, so a swap of `filesChanged`,
  // `additions` and `deletions` would show up as a mismatch.
  EXPECT_EQ(read_value<PreviewIndicatorState>(R"([true,"s",1,2,3,false])"),
            (PreviewIndicatorState{true, "s", 1, 2, 3, false}));
  // The debug text differs from the wire text: it uses the snake_case member names and wraps
  // optional values as `Some(...)` or `None`. A present value and an absent one are both included
  // to pin both spellings.
  EXPECT_EQ(wire::debug_text(PreviewIndicatorState{true, "s", 1, 2, std::nullopt, false}),
            R"(PreviewIndicatorState { visible: true, summary: Some("s"), files_changed: 1, additions: Some(2), )"
            R"(deletions: None, is_loading: false })");

  // An optional count may be null but still has to be a whole, non-negative number when given, so
  // `1.5` and `-3` fail. `filesChanged` is required, and for it null is a wrong type, not a
  // missing field.
  const MessageCase cases[] = {
      {R"({"filesChanged":0})", "missing field `visible`"},
      {R"({"visible":true,"filesChanged":0})", "missing field `isLoading`"},
      // A wrong value is reported before a missing key.
      {R"({"visible":true,"filesChanged":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"visible":true,"filesChanged":0,"isLoading":false,"additions":1.5})",
       "invalid type: floating point `1.5`, expected usize"},
      {R"({"visible":true,"filesChanged":0,"isLoading":false,"deletions":-3})",
       "invalid value: integer `-3`, expected usize"},
      {R"({"visible":true,"filesChanged":null,"isLoading":false})", "invalid type: null, expected usize"},
      {R"({"visible":null,"filesChanged":0,"isLoading":false})", "invalid type: null, expected a boolean"},
      {R"({"visible":true,"summary":1,"filesChanged":0,"isLoading":false})",
       "invalid type: integer `1`, expected a string"},
      {R"([true,null,0,null,null])", "invalid length 5, expected struct PreviewIndicatorState with 6 elements"},
      {R"([true,null,0,null,null,false,1])", "invalid length 7, expected fewer elements in array"},
      {"false", "invalid type: boolean `false`, expected struct PreviewIndicatorState"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<PreviewIndicatorState>(c.input), c.message) << c.input;
  // A repeated key fails even though the rest of the record is complete, so neither the first nor
  // the last value wins. Column 25 is the end of the second key: the first pair ends at 15, the
  // comma is 16 and the key takes nine more.
  EXPECT_EQ(
      input_error<PreviewIndicatorState>(R"({"visible":true,"visible":false,"filesChanged":0,"isLoading":false})"),
      "duplicate field `visible` at line 1 column 25");

  wire::TypeCollection types;
  wire::describe<PreviewIndicatorState>(types);
  const auto* described = types.find("PreviewIndicatorState");
  // The fatal assertion stops the test before the pointer is used below. The fields are then
  // addressed by declared position: 2 is `filesChanged` and 3 is `additions`.
  ASSERT_NE(described, nullptr);
  const auto number = wire::DataType::of(wire::DataType::Kind::Number);
  EXPECT_EQ(described->fields[2].type, number);
  EXPECT_EQ(described->fields[3].type, wire::DataType::nullable(number));
  // No field may be marked optional, since the writer puts out every key. Optional here means that
  // the key itself can be absent, which is separate from a nullable value.
  for (const auto& f : described->fields) EXPECT_FALSE(f.optional) << f.key;
}

// Unlike the records above, this one drops the key of an absent value instead of writing null. The
// description must say so too: `bundlePath`, at index 1, is both optional and nullable, while the
// flag at index 0 is always written.
TEST(InstallLocationState, BundlePathLeftOutWhenAbsent) {
  checks::expect_forms(InstallLocationState{}, R"({"inApplicationsDir":false})", R"({"inApplicationsDir":false})");
  checks::expect_forms(InstallLocationState{true, "/Applications/ravlin.app"},
                       R"({"inApplicationsDir":true,"bundlePath":"/Applications/ravlin.app"})",
                       R"({"bundlePath":"/Applications/ravlin.app","inApplicationsDir":true})");
  wire::TypeCollection types;
  wire::describe<InstallLocationState>(types);
  const auto* described = types.find("InstallLocationState");
  ASSERT_NE(described, nullptr);
  EXPECT_FALSE(described->fields[0].optional);
  EXPECT_TRUE(described->fields[1].optional);
  EXPECT_EQ(described->fields[1].type, wire::DataType::nullable(wire::DataType::of(wire::DataType::Kind::String)));
  // The description keeps the paragraph break and the leading space of each documentation line, so
  // the search text starts with two line feeds and a space. Trimming or joining these lines would
  // make the search fail.
  EXPECT_NE(described->doc.find("\n\n The frontend shows a \"move to /Applications\" warning"), std::string::npos);
}

// Covers the records of both checks, first alone and then nested in their results, so that a fault
// in a nested record shows up separately from one in the list around it.
TEST(Preflight, WrittenForms) {
  const EtcClobberConflict conflict{"/etc/zshrc", "zshrc", "/etc/static/zshrc",
                                    std::nullopt, {"abc"}, EtcClobberConflictKind::NonRegularTarget};
  const ManagedFileWarning warning{"/home/u/.config/git/config",
                                   "git/config",
                                   ManagedFileRoot::XdgConfig,
                                   std::nullopt,
                                   std::nullopt,
                                   std::nullopt,
                                   std::nullopt};
  const std::string conflict_text =
      R"({"path":"/etc/zshrc","target":"zshrc","expectedStaticPath":"/etc/static/zshrc","currentLinkTarget":null,)"
      R"("knownSha256Hashes":["abc"],"kind":"non_regular_target"})";
  const std::string warning_text =
      R"({"path":"/home/u/.config/git/config","target":"git/config","managedRoot":"xdg_config","user":null,)"
      R"("currentLinkTarget":null,"expectedLinkTarget":null,"backupExtension":null})";
  // The sorted form need not be typed out: `nlohmann::json` keeps object keys in sorted order by
  // default, so parsing the declared-order text and dumping it gives the expected text.
  checks::expect_forms(conflict, conflict_text, wire::dump(nlohmann::json::parse(conflict_text)));
  checks::expect_forms(warning, warning_text, wire::dump(nlohmann::json::parse(warning_text)));
  checks::expect_forms(
      EtcClobberCheckResult{false, 12, {conflict}, {warning}},
      R"({"ok":false,"checked":12,"conflicts":[)" + conflict_text + R"(],"warnings":[)" + warning_text + "]}",
      R"({"checked":12,"conflicts":[)" + wire::to_sorted_text(conflict) + R"(],"ok":false,"warnings":[)" +
          wire::to_sorted_text(warning) + "]}");
  // A default-constructed result is a passing one: `ok` is true with nothing checked and both
  // lists empty. Code that finds a conflict must therefore clear the flag itself, as the record
  // above does with an explicit false.
  checks::expect_forms(EtcClobberCheckResult{}, R"({"ok":true,"checked":0,"conflicts":[],"warnings":[]})",
                       R"({"checked":0,"conflicts":[],"ok":true,"warnings":[]})");
  // One target and one failure give each list an element with several keys. In the sorted text the
  // lists change places too, as `failures` sorts before `ok` and `targets`.
  checks::expect_forms(
      AppManagementCheckResult{
          false, 1, {{"u", "/Applications/Home Manager Apps", {"A.app"}}}, {{"u", "A.app", "denied"}}},
      R"({"ok":false,"checked":1,"targets":[{"user":"u","directory":"/Applications/Home Manager Apps","appBundles":["A.app"]}],)"
      R"("failures":[{"user":"u","appBundle":"A.app","error":"denied"}]})",
      R"({"checked":1,"failures":[{"appBundle":"A.app","error":"denied","user":"u"}],"ok":false,)"
      R"("targets":[{"appBundles":["A.app"],"directory":"/Applications/Home Manager Apps","user":"u"}]})");
  // The wire form of the variants is snake_case, while the debug text keeps the variant name as
  // declared. The two must not be swapped, because the front end receives the first.
  EXPECT_EQ(wire::to_text(EtcClobberConflictKind::UnrecognizedContent), R"("unrecognized_content")");
  EXPECT_EQ(wire::debug_text(EtcClobberConflictKind::NonRegularTarget), "NonRegularTarget");

  wire::TypeCollection types;
  // Describing just the two results must also bring in the types they refer to. The lookups below
  // rely on this: neither the conflict kind, the managed root nor the probe failure is described
  // directly.
  wire::describe<EtcClobberCheckResult>(types);
  wire::describe<AppManagementCheckResult>(types);
  const auto* kind = types.find("EtcClobberConflictKind");
  ASSERT_NE(kind, nullptr);
  // The count is a fatal check because index 2 is read right after it. The expected text keeps the
  // space that follows the comment marker.
  ASSERT_EQ(kind->variants.size(), 3u);
  EXPECT_EQ(kind->variants[2].doc, " Existing path could not be inspected or hashed by ravlin.");
  EXPECT_NE(types.find("ManagedFileRoot"), nullptr);
  EXPECT_NE(types.find("AppManagementProbeFailure"), nullptr);
  const auto* result = types.find("EtcClobberCheckResult");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->fields[1].type, wire::DataType::of(wire::DataType::Kind::Number));
}

}  // namespace
}  // namespace ravlin::shared_types
