// The macOS defaults catalogue: the settings nix-darwin can manage under
// `system.defaults`, each with its macOS factory value, and the checks
// behind the suggested prompts.
#include "system/scanner.hpp"

namespace ravlin::system::scanner {

namespace {

using K = ValueKind;
// One-letter names for the kinds, used in the table below. The letter decides how
// differs_from_default compares a row and how convert turns its text into JSON, so a wrong one
// still compiles but changes both: with T instead of F, a stored "0.239999" would differ from
// "0.24".
constexpr K B = K::Boolean, I = K::Integer, F = K::Float, T = K::Text, C = K::IntegerChoice;

// The table fills this struct by position, in the order key, kind, factory text, label. The
// factory text and the label have the same type, so swapping them compiles without complaint and
// makes the scanner compare current values with the label. The order also differs from
// CatalogueRow, where the label comes before the factory text and the kind is last.
struct RawRow {
  // The name exactly as macOS stores it, without Nix quotes. It is looked up as it stands both in
  // the domain's snapshot and in the keys that the host declares, so case and punctuation must
  // match.
  std::string_view key;
  K kind;
  std::string_view default_text;
  std::string_view label;
  // Borrowed, so the list must live at least until catalogue() has copied it. Null leaves the
  // finished row with no choices, and a C row would then never find a label and would convert to
  // plain text.
  const std::vector<Choice>* choices = nullptr;  // IntegerChoice rows
};

// A domain and what its rows have in common. catalogue() spreads the attribute set and the
// category over the rows, because CatalogueRow carries both itself, the attribute set as part of
// its option path.
struct RawDomain {
  std::string_view domain;
  // This can differ from the domain: com.apple.AppleMultitouchTrackpad is managed as "trackpad".
  // It must hold no dot, because the scanner gets the set back by cutting the option path at its
  // dots; a set named "a.b" would come back as "a".
  std::string_view attribute_set;  // below system.defaults
  std::string_view category;
  // Must not be empty: attribute_set_of in the scanner takes the first row without checking that
  // there is one. The order here is the order in which findings are reported.
  std::vector<RawRow> rows;
};

// The source table, from which catalogue() makes the rows that the scanner uses. To add a setting,
// put a row under its domain; the option path follows from the attribute set and the key. The same
// key may appear in two domains, as AppleShowAllExtensions does under Finder and NSGlobalDomain,
// because the sets keep the option paths apart. Within one set a key should appear once, since
// find_row stops at the first match.
const std::vector<RawDomain>& raw_catalogue() {
  // Static because a row of the table below keeps a pointer to it, and declared first so that it
  // is built before the table. The numbers are matched by value, not by position, so gaps or
  // another order would do no harm, but a label must be text that the Nix option accepts, as
  // convert passes it on.
  static const std::vector<Choice> fn_usage_choices = {
      {0, "Do Nothing"}, {1, "Change Input Source"}, {2, "Show Emoji & Symbols"}, {3, "Start Dictation"}};
  // Each factory text is what a current value is measured against. With tilesize at "48", a stored
  // 48 is left out and a stored 64 is reported with 48 as its default. For
  // com.apple.mouse.tapBehavior, which has no factory value, a stored 1 and a stored 0 are both
  // reported. Changing a text here therefore changes what users are offered.
  static const std::vector<RawDomain> domains = {
      {"com.apple.dock",
       "dock",
       "Dock",
       {
           {"autohide", B, "false", "Automatically hide the Dock"},
           {"autohide-delay", F, "0.24", "Delay before the hidden Dock appears"},
           {"autohide-time-modifier", F, "0.5", "Speed of the Dock's hide and show animation"},
           {"expose-group-apps", B, "false", "Group windows by application in Mission Control"},
           {"largesize", I, "64", "Size of magnified Dock icons"},
           {"launchanim", B, "true", "Animate opening applications"},
           {"magnification", B, "false", "Magnify Dock icons on hover"},
           {"mineffect", T, "genie", "Effect used when minimizing windows"},
           {"minimize-to-application", B, "false", "Minimize windows into their application's icon"},
           {"mru-spaces", B, "true", "Rearrange Spaces based on most recent use"},
           {"orientation", T, "bottom", "Position of the Dock on screen"},
           {"persistent-apps", T, kNoFactoryValue, "Persistent Dock apps (managed)"},
           {"persistent-others", T, kNoFactoryValue, "Persistent Dock folders (managed)"},
           {"show-process-indicators", B, "true", "Show indicators for open applications"},
           {"show-recents", B, "true", "Show recent applications in the Dock"},
           {"showhidden", B, "false", "Make icons of hidden applications translucent"},
           {"static-only", B, "false", "Show only open applications in the Dock"},
           {"tilesize", I, "48", "Size of Dock icons"},
           {"wvous-bl-corner", I, "1", "Action of the bottom-left hot corner"},
           {"wvous-br-corner", I, "1", "Action of the bottom-right hot corner"},
           {"wvous-tl-corner", I, "1", "Action of the top-left hot corner"},
           {"wvous-tr-corner", I, "1", "Action of the top-right hot corner"},
       }},
      {"com.apple.finder",
       "finder",
       "Finder",
       {
           {"AppleShowAllExtensions", B, "false", "Show all filename extensions in Finder"},
           {"AppleShowAllFiles", B, "false", "Show hidden files in Finder"},
           {"CreateDesktop", B, "true", "Show icons on the desktop"},
           {"FXDefaultSearchScope", T, "SCev", "Where Finder searches by default"},
           {"FXEnableExtensionChangeWarning", B, "true", "Warn before changing a file extension"},
           {"FXPreferredViewStyle", T, "icnv", "Default view style of Finder windows"},
           {"QuitMenuItem", B, "false", "Allow quitting Finder via ⌘Q"},
           {"ShowPathbar", B, "false", "Show the path bar in Finder windows"},
           {"ShowStatusBar", B, "false", "Show the status bar in Finder windows"},
           {"_FXShowPosixPathInTitle", B, "false", "Show the full POSIX path in the Finder window title"},
           {"_FXSortFoldersFirst", B, "false", "Keep folders on top when sorting by name"},
       }},
      {"NSGlobalDomain",
       "NSGlobalDomain",
       "Global",
       {
           {"AppleEnableMouseSwipeNavigateWithScrolls", B, "true", "Swipe between pages with the mouse"},
           {"AppleEnableSwipeNavigateWithScrolls", B, "true", "Swipe between pages with the trackpad"},
           {"AppleICUForce24HourTime", B, "false", "Use 24-hour time"},
           {"AppleInterfaceStyle", T, kNoFactoryValue, "Use the dark appearance"},
           {"AppleInterfaceStyleSwitchesAutomatically", B, "false",
            "Switch between light and dark appearance automatically"},
           {"AppleMeasurementUnits", T, "Centimeters", "Measurement units"},
           {"AppleMetricUnits", I, "1", "Use the metric system"},
           {"ApplePressAndHoldEnabled", B, "true", "Show the accents menu when holding a key"},
           {"AppleScrollerPagingBehavior", B, "false", "Jump to the spot that is clicked in the scroll bar"},
           {"AppleShowAllExtensions", B, "false", "Show all filename extensions (global)"},
           {"AppleShowScrollBars", T, "Automatic", "When to show scroll bars"},
           {"AppleTemperatureUnit", T, "Celsius", "Temperature unit"},
           {"AppleWindowTabbingMode", T, "always", "Prefer tabs when opening documents"},
           {"InitialKeyRepeat", I, "25", "Delay until a held key repeats"},
           {"KeyRepeat", I, "6", "Key repeat rate"},
           {"NSAutomaticCapitalizationEnabled", B, "true", "Capitalize words automatically"},
           {"NSAutomaticDashSubstitutionEnabled", B, "true", "Replace double hyphens with dashes"},
           {"NSAutomaticInlinePredictionEnabled", B, "true", "Show inline predictive text"},
           {"NSAutomaticPeriodSubstitutionEnabled", B, "true", "Add a period with a double space"},
           {"NSAutomaticQuoteSubstitutionEnabled", B, "true", "Use smart quotes"},
           {"NSAutomaticSpellingCorrectionEnabled", B, "true", "Correct spelling automatically"},
           {"NSAutomaticWindowAnimationsEnabled", B, "true", "Animate opening and closing windows"},
           {"NSDisableAutomaticTermination", B, "false", "Keep macOS from quitting idle applications"},
           {"NSDocumentSaveNewDocumentsToCloud", B, "true", "Save new documents to iCloud by default"},
           {"NSNavPanelExpandedStateForSaveMode", B, "false", "Expand save dialogs by default"},
           {"NSNavPanelExpandedStateForSaveMode2", B, "false", "Expand save panels by default"},
           {"NSScrollAnimationEnabled", B, "true", "Animate scrolling"},
           {"NSTableViewDefaultSizeMode", I, "2", "Sidebar icon size (1=small, 2=medium, 3=large)"},
           {"NSTextShowsControlCharacters", B, "false", "Show control characters in text"},
           {"NSWindowResizeTime", F, "0.2", "Speed of window resize animations"},
           {"NSWindowShouldDragOnGesture", B, "false", "Drag windows with ⌃⌘ click anywhere"},
           {"PMPrintingExpandedStateForPrint", B, "false", "Expand print dialogs by default"},
           {"PMPrintingExpandedStateForPrint2", B, "false", "Expand print panels by default"},
           {"com.apple.mouse.tapBehavior", I, kNoFactoryValue, "Tap to click"},
           {"com.apple.sound.beep.feedback", I, "1", "Play feedback when the volume changes"},
           {"com.apple.sound.beep.volume", F, "0.5", "Volume of alert sounds"},
           {"com.apple.springing.delay", F, "0.5", "Delay before spring-loaded folders open"},
           {"com.apple.springing.enabled", B, "true", "Open folders when dragging onto them"},
           {"com.apple.swipescrolldirection", B, "true", "Natural scrolling direction"},
           {"com.apple.trackpad.enableSecondaryClick", B, "true", "Secondary click on the trackpad"},
           {"com.apple.trackpad.forceClick", B, "true", "Force click and haptic feedback"},
           {"com.apple.trackpad.scaling", F, "1.0", "Tracking speed of the trackpad"},
       }},
      {"com.apple.AppleMultitouchTrackpad",
       "trackpad",
       "Trackpad",
       {
           {"ActuateDetents", B, "true", "Haptic feedback on the trackpad"},
           {"Clicking", B, "false", "Tap to click on the trackpad"},
           {"DragLock", B, "false", "Keep dragging after lifting a finger"},
           {"Dragging", B, "false", "Double-tap to drag"},
           {"FirstClickThreshold", I, "1", "Click pressure threshold (0=light, 1=medium, 2=firm)"},
           {"SecondClickThreshold", I, "1", "Force click pressure threshold"},
           {"TrackpadRightClick", B, "true", "Secondary click with two fingers"},
           {"TrackpadThreeFingerDrag", B, "false", "Drag with three fingers"},
           {"TrackpadThreeFingerTapGesture", I, "0", "Action of a three-finger tap"},
       }},
      {"com.apple.screencapture",
       "screencapture",
       "Screenshot",
       {
           {"disable-shadow", B, "false", "Leave window shadows out of screenshots"},
           {"location", T, "~/Desktop", "Folder where screenshots are saved"},
           {"show-thumbnail", B, "true", "Show a floating thumbnail after a screenshot"},
           {"type", T, "png", "File format of screenshots"},
       }},
      {"com.apple.loginwindow",
       "loginwindow",
       "Login Window",
       {
           {"DisableConsoleAccess", B, "false", "Disable console access at the login window"},
           {"GuestEnabled", B, "true", "Allow guest users to log in"},
           {"LoginwindowText", T, "", "Message shown at the login window"},
           {"PowerOffDisabledWhileLoggedIn", B, "false", "Disable powering off while logged in"},
           {"RestartDisabled", B, "false", "Hide the Restart button at the login window"},
           {"RestartDisabledWhileLoggedIn", B, "false", "Disable restarting while logged in"},
           {"SHOWFULLNAME", B, "false", "Ask for name and password instead of showing a list of users"},
           {"ShutDownDisabled", B, "false", "Hide the Shut Down button at the login window"},
           {"ShutDownDisabledWhileLoggedIn", B, "false", "Disable shutting down while logged in"},
           {"SleepDisabled", B, "false", "Hide the Sleep button at the login window"},
       }},
      {"com.apple.screensaver",
       "screensaver",
       "Screensaver",
       {
           {"askForPassword", B, "true", "Require a password after the screen saver starts"},
           {"askForPasswordDelay", I, "5", "Delay before a password is required"},
       }},
      {"com.apple.spaces",
       "spaces",
       "Spaces",
       {
           {"spans-displays", B, "false", "One Space spans all displays"},
       }},
      {"com.apple.WindowManager",
       "WindowManager",
       "Window Manager",
       {
           {"AppWindowGroupingBehavior", B, "false", "Show all windows of an application at once"},
           {"AutoHide", B, "false", "Hide the Stage Manager strip automatically"},
           {"EnableStandardClickToShowDesktop", B, "true", "Click the wallpaper to reveal the desktop"},
           {"EnableTiledWindowMargins", B, "true", "Leave margins between tiled windows"},
           {"GloballyEnabled", B, "false", "Turn on Stage Manager"},
           {"HideDesktop", B, "false", "Hide desktop items in Stage Manager"},
           {"StageManagerHideWidgets", B, "false", "Hide widgets in Stage Manager"},
           {"StandardHideDesktopIcons", B, "false", "Hide desktop items"},
           {"StandardHideWidgets", B, "false", "Hide widgets on the desktop"},
       }},
      {"com.apple.controlcenter",
       "controlcenter",
       "Control Center",
       {
           {"BatteryShowPercentage", B, "false", "Show the battery percentage in the menu bar"},
           {"Bluetooth", B, kNoFactoryValue, "Show Bluetooth in the menu bar"},
           {"Display", B, kNoFactoryValue, "Show Display in the menu bar"},
           {"FocusModes", B, kNoFactoryValue, "Show Focus in the menu bar"},
           {"NowPlaying", B, kNoFactoryValue, "Show Now Playing in the menu bar"},
           {"Sound", B, kNoFactoryValue, "Show Sound in the menu bar"},
       }},
      {"com.apple.menuextra.clock",
       "menuExtraClock",
       "Menu Bar Clock",
       {
           {"FlashDateSeparators", B, "false", "Flash the time separators"},
           {"IsAnalog", B, "false", "Show an analog clock"},
           {"Show24Hour", B, "false", "Show a 24-hour clock"},
           {"ShowDate", I, "0", "Show date in menu bar (0=when space, 1=always, 2=never)"},
           {"ShowDayOfWeek", B, "true", "Show the day of the week in the menu bar"},
           {"ShowSeconds", B, "false", "Show seconds in the menu bar clock"},
       }},
      {"com.apple.HIToolbox",
       "hitoolbox",
       "Keyboard",
       {
           {"AppleFnUsageType", C, "2",
            "Fn key action (0='Do Nothing', 1='Change Input Source', 2='Show Emoji & Symbols', 3='Start Dictation')",
            &fn_usage_choices},
       }},
      {"com.apple.universalaccess",
       "universalaccess",
       "Accessibility",
       {
           {"closeViewScrollWheelToggle", B, "false", "Zoom with a scroll gesture and modifier key"},
           {"closeViewZoomFollowsFocus", B, "false", "Zoom follows the keyboard focus"},
           {"mouseDriverCursorSize", F, "1.0", "Size of the pointer"},
           {"reduceMotion", B, "false", "Reduce motion"},
           {"reduceTransparency", B, "false", "Reduce transparency"},
       }},
      {"com.apple.LaunchServices",
       "LaunchServices",
       "Security",
       {
           {"LSQuarantine", B, "true", "Ask before opening downloaded applications"},
       }},
      {"com.apple.ActivityMonitor",
       "ActivityMonitor",
       "Activity Monitor",
       {
           {"IconType", I, "0", "What the Dock icon of Activity Monitor shows"},
           {"OpenMainWindow", B, "true", "Open the main window when Activity Monitor starts"},
           {"ShowCategory", I, "100", "Which processes Activity Monitor lists"},
           {"SortColumn", T, "CPUUsage", "Column that processes are sorted by"},
           {"SortDirection", I, "0", "Sort direction (0=ascending, 1=descending)"},
       }},
      {"com.apple.SoftwareUpdate",
       "SoftwareUpdate",
       "Software Update",
       {
           {"AutomaticallyInstallMacOSUpdates", B, "false", "Install macOS updates automatically"},
       }},
      {"com.apple.driver.AppleBluetoothMultitouch.mouse",
       "magicmouse",
       "Mouse",
       {
           {"MouseButtonMode", T, "TwoButton", "Button mode of the Magic Mouse"},
       }},
      {"com.apple.smb.server",
       "smb",
       "Sharing",
       {
           {"NetBIOSName", T, "", "NetBIOS name of this Mac"},
           {"ServerDescription", T, "", "Description of this Mac in file sharing"},
       }},
  };
  return domains;
}

// A key with a dot is written between double quotes in the option path.
std::string option_path(std::string_view attribute_set, std::string_view key) {
  // For the set "finder" and the key "ShowPathbar" this gives system.defaults.finder.ShowPathbar.
  // The scanner relies on this shape: attribute_set_of takes the third part, and split_option_path
  // cuts off the last.
  std::string option = "system.defaults.";
  option += attribute_set;
  option += '.';
  // Unquoted, com.apple.springing.delay would mean four nested attributes to Nix, and
  // split_option_path would cut it before "delay". In quotes it stays one attribute:
  // system.defaults.NSGlobalDomain."com.apple.springing.delay".
  if (key.find('.') != std::string_view::npos) {
    option += '"';
    // The key goes in without escaping, so it must not contain a double quote itself.
    option += key;
    option += '"';
  } else {
    // Hyphens and a leading underscore need no quotes, since Nix allows both in a plain attribute
    // name: autohide-delay and _FXSortFoldersFirst are written as they are.
    option += key;
  }
  return option;
}

}  // namespace

// Gives out a reference to one shared list that stays unchanged after it is built. find_row
// returns pointers into it, which is why the rows must not move or be rebuilt while the program
// runs.
const std::vector<CatalogueDomain>& catalogue() {
  // The lambda runs once, at the first call; the language makes other threads that arrive
  // meanwhile wait until the list is complete.
  static const std::vector<CatalogueDomain> domains = [] {
    std::vector<CatalogueDomain> built;
    for (const auto& raw : raw_catalogue()) {
      CatalogueDomain domain{raw.domain, {}};
      for (const auto& r : raw.rows) {
        // Filled by position, in CatalogueRow's order. Only the option path and the choices are
        // owned by the new row; the other texts remain views of string literals, which last as
        // long as the program. The choices are copied out of the shared list, and a null pointer
        // becomes an empty vector. The Dock's tilesize row, for example, gets the path
        // system.defaults.dock.tilesize, the category "Dock", the factory text "48" and no
        // choices.
        domain.rows.push_back(CatalogueRow{r.key, option_path(raw.attribute_set, r.key), r.label, raw.category,
                                           r.default_text, r.choices != nullptr ? *r.choices : std::vector<Choice>{},
                                           r.kind});
      }
      // Moved so that the rows and their option paths are not copied again; `domain` is not used
      // after this.
      built.push_back(std::move(domain));
    }
    return built;
  }();
  return domains;
}

// Each condition describes the state in which the prompt is no longer needed, so `expected` is the
// wanted value and not the factory one: dock_autohide expects "true" although the Dock's factory
// value is "false". All conditions of a suggestion must hold for it to be passed over.
const std::vector<PromptSuggestion>& prompt_suggestions() {
  // Order is priority, because recommend_prompt returns the first suggestion with a failing
  // condition: with ShowPathbar on and ShowStatusBar off, finder_pathbar wins whatever the later
  // ones say. Keys are the plain names from the domain, not option paths. Expected values go
  // through normalize_bool, so only boolean settings can be checked here; a text such as "left"
  // would count as "false". A suggestion without conditions would never be offered.
  static const std::vector<PromptSuggestion> suggestions = {
      {"finder_pathbar",
       "Enable the Finder path bar and status bar",
       {{"com.apple.finder", "ShowPathbar", "true"}, {"com.apple.finder", "ShowStatusBar", "true"}}},
      {"show_extensions",
       "Show all file extensions in Finder",
       {{"com.apple.finder", "AppleShowAllExtensions", "true"}, {"NSGlobalDomain", "AppleShowAllExtensions", "true"}}},
      {"dock_autohide", "Hide the Dock automatically", {{"com.apple.dock", "autohide", "true"}}},
      {"tap_to_click",
       "Enable tap to click on the trackpad",
       {{"com.apple.AppleMultitouchTrackpad", "Clicking", "true"}}},
      {"folders_first", "Sort folders first in Finder", {{"com.apple.finder", "_FXSortFoldersFirst", "true"}}},
      {"disable_autocorrect",
       "Disable auto-correct and auto-capitalization",
       {{"NSGlobalDomain", "NSAutomaticSpellingCorrectionEnabled", "false"},
        {"NSGlobalDomain", "NSAutomaticCapitalizationEnabled", "false"}}},
  };
  return suggestions;
}

}  // namespace ravlin::system::scanner
