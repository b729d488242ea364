// The defaults scan end to end: a fake `defaults` serving the fixture
// domains and Debian's nix evaluating the fixture configuration offline.
#include <gtest/gtest.h>

#include "mac_fixture.hpp"
#include "system/nix/fixture.hpp"
#include "system/scanner.hpp"
#include "wire/codec.hpp"

namespace ravlin::system::scanner {
namespace {

using shared_types::SystemDefault;

// Supplies both sides of a scan that succeeds: the fake program answers with the fixture domains
// and the fixture flake holds the declared settings. The flake is created in the constructor body
// because it needs the sandbox, with its fake bin folder and program set up first. Keep the object
// alive for the whole scan, since config leads to what its sandbox made.
struct ScanWorld {
  nix::test::NixSandbox sandbox;
  std::filesystem::path config;
  ScanWorld() {
    sandbox.use_fake_bin();
    sandbox.fake("defaults", test::fake_defaults_script(test::fixture("defaults")));
    config = sandbox.flake("config", {{"flake.nix", test::fixture_text("defaults/flake.nix")}});
  }
};

TEST(DefaultsScan, ReportsUndeclaredSettingsThatDifferFromTheFactory) {
  ScanWorld world;
  const auto found = scan_system_defaults("my.host", world.config.string());
  ASSERT_TRUE(found) << found.error().full_message();
  const auto& scan = *found;
  // Declared with a value: dock.autohide, dock.tilesize, finder.ShowPathbar,
  // controlcenter.Sound; declared null counts as undeclared, and so does
  // every setting of an attribute set the host does not have (the fixture
  // lacks most of them, as an older nix-darwin would).
  EXPECT_EQ(scan.total_scanned, 134u);
  // The comparison includes order, so rows must come in catalogue order: Dock, Finder, global,
  // trackpad, Control Center, keyboard. The total of 134 is the 138 catalogue rows less the four
  // declared with a value; undeclared rows that match the factory are counted there but not listed
  // here. Current values keep the text that was read: BatteryShowPercentage stays "YES" and is not
  // rewritten as "true".
  const std::vector<SystemDefault> expected = {
      {"system.defaults.dock.autohide-time-modifier", "Speed of the Dock's hide and show animation", "Dock", "0.25",
       "0.5"},
      {"system.defaults.dock.orientation", "Position of the Dock on screen", "Dock", "left", "bottom"},
      {"system.defaults.dock.show-recents", "Show recent applications in the Dock", "Dock", "false", "true"},
      {"system.defaults.dock.wvous-br-corner", "Action of the bottom-right hot corner", "Dock", "14", "1"},
      {"system.defaults.finder.FXPreferredViewStyle", "Default view style of Finder windows", "Finder", "Nlsv", "icnv"},
      {"system.defaults.NSGlobalDomain.AppleInterfaceStyle", "Use the dark appearance", "Global", "Dark", "__NULL__"},
      {"system.defaults.NSGlobalDomain.AppleMeasurementUnits", "Measurement units", "Global", "Inches", "Centimeters"},
      {"system.defaults.NSGlobalDomain.AppleShowAllExtensions", "Show all filename extensions (global)", "Global",
       "true", "false"},
      {"system.defaults.NSGlobalDomain.KeyRepeat", "Key repeat rate", "Global", "2", "6"},
      {"system.defaults.NSGlobalDomain.NSAutomaticSpellingCorrectionEnabled", "Correct spelling automatically",
       "Global", "false", "true"},
      {"system.defaults.NSGlobalDomain.\"com.apple.sound.beep.volume\"", "Volume of alert sounds", "Global",
       "0.6065306597", "0.5"},
      {"system.defaults.NSGlobalDomain.\"com.apple.swipescrolldirection\"", "Natural scrolling direction", "Global",
       "false", "true"},
      {"system.defaults.trackpad.Clicking", "Tap to click on the trackpad", "Trackpad", "true", "false"},
      {"system.defaults.trackpad.SecondClickThreshold", "Force click pressure threshold", "Trackpad", "-1", "1"},
      {"system.defaults.trackpad.TrackpadThreeFingerDrag", "Drag with three fingers", "Trackpad", "true", "false"},
      {"system.defaults.controlcenter.BatteryShowPercentage", "Show the battery percentage in the menu bar",
       "Control Center", "YES", "false"},
      {"system.defaults.hitoolbox.AppleFnUsageType",
       "Fn key action (0='Do Nothing', 1='Change Input Source', 2='Show Emoji & Symbols', 3='Start Dictation')",
       "Keyboard", "0", "2"},
  };
  EXPECT_EQ(scan.defaults, expected);
  // Pins the JSON as well as the struct: the key names, their order within an entry, and the list
  // standing before the total. The two raw literals join into one string.
  EXPECT_TRUE(wire::to_text(scan).starts_with(
      R"({"defaults":[{"nixKey":"system.defaults.dock.autohide-time-modifier","label":"Speed of the Dock's hide and )"
      R"(show animation","category":"Dock","currentValue":"0.25","defaultValue":"0.5"},)"));
  EXPECT_TRUE(wire::to_text(scan).ends_with(R"(],"totalScanned":134})"));
}

// A declared set that cannot be evaluated fails the scan: taking it for
// "nothing declared" would offer settings the configuration already sets
// (dock.autohide, finder.ShowPathbar, controlcenter.Sound) for adoption again.
TEST(DefaultsScan, ADeclaredSetThatDoesNotEvaluateFailsTheScan) {
  ScanWorld world;
  // Here the host exists and the flake has a dock set, but nix evaluates lazily, so the throw
  // fires only when that set is asked for. The other case fails earlier, at the host's name.
  const auto throwing = world.sandbox.flake(
      "throwing", {{"flake.nix",
                    "{ outputs = { self }: { darwinConfigurations.\"my.host\".config.system.defaults = {\n"
                    "  dock = throw \"this attribute set cannot be evaluated\"; }; }; }\n"}});
  const struct {
    std::string host;
    std::filesystem::path config;
    std::string cause;  // a part of nix's complaint
  } cases[] = {
      {"no-such-host", world.config, "no-such-host"},
      {"my.host", throwing, "this attribute set cannot be evaluated"},
  };
  // Both causes must surface under the same prefix, which names system.defaults.dock as the set
  // being evaluated.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto scan = scan_system_defaults(c.host, c.config.string());
    ASSERT_FALSE(scan) << wire::to_text(*scan);
    const std::string message = scan.error().message();
    EXPECT_TRUE(message.starts_with(
        "could not evaluate the declared macOS defaults (system.defaults.dock): nix eval failed with exit code 1: "))
        << message;
    // Nix surrounds the cause with text of its own, so it is searched for anywhere in the message
    // instead of being compared whole.
    EXPECT_NE(message.find(c.cause), std::string::npos) << message;
  }
}

// The flake is the good one, so the failure can come only from the program. ScanWorld is not used
// because its fake program would answer properly. The message names com.apple.dock, the first
// domain of the catalogue, and ends at the exit code because the script prints nothing to stderr.
TEST(DefaultsScan, ADomainThatCannotBeReadFailsTheScan) {
  nix::test::NixSandbox sandbox;
  sandbox.use_fake_bin();
  sandbox.fake("defaults", "exit 1\n");
  const auto config = sandbox.flake("config", {{"flake.nix", test::fixture_text("defaults/flake.nix")}});
  const auto scan = scan_system_defaults("my.host", config.string());
  ASSERT_FALSE(scan) << wire::to_text(*scan);
  EXPECT_EQ(scan.error().message(), "could not read the macOS defaults of com.apple.dock: defaults exited with code 1");
}

}  // namespace
}  // namespace ravlin::system::scanner
