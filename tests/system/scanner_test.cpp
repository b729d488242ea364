/*
 * Checks how macOS preference domains become settings that can be compared, adopted or suggested.
 * An exported property list is turned into a map from key to text, and the catalogue row of an
 * option then decides how that text is compared with the factory value or converted to JSON. Tests
 * that run the `defaults` program put a fake one in a sandbox first, so the results do not depend
 * on the machine's own preferences. Throughout, a domain that cannot be read must stay an error
 * and must not pass for one without settings.
 */
#include "system/scanner.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "mac_fixture.hpp"
#include "system/nix/fixture.hpp"
#include "wire/codec.hpp"

namespace ravlin::system::scanner {
namespace {

using test::xml_plist;

// Pins the catalogue's contents, so adding or removing a row means updating the total, the count
// of its kind and the size of its domain together. The kinds add up as 92 + 20 + 7 + 18 + 1 = 138,
// and so do the sizes below.
TEST(DefaultsCatalogue, HoldsEighteenDomainsAndTheirRows) {
  const auto& domains = catalogue();
  // Must be an ASSERT: the checks further down index domains by position, up to 16, and would read
  // past the end of a shorter list.
  ASSERT_EQ(domains.size(), 18u);
  std::map<ValueKind, int> kinds;
  std::set<std::string> options;
  std::size_t rows = 0;
  for (const auto& d : domains) {
    for (const auto& r : d.rows) {
      ++rows;
      ++kinds[r.kind];
      // insert reports false for an option already in the set, so a row listed twice fails here,
      // even when the two rows sit in different domains.
      EXPECT_TRUE(options.insert(r.nix_option).second) << r.nix_option;
      EXPECT_FALSE(r.label.empty()) << r.nix_option;
      // Checks both directions: an IntegerChoice row must have choices, and a row of another kind
      // must have none.
      EXPECT_EQ(r.choices.empty(), r.kind != ValueKind::IntegerChoice) << r.nix_option;
    }
  }
  EXPECT_EQ(rows, 138u);
  EXPECT_EQ(kinds[ValueKind::Boolean], 92);
  EXPECT_EQ(kinds[ValueKind::Integer], 20);
  EXPECT_EQ(kinds[ValueKind::Float], 7);
  EXPECT_EQ(kinds[ValueKind::Text], 18);
  EXPECT_EQ(kinds[ValueKind::IntegerChoice], 1);

  // Position matters as well as size, since entry i here is compared with domain i of the
  // catalogue.
  const std::vector<std::pair<std::string_view, std::size_t>> sizes = {
      {"com.apple.dock", 22},
      {"com.apple.finder", 11},
      {"NSGlobalDomain", 42},
      {"com.apple.AppleMultitouchTrackpad", 9},
      {"com.apple.screencapture", 4},
      {"com.apple.loginwindow", 10},
      {"com.apple.screensaver", 2},
      {"com.apple.spaces", 1},
      {"com.apple.WindowManager", 9},
      {"com.apple.controlcenter", 6},
      {"com.apple.menuextra.clock", 6},
      {"com.apple.HIToolbox", 1},
      {"com.apple.universalaccess", 5},
      {"com.apple.LaunchServices", 1},
      {"com.apple.ActivityMonitor", 5},
      {"com.apple.SoftwareUpdate", 1},
      {"com.apple.driver.AppleBluetoothMultitouch.mouse", 1},
      {"com.apple.smb.server", 2}};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(domains[i].domain, sizes[i].first);
    EXPECT_EQ(domains[i].rows.size(), sizes[i].second) << sizes[i].first;
  }

  // Spot checks by index, so inserting a row ahead of one of these breaks them. They cover options
  // whose path does not follow from the domain name, such as com.apple.menuextra.clock, which maps
  // to menuExtraClock, and one whose last part needs quotes because it contains dots.
  const auto& global = domains[2].rows;
  EXPECT_EQ(global[38].nix_option, "system.defaults.NSGlobalDomain.\"com.apple.swipescrolldirection\"");
  EXPECT_EQ(global[9].label, "Show all filename extensions (global)");
  EXPECT_EQ(global[9].category, "Global");
  EXPECT_EQ(domains[0].rows[0].nix_option, "system.defaults.dock.autohide");
  EXPECT_EQ(domains[0].rows[0].label, "Automatically hide the Dock");
  EXPECT_EQ(domains[10].rows[3].nix_option, "system.defaults.menuExtraClock.ShowDate");
  EXPECT_EQ(domains[10].rows[3].label, "Show date in menu bar (0=when space, 1=always, 2=never)");
  EXPECT_EQ(domains[16].rows[0].nix_option, "system.defaults.magicmouse.MouseButtonMode");
  // An empty factory text and kNoFactoryValue are different things: the first is a value to
  // compare with, the second says there is none.
  EXPECT_EQ(domains[5].rows[2].default_text, "");
  EXPECT_EQ(domains[9].rows[1].default_text, kNoFactoryValue);
}

// Covers one value of each property list type plus a key given twice. The integer
// 18446744073709551615 is the largest unsigned 64-bit value and would not fit a signed one.
TEST(DefaultsSnapshot, ScalarsAsTextTheRestLeftOut) {
  const auto snapshot = snapshot_of(xml_plist({
      {"yes", "<true/>"},
      {"no", "<false/>"},
      {"count", "<integer>-12</integer>"},
      {"big", "<integer>18446744073709551615</integer>"},
      {"whole", "<real>1</real>"},
      {"fraction", "<real>0.24</real>"},
      {"large", "<real>1e20</real>"},
      {"tiny", "<real>0.000001</real>"},
      {"text", "<string>  spaced  </string>"},
      {"list", "<array><string>a</string></array>"},
      {"map", "<dict/>"},
      {"bytes", "<data>AAEC</data>"},
      {"when", "<date>2024-01-01T00:00:00Z</date>"},
      {"text", "<string>later</string>"},
  }));
  ASSERT_TRUE(snapshot) << snapshot.error().full_message();
  // Reals are written without an exponent or a needless fraction: 1 gives "1" and 1e20 gives all
  // its digits. Strings and numbers share one text form, while the array, dictionary, data and
  // date entries are missing altogether. For the repeated key "text" the later value wins, which
  // also drops the spaced one.
  EXPECT_EQ(*snapshot, (DomainSnapshot{{"yes", "true"},
                                       {"no", "false"},
                                       {"count", "-12"},
                                       {"big", "18446744073709551615"},
                                       {"whole", "1"},
                                       {"fraction", "0.24"},
                                       {"large", "100000000000000000000"},
                                       {"tiny", "0.000001"},
                                       {"text", "later"}}));
  // A list that is no dictionary, or that the reader refuses, is an error
  // (never an empty list of settings), and never ends the program.
  EXPECT_EQ(snapshot_of("<plist><array><true/></array></plist>").error().message(),
            "the exported property list is no dictionary");
  // The arrays are opened and not closed, 100,000 of them, far past the 200 levels the reader
  // accepts.
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "<array>";
  // Strings holding a NUL are built with an explicit length, because construction from a plain
  // literal would stop at the NUL. For example, 18 is 8 for the opening tag, 1 for the NUL and 9
  // for the closing tag.
  for (const std::string& refused :
       {std::string("not a plist"), xml_plist({{"a", "<true/>"}, {std::string("b\0c", 3), "<true/>"}}),
        xml_plist({{"a", std::string("<string>\0</string>", 18)}}), xml_plist({{"a", "<true/>"}, {"b", deep}})}) {
    const auto read = snapshot_of(refused);
    // Only the first 60 characters are printed, as the nested case is hundreds of kilobytes long.
    ASSERT_FALSE(read) << refused.substr(0, 60);
    EXPECT_TRUE(read.error().message().starts_with("the exported property list does not read: "))
        << read.error().message();
  }
}

// Runs read_domain against a folder where each domain is a file named after it with .plist added.
// The fake program is then replaced step by step to cover the ways an export can fail.
TEST(DefaultsSnapshot, ReadsThroughTheDefaultsProgram) {
  nix::test::NixSandbox sandbox;
  sandbox.use_fake_bin();
  testing::TempDir domains;
  domains.write("com.apple.finder.plist", xml_plist({{"ShowPathbar", "<true/>"}}));
  domains.write("broken.plist", "garbage");
  domains.write("nul.plist",
                xml_plist({{"ShowPathbar", "<true/>"}, {"Name", std::string("<string>a\0</string>", 19)}}));
  sandbox.fake("defaults", test::fake_defaults_script(domains.path()));
  EXPECT_EQ(read_domain("com.apple.finder").value(), (DomainSnapshot{{"ShowPathbar", "true"}}));
  // A domain nothing ever wrote holds no settings.
  EXPECT_EQ(read_domain("com.apple.unknown").value(), DomainSnapshot{});
  // An export that fails otherwise, or prints no usable list, is an error.
  for (const char* domain : {"broken", "nul"}) {
    const auto read = read_domain(domain);
    ASSERT_FALSE(read) << domain;
    EXPECT_TRUE(read.error().message().starts_with(
        fmt::format("could not read the macOS defaults of {}: the exported property list does not read: ", domain)))
        << read.error().message();
  }
  // What the program writes to stderr is appended after the exit code, without its final newline.
  sandbox.fake("defaults", "echo 'defaults: Could not write domain' >&2; exit 1\n");
  EXPECT_EQ(read_domain("com.apple.dock").error().message(),
            "could not read the macOS defaults of com.apple.dock: defaults exited with code 1: defaults: Could not "
            "write domain");
  // With nothing on stderr the message ends at the code, with no dangling colon.
  sandbox.fake("defaults", "exit 3\n");
  EXPECT_EQ(read_domain("com.apple.dock").error().message(),
            "could not read the macOS defaults of com.apple.dock: defaults exited with code 3");
  // Now the program cannot be started at all. PATH is narrowed to the emptied folder, since
  // otherwise the real `defaults` of a Mac would be found and would answer.
  std::filesystem::remove(sandbox.fake_bin() / "defaults");
  ravlin::testing::ScopedEnv env;
  env.set("PATH", sandbox.fake_bin().string());
  EXPECT_TRUE(read_domain("com.apple.dock")
                  .error()
                  .message()
                  .starts_with("could not read the macOS defaults of com.apple.dock: "));
}

// After trimming and ignoring case, 1, yes and true count as true. Other text is false and not an
// error, including the empty string, "2" and words that merely begin alike.
TEST(DefaultsValues, NormalizeBool) {
  for (const char* t : {"1", "YES", " true ", "True", "yes\n"}) EXPECT_EQ(normalize_bool(t), "true") << t;
  for (const char* f : {"no", "0", "", "off", "2", "truthy"}) EXPECT_EQ(normalize_bool(f), "false") << f;
}

// Finds a row by its full option path, going through the same split and lookup that callers use.
// It throws when there is no row, so a misspelt option in a test table fails with its name instead
// of dereferencing null.
const CatalogueRow& row(std::string_view option) {
  const auto parts = split_option_path(option);
  const CatalogueRow* r = parts ? find_row(parts->first, parts->second) : nullptr;
  if (r == nullptr) throw std::runtime_error("no row " + std::string(option));
  return *r;
}

TEST(DefaultsValues, DifferenceByKind) {
  struct Case {
    std::string_view option;
    std::string_view current;
    bool differs;
  };
  // The kind of the row sets the reading. Integers accept a sign, so "+48" equals 48, while text
  // that does not parse counts as 0: that differs from a tile size of 48 but matches a gesture
  // whose factory value is 0. Text is trimmed but keeps its case, so " bottom " is unchanged and
  // "Bottom" is not. Blank text equals a factory value of null.
  const std::vector<Case> cases = {
      {"system.defaults.NSGlobalDomain.AppleInterfaceStyle", "Dark", true},
      {"system.defaults.NSGlobalDomain.AppleInterfaceStyle", " \t", false},
      {"system.defaults.controlcenter.Bluetooth", "false", true},  // no factory value: tested before the kind
      {"system.defaults.dock.autohide", "1", true},
      {"system.defaults.dock.autohide", "NO", false},
      {"system.defaults.dock.launchanim", "YES", false},
      {"system.defaults.dock.tilesize", "+48", false},
      {"system.defaults.dock.tilesize", "48.0", true},  // not an integer: reads as 0
      {"system.defaults.trackpad.TrackpadThreeFingerTapGesture", "word", false},
      {"system.defaults.trackpad.TrackpadThreeFingerTapGesture", "-", false},
      {"system.defaults.trackpad.TrackpadThreeFingerTapGesture", "99999999999999999999", false},  // overflow: 0
      {"system.defaults.hitoolbox.AppleFnUsageType", " 2 ", false},
      {"system.defaults.hitoolbox.AppleFnUsageType", "3", true},
      {"system.defaults.dock.autohide-delay", "0.2405", false},
      {"system.defaults.dock.autohide-delay", "0.25", true},
      {"system.defaults.NSGlobalDomain.\"com.apple.trackpad.scaling\"", "1", false},
      {"system.defaults.NSGlobalDomain.\"com.apple.trackpad.scaling\"", "fast", true},  // unreadable: 0.0
      {"system.defaults.dock.orientation", " bottom ", false},
      {"system.defaults.dock.orientation", "Bottom", true},
      {"system.defaults.loginwindow.LoginwindowText", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(differs_from_default(row(c.option), c.current), c.differs) << c.option << " " << c.current;
}

// The quotes stay on the last part, because the catalogue is searched with them. A path without a
// dot has no parent and yields nullopt. The results are views, so the text passed in must outlive
// them.
TEST(DefaultsValues, SplitAtTheLastDotOutsideQuotes) {
  EXPECT_EQ(split_option_path("system.defaults.dock.autohide"),
            (std::pair<std::string_view, std::string_view>{"system.defaults.dock", "autohide"}));
  EXPECT_EQ(split_option_path("system.defaults.NSGlobalDomain.\"com.apple.swipescrolldirection\""),
            (std::pair<std::string_view, std::string_view>{"system.defaults.NSGlobalDomain",
                                                           "\"com.apple.swipescrolldirection\""}));
  EXPECT_EQ(split_option_path("nodots"), std::nullopt);
}

TEST(DefaultsValues, ConversionToTheOptionsJson) {
  struct Case {
    std::string_view parent, last, current, json;
  };
  // Text that does not fit its kind is kept as a JSON string, except for booleans, where "maybe"
  // becomes false. "inf" parses as a float but JSON has no such number. 4294967296 is 2 to the
  // power 32 and would wrap to choice 0 if cut to 32 bits, so it must stay text. Blank becomes
  // null for the options that can be unset. Plain strings keep their spaces, unlike in the
  // comparison with the factory value.
  const std::vector<Case> cases = {
      {"system.defaults.dock", "autohide", " Yes", "true"},
      {"system.defaults.dock", "autohide", "maybe", "false"},
      {"system.defaults.dock", "tilesize", " 36 ", "36"},
      {"system.defaults.dock", "tilesize", "big", "\"big\""},
      {"system.defaults.dock", "autohide-delay", "0.5", "0.5"},
      {"system.defaults.dock", "autohide-delay", "inf", "\"inf\""},
      {"system.defaults.dock", "autohide-delay", "soon", "\"soon\""},
      {"system.defaults.hitoolbox", "AppleFnUsageType", "2", "\"Show Emoji & Symbols\""},
      {"system.defaults.hitoolbox", "AppleFnUsageType", "7", "\"7\""},
      {"system.defaults.hitoolbox", "AppleFnUsageType", "4294967296", "\"4294967296\""},
      {"system.defaults.NSGlobalDomain", "AppleInterfaceStyle", "  ", "null"},
      {"system.defaults.NSGlobalDomain", "AppleInterfaceStyle", "Dark", "\"Dark\""},
      {"system.defaults.NSGlobalDomain", "\"com.apple.mouse.tapBehavior\"", "", "null"},
      {"system.defaults.NSGlobalDomain", "\"com.apple.mouse.tapBehavior\"", "1", "1"},
      {"system.defaults.NSGlobalDomain", "\"com.apple.swipescrolldirection\"", "0", "false"},
      {"system.defaults.NSGlobalDomain", "com.apple.swipescrolldirection", "0", "\"0\""},  // unquoted: no row
      {"system.defaults.dock", "orientation", " left ", "\" left \""},
      {"system.activationScripts", "postActivation", " x ", "\" x \""},
  };
  for (const auto& c : cases) {
    // The call takes the current value first, while the table lists it after the path parts. All
    // three have the same type, so a swap would still compile.
    EXPECT_EQ(wire::dump(system_default_current_value_to_json(c.current, c.parent, c.last)), c.json)
        << c.parent << " " << c.last << " " << c.current;
  }
}

// The conversion above passes text through for options it has no row for, so adoption needs its
// own check against the catalogue. The value adopted is the current one, 36, and not the factory's
// 48. The key "x" has no dot to split at and gets the same refusal as an unknown option.
TEST(DefaultsValues, AdoptionTakesOnlyCatalogueOptions) {
  auto ok = adoptable_default_value({"system.defaults.dock.tilesize", "Dock icon size", "Dock", "36", "48"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, wire::Value(36));
  for (const std::string key : {"system.activationScripts.postActivation.text", "system.defaults.dock.unknown", "x"}) {
    auto refused = adoptable_default_value({key, "l", "c", "v", "d"});
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().message(), "'" + key + "' is not a catalogued macOS default");
  }
}

// recommend_prompt against a fake `defaults` serving these domains.
std::optional<shared_types::RecommendedPrompt> recommended(
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& domains,
    std::string* asked = nullptr) {
  nix::test::NixSandbox sandbox;
  sandbox.use_fake_bin();
  testing::TempDir folder;
  // A domain left out of the map gets no file, so it reads as holding no settings and not as an
  // error.
  for (const auto& [domain, entries] : domains) folder.write(domain + ".plist", xml_plist(entries));
  sandbox.fake("defaults", test::fake_defaults_script(folder.path(), folder / "asked"));
  auto prompt = recommend_prompt();
  // The log gets one line for each domain asked for. It has to be read after recommend_prompt has
  // run and before the folder goes out of scope.
  if (asked != nullptr) *asked = folder.read("asked");
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. On an error the caller receives nullopt, the same as for "nothing to
  // suggest", but the test is already marked as failed.
  EXPECT_TRUE(prompt) << prompt.error().full_message();
  return prompt.value_or(std::nullopt);
}

// A domain that cannot be read is no setting that is off: no suggestion is
// made from it.
TEST(DefaultsPrompt, ADomainThatCannotBeReadIsTheError) {
  nix::test::NixSandbox sandbox;
  sandbox.use_fake_bin();
  sandbox.fake("defaults", "echo 'defaults: Could not read domain' >&2; exit 1\n");
  // The Finder domain is the first one read, so it is the one named in the error.
  const auto prompt = recommend_prompt();
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().message(),
            "could not read the macOS defaults of com.apple.finder: defaults exited with code 1: defaults: Could not "
            "read domain");
}

TEST(DefaultsPrompt, FirstSuggestionWithAFailingCheck) {
  // A suggestion can carry more than one check, and a single failing one is enough: the path bar
  // is on, yet the suggestion stands because the status bar is off.
  const auto pathbar_only = recommended(
      {{"com.apple.finder", {{"ShowPathbar", "<true/>"}, {"ShowStatusBar", "<false/>"}}}});
  EXPECT_EQ(pathbar_only,
            (shared_types::RecommendedPrompt{"finder_pathbar", "Enable the Finder path bar and status bar"}));

  // The integer 1 counts as on, so the first suggestion is settled and the next one is returned.
  const auto both = recommended(
      {{"com.apple.finder", {{"ShowPathbar", "<true/>"}, {"ShowStatusBar", "<integer>1</integer>"}}}});
  EXPECT_EQ(both, (shared_types::RecommendedPrompt{"show_extensions", "Show all file extensions in Finder"}));

  // Satisfies every check, mixing the forms macOS may store: "YES" for on and the integer 0 for
  // off. The result is then a success without a suggestion.
  const auto all_set = recommended({
      {"com.apple.finder",
       {{"ShowPathbar", "<true/>"},
        {"ShowStatusBar", "<true/>"},
        {"AppleShowAllExtensions", "<true/>"},
        {"_FXSortFoldersFirst", "<string>YES</string>"}}},
      {"NSGlobalDomain",
       {{"AppleShowAllExtensions", "<true/>"},
        {"NSAutomaticSpellingCorrectionEnabled", "<false/>"},
        {"NSAutomaticCapitalizationEnabled", "<integer>0</integer>"}}},
      {"com.apple.dock", {{"autohide", "<true/>"}}},
      {"com.apple.AppleMultitouchTrackpad", {{"Clicking", "<true/>"}}},
  });
  EXPECT_EQ(all_set, std::nullopt);
}

TEST(DefaultsPrompt, AMissingKeyFailsItsCheck) {
  // Everything holds except the last check, whose key macOS never wrote.
  std::string asked;
  // Differs from the fully set case in lacking NSAutomaticCapitalizationEnabled. That check wants
  // the setting off, and a missing key must not be taken for off.
  const auto last = recommended(
      {
          {"com.apple.finder",
           {{"ShowPathbar", "<true/>"},
            {"ShowStatusBar", "<true/>"},
            {"AppleShowAllExtensions", "<true/>"},
            {"_FXSortFoldersFirst", "<true/>"}}},
          {"NSGlobalDomain",
           {{"AppleShowAllExtensions", "<true/>"}, {"NSAutomaticSpellingCorrectionEnabled", "<false/>"}}},
          {"com.apple.dock", {{"autohide", "<true/>"}}},
          {"com.apple.AppleMultitouchTrackpad", {{"Clicking", "<true/>"}}},
      },
      &asked);
  ASSERT_TRUE(last);
  // The spelling key is already off, so the suggestion comes from the missing capitalization key
  // alone.
  EXPECT_EQ(last->id, "disable_autocorrect");
  // Each domain is read once, however many checks look at it.
  EXPECT_EQ(asked, "com.apple.finder\nNSGlobalDomain\ncom.apple.dock\ncom.apple.AppleMultitouchTrackpad\n");
}

}  // namespace
}  // namespace ravlin::system::scanner
