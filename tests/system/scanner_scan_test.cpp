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
  const auto scan = scan_system_defaults("my.host", world.config.string());
  // Declared with a value: dock.autohide, dock.tilesize, finder.ShowPathbar,
  // controlcenter.Sound; declared null counts as undeclared.
  EXPECT_EQ(scan.total_scanned, 134u);
  const std::vector<SystemDefault> expected = {
      {"system.defaults.dock.autohide-time-modifier", "Speed of the Dock's hide and show animation", "Dock", "0.25", "0.5"},
      {"system.defaults.dock.orientation", "Position of the Dock on screen", "Dock", "left", "bottom"},
      {"system.defaults.dock.show-recents", "Show recent applications in the Dock", "Dock", "false", "true"},
      {"system.defaults.dock.wvous-br-corner", "Action of the bottom-right hot corner", "Dock", "14", "1"},
      {"system.defaults.finder.FXPreferredViewStyle", "Default view style of Finder windows", "Finder", "Nlsv", "icnv"},
      {"system.defaults.NSGlobalDomain.AppleInterfaceStyle", "Use the dark appearance", "Global", "Dark", "__NULL__"},
      {"system.defaults.NSGlobalDomain.AppleMeasurementUnits", "Measurement units", "Global", "Inches", "Centimeters"},
      {"system.defaults.NSGlobalDomain.AppleShowAllExtensions", "Show all filename extensions (global)", "Global", "true",
       "false"},
      {"system.defaults.NSGlobalDomain.KeyRepeat", "Key repeat rate", "Global", "2", "6"},
      {"system.defaults.NSGlobalDomain.NSAutomaticSpellingCorrectionEnabled", "Correct spelling automatically", "Global",
       "false", "true"},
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
  EXPECT_TRUE(wire::to_text(scan).starts_with(
      R"({"defaults":[{"nixKey":"system.defaults.dock.autohide-time-modifier","label":"Speed of the Dock's hide and )"
      R"(show animation","category":"Dock","currentValue":"0.25","defaultValue":"0.5"},)"));
  EXPECT_TRUE(wire::to_text(scan).ends_with(R"(],"totalScanned":134})"));
}

TEST(DefaultsScan, AConfigurationThatDoesNotEvaluateDeclaresNothing) {
  ScanWorld world;
  const auto scan = scan_system_defaults("no-such-host", world.config.string());
  EXPECT_EQ(scan.total_scanned, 138u);
  // Now the declared settings that macOS holds with other values show too:
  // dock.autohide, finder.ShowPathbar and controlcenter.Sound.
  std::vector<std::string> keys;
  for (const auto& d : scan.defaults) keys.push_back(d.nix_key);
  EXPECT_EQ(keys.size(), 20u);
  EXPECT_EQ(keys.front(), "system.defaults.dock.autohide");
  EXPECT_NE(std::ranges::find(keys, "system.defaults.controlcenter.Sound"), keys.end());
}

TEST(DefaultsScan, WithoutTheDefaultsProgramNothingIsReportedButRowsAreCounted) {
  nix::test::NixSandbox sandbox;
  sandbox.use_fake_bin();
  sandbox.fake("defaults", "exit 1\n");
  const auto config = sandbox.flake("config", {{"flake.nix", test::fixture_text("defaults/flake.nix")}});
  const auto scan = scan_system_defaults("my.host", config.string());
  EXPECT_TRUE(scan.defaults.empty());
  EXPECT_EQ(scan.total_scanned, 134u);
}

}  // namespace
}  // namespace ravlin::system::scanner
