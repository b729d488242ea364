#pragma once
// PLATFORM LAYER: the user's folders that the desktop shell and macOS would
// give. One function per folder; everything else in the program asks these.
//
//   folder                  macOS                                   here
//   app data (per app id)   ~/Library/Application Support/<id>      $XDG_DATA_HOME/<id>
//   Application Support     ~/Library/Application Support           $XDG_DATA_HOME
//   Logs                    ~/Library/Logs                          $XDG_STATE_HOME
//
// $XDG_DATA_HOME defaults to ~/.local/share, $XDG_STATE_HOME to
// ~/.local/state, $XDG_CONFIG_HOME (git's user configuration, on macOS too)
// to ~/.config. Tests build a UserFolders under a temporary folder instead of
// reading the environment.

#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::platform {

struct UserFolders {
  std::filesystem::path home;
  std::filesystem::path data_home;    // stands in for ~/Library/Application Support
  std::filesystem::path state_home;   // stands in for ~/Library/Logs
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, where git keeps the user's config and global excludes

  // From HOME (or the account database) and the XDG variables. An XDG value
  // that is not an absolute path is ignored, as the XDG rules say. Fails with
  // "Unable to resolve home directory" when no home folder is known.
  static Result<UserFolders> from_environment();

  // Everything below one folder: home = root, data_home = root/.local/share,
  // state_home = root/.local/state, config_home = root/.config (the layout a
  // fresh account has).
  static UserFolders under(const std::filesystem::path& root);

  bool operator==(const UserFolders&) const = default;
};

// The shell's data folder of an application identifier.
std::filesystem::path app_data_dir(const UserFolders& folders, std::string_view identifier);

// The user's Application Support folder.
std::filesystem::path application_support_dir(const UserFolders& folders);

// The user's Logs folder.
std::filesystem::path logs_dir(const UserFolders& folders);

// The folder "ravlin" in the user's Application Support folder, or "./ravlin"
// when there is none: session transcripts, model-call records and the build
// out-links live there.
std::filesystem::path ravlin_support_dir(const Result<UserFolders>& folders);

}  // namespace ravlin::platform
