#pragma once
// PLATFORM LAYER, bottom: the fixed places of a Mac running Nix and
// nix-darwin that the program knows. Each is the release value of a setting
// that tests replace through the code (SystemPaths, HostPaths, ActivationHost,
// ...); nothing else in the program spells them (scripts/module-graph refuses
// these texts as whole string literals elsewhere).

#include <string_view>

namespace ravlin::os::paths {

// Nix.
inline constexpr std::string_view kNixStore = "/nix/store";
// The link chain that ends in the active system generation.
inline constexpr std::string_view kSystemProfile = "/nix/var/nix/profiles/system";
// The running nix-darwin system.
inline constexpr std::string_view kCurrentSystem = "/run/current-system";
inline constexpr std::string_view kCurrentSystemBin = "/run/current-system/sw/bin";
inline constexpr std::string_view kDefaultProfileBin = "/nix/var/nix/profiles/default/bin";
// The per-user profile of "root": Nix installed for the whole machine puts
// its tools there.
inline constexpr std::string_view kRootProfileBin = "/etc/profiles/per-user/root/bin";
// Homebrew's programs on Intel Macs and on Apple silicon.
inline constexpr std::string_view kUsrLocalBin = "/usr/local/bin";
inline constexpr std::string_view kHomebrewBin = "/opt/homebrew/bin";

// Where Nix, nix-darwin and Homebrew install programs, in the order they are
// searched: the folders above, joined by ":".
inline constexpr std::string_view kNixSearchPath =
    "/run/current-system/sw/bin:/nix/var/nix/profiles/default/bin:/etc/profiles/per-user/root/bin:"
    "/usr/local/bin:/opt/homebrew/bin";

// The whole PATH of root's programs (the activation script, `nix-env`) and
// of the sync agent when it inherits none: the system's and Nix's folders.
inline constexpr std::string_view kRootPath =
    "/run/current-system/sw/bin:/nix/var/nix/profiles/default/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// nix-darwin.
// The configuration directory when the user chose none, and the canonical
// one the application can prepare.
inline constexpr std::string_view kConfigDir = "/etc/nix-darwin";
// The folder nix-darwin manages files in.
inline constexpr std::string_view kEtc = "/etc";

// macOS.
inline constexpr std::string_view kLaunchctl = "/bin/launchctl";
inline constexpr std::string_view kOsascript = "/usr/bin/osascript";
inline constexpr std::string_view kTouch = "/usr/bin/touch";
inline constexpr std::string_view kLoginShell = "/bin/bash";
inline constexpr std::string_view kApplications = "/Applications";
inline constexpr std::string_view kTccDatabase = "/Library/Application Support/com.apple.TCC/TCC.db";

// The root helper.
inline constexpr std::string_view kHelperSocket = "/var/run/ravlin/helper.sock";
// Rules of earlier releases that the helper and the root activation remove.
inline constexpr std::string_view kLegacyHelperSudoers = "/etc/sudoers.d/ravlin-activate-helper";
inline constexpr std::string_view kLegacyActivationSudoers = "/etc/sudoers.d/ravlin-activate-temp";

}  // namespace ravlin::os::paths
