#pragma once
// What git's configuration says about ignore rules: the global excludes file
// and core.ignorecase, read with libgit2's configuration reader (sections,
// includes, quoting and comments as git reads them) from the user's files
// and a repository's own configuration.

#include <optional>
#include <string>
#include <string_view>

#include "tovik/walker/types.hpp"

namespace ravlin::tovik::walker {

struct GitIgnoreSettings {
  // The global excludes file, when there is one to read.
  std::optional<std::string> excludes_file;
  // core.ignorecase: patterns match without regard to letter case.
  bool ignore_case = false;
};

// The settings for the repository whose working tree is `repo_root` ("" is
// the working directory). Its configuration outranks the user's (~/.gitconfig
// over <xdg>/git/config), and within one file the last value wins.
//
// core.excludesFile names the global excludes file ("~/" is the home folder;
// a relative path is taken from the repository root); an empty value means
// none. Without the setting it is <xdg>/git/ignore, where <xdg> is the XDG
// folder of `user` or else ".config" in its home. Files that are missing or
// that git could not read count as empty.
GitIgnoreSettings read_git_ignore_settings(const GitConfigFolders& user, std::string_view repo_root);

// The configuration file of the repository whose working tree is `dir`:
// ".git/config", or for a ".git" file (a linked worktree or a submodule) the
// configuration of the git directory it points to. Nothing for a ".jj"
// repository without git.
std::optional<std::string> repository_config_file(std::string_view dir);

}  // namespace ravlin::tovik::walker
