#pragma once
// Which entries the user's ignore files exclude from a walk.
//
// Three per-directory files count: ".ignore", ".gitignore" and, in a
// repository root (a directory holding ".git" or ".jj"), ".git/info/exclude";
// inside a repository the user's global git excludes file counts too. Each
// directory with ignore files of its own gets an immutable state chained to
// the nearest ancestor's; other directories share their parent's. ".ignore"
// outranks ".gitignore", which outranks the exclude files, at every depth;
// the exclude file of an outer repository does not reach into a nested one.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tovik/walker/git_config.hpp"
#include "tovik/walker/gitignore.hpp"
#include "tovik/walker/types.hpp"

namespace ravlin::tovik::walker {

using MatcherPtr = std::shared_ptr<const Gitignore>;

// What a repository root brings to the rules below it: whether git matches
// patterns without regard to case there, and its global excludes.
struct RepoIgnore {
  bool ignore_case = false;
  MatcherPtr global;  // matched against paths relative to the repository root
};

// One walk's ignore settings: on or off, and where git's configuration lives.
class FastIgnore {
 public:
  explicit FastIgnore(bool enabled, GitConfigFolders user = {});

  bool enabled() const { return enabled_; }

  // The configuration of the repository whose root is `dir`, read from its
  // own and the user's git configuration; a global excludes file is read once
  // per walk however many repositories name it.
  RepoIgnore repository(std::string_view dir) const;

 private:
  bool enabled_ = false;
  GitConfigFolders user_;
  mutable std::map<std::pair<std::string, bool>, MatcherPtr> excludes_;
};

struct IgnoreState;
using IgnoreStatePtr = std::shared_ptr<const IgnoreState>;

struct IgnoreState {
  MatcherPtr ignore_matcher;
  MatcherPtr gitignore_matcher;
  MatcherPtr exclude_matcher;
  IgnoreStatePtr parent;
  bool is_repo_root = false;
  bool has_matchers = false;  // this state or an ancestor holds a matcher
  bool in_repo = false;       // this directory or an ancestor is a repository root
  // The nearest repository root at or above (when in_repo); the global
  // excludes are matched relative to it, as git does.
  std::string repo_root;
  RepoIgnore repo;  // of that repository root
  // The last bytes a name must end with for any matcher of the chain (the
  // global excludes included) to have a say about it.
  Gitignore::ByteSet chain_last_bytes{};

  bool chain_may_end_with(unsigned char c) const { return (chain_last_bytes[c >> 6] >> (c & 63)) & 1; }

  // A repository root passes its own configuration; other directories
  // inherit their parent's.
  static IgnoreStatePtr make(IgnoreStatePtr parent, MatcherPtr ignore, MatcherPtr gitignore, MatcherPtr exclude,
                             bool is_repo_root, std::string_view dir, RepoIgnore repo = {});
};

// Flags noted while a directory is listed.
struct IgnoreEntryNames {
  bool has_ignore = false;     // ".ignore" seen
  bool has_gitignore = false;  // ".gitignore" seen
  bool has_git = false;        // ".git" seen
  bool has_marker = false;     // ".git" or ".jj" seen

  void record(std::string_view name, EntryKind kind);
  bool any() const { return has_ignore || has_gitignore || has_git || has_marker; }
};

// The state of the walk root with its ancestors from the nearest repository
// root down chained beneath it.
IgnoreStatePtr root_state(const FastIgnore& fast, std::string_view root);

// The state of a directory below the root, from the names its listing showed.
IgnoreStatePtr state_from_entries(const FastIgnore& fast, const IgnoreStatePtr& parent, std::string_view dir,
                                  const IgnoreEntryNames& names, bool record);

// Whether the entry at `path` (in the directory whose state is given) is
// ignored. Only the path itself is tested, not its parents.
bool is_ignored(const FastIgnore& fast, const IgnoreState* state, std::string_view path, bool is_dir);
// The same for a walk that knows the entry's name (the final component of
// `path`).
bool is_ignored(const FastIgnore& fast, const IgnoreState* state, std::string_view path, std::string_view basename,
                bool is_dir);

// The matcher of one ignore file in `dir`, or nothing when the file is not a
// regular file or holds no valid pattern. With a protected root, lines that
// would ignore that root (or one of its parents) are dropped.
MatcherPtr load_gitignore(std::string_view dir, const std::string& file,
                          std::optional<std::string_view> protected_root = std::nullopt, bool ignore_case = false);

// Whether `dir` holds ".git" or ".jj" (links followed).
bool has_repo_marker(std::string_view dir);

// `dir` joined with `name` ("" stands for the working directory).
std::string join_path(std::string_view dir, std::string_view name);

// The parent path, or nothing above "/" and the empty path.
std::optional<std::string_view> parent_path(std::string_view path);

// The path's components joined by "/": a leading "/" kept for absolute paths,
// empty and interior "." components dropped ("a//b/." is "a/b", "/." is "/").
// A leading "." of a relative path stays.
std::string normalize_components(std::string_view path);

}  // namespace ravlin::tovik::walker
