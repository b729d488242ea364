#pragma once
// Remotes and upstream branches read from the repository's configuration.
// Debian's libgit2 1.5.1 loses memory (a regex match block) on every
// `git_remote_lookup`, and so on every `git_branch_upstream` and every clone,
// which a watcher checking its upstream every few minutes turns into a steady
// growth. Here remotes are made in memory from the configuration with URL
// rewriting ("url.<base>.insteadOf") applied by this code, and libgit2's
// leaking lookup is never called.

#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"

namespace ravlin::git::remote {

using Remote = Handle<git_remote, git_remote_free>;

// `url` with the longest matching "url.<base>.insteadOf" prefix of the
// configuration replaced by its base, as git rewrites a URL it fetches from.
std::string rewritten_url(git_config* config, std::string_view url);

// The full name of the remote-tracking reference that a local branch's
// upstream is ("refs/remotes/origin/main"), from "branch.<name>.remote",
// "branch.<name>.merge" and the remote's fetch refspecs; the merge reference
// itself for a branch that tracks a local branch ("."). Fails with "branch
// {} has no upstream tracking branch" when the configuration names none or
// the reference does not exist.
Result<Reference> upstream_of(git_repository* repo, const std::string& branch);

// A remote of the repository by name, its URL rewritten as git would, and
// its configured fetch refspecs; fails with "failed to find remote {}" when
// the configuration has no URL for it.
struct Configured {
  Remote remote;
  std::vector<std::string> fetch_refspecs;
  git_remote_autotag_option_t tags = GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED;
};
Result<Configured> configured_remote(git_repository* repo, const std::string& name);

// Fetches a configured remote with its own refspecs (remote-tracking
// references move as with `git fetch <name>`).
Result<void> fetch(git_repository* repo, const std::string& name, git_fetch_options& options);

// The remote callback for `git_clone`: the remote is created and written to
// the new repository's configuration with the URL as given, and fetched
// from the rewritten URL.
int create_for_clone(git_remote** out, git_repository* repo, const char* name, const char* url, void* payload);

}  // namespace ravlin::git::remote
