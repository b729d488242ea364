/*
 * Answers whether git hides a path, and lists what it shows, by asking libgit2 on a freshly opened
 * repository each time. For an agent run, create_for_run also copies the ignore files, the exclude
 * file and two settings into a small temporary repository, together with the set of paths tracked
 * at that moment. Later queries combine both views: a path is hidden when the present rules hide
 * it or when the kept ones do. The kept rules must therefore be taken before the run edits
 * anything.
 */
#include "evolve/gitignore/checker.hpp"

#include <mutex>

#include <fmt/format.h>

#include "git/libgit2.hpp"
#include "utils/files.hpp"
#include "utils/lexical_path.hpp"

namespace ravlin::evolve::gitignore {

namespace fs = std::filesystem;

namespace {

using Config = git::Handle<git_config, git_config_free>;

// NO_SEARCH keeps libgit2 from walking up to a parent folder: a root without a repository of its
// own fails here instead of being judged by the rules of an enclosing one.
Result<git::Repository> open_exactly(const fs::path& root) {
  git::ensure_libgit2();
  git::Repository repo;
  TRY_VOID(git::check(git_repository_open_ext(repo.out(), root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr)));
  return repo;
}

Result<git::Repository> open_root(const fs::path& root) {
  auto repo = open_exactly(root);
  if (!repo) {
    return fail(Error(repo.error()).add_context(fmt::format("failed to open git repository at {}", root.string())));
  }
  return repo;
}

Result<git::Index> open_index(git_repository* repo) {
  git::Index index;
  TRY_VOID(git::check(git_repository_index(index.out(), repo), "failed to read git index"));
  return index;
}

// The slash in the suffix matters: "hosts/.gitignore" matches, "hosts/my.gitignore" does not.
bool is_ignore_file(std::string_view path) { return path == ".gitignore" || path.ends_with("/.gitignore"); }

// Writes a kept copy of a file, with the folders it needs.
Result<void> write_copy(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create {}: {}", path.parent_path().string(), os_error_text(ec.value()));
  // Mode 0600 because the copies come from a user's own files and land in a temporary folder: only
  // the owner can read them.
  return utils::write_file_atomic(path, text, 0600);
}

}  // namespace

// The ignore rules of a repository as they stood at one moment: copies of
// its ignore files in a repository of their own, which git's own matching
// then reads instead of the working tree's, and the paths the index tracked.
class StartRules {
 public:
  static Result<std::shared_ptr<const StartRules>> keep(git_repository* repo, const fs::path& root);

  // The repository is closed before its folder is deleted. Removal uses the error-code overload,
  // so a failure is dropped instead of throwing out of a destructor. This also cleans up when keep
  // fails halfway, since the object owns the folder from the start.
  ~StartRules() {
    copy_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  StartRules(const StartRules&) = delete;
  StartRules& operator=(const StartRules&) = delete;

  // The copy stays open for the rules' lifetime: nothing in it changes, and
  // a listing judges every file of the repository one after the other.
  Result<bool> ignores(const std::string& relative) const {
    // A path tracked at the start is never ignored by the kept rules, whatever their patterns say.
    // The set needs no lock: it is filled in keep, before the rules are shared as const.
    if (tracked_.contains(relative)) return false;
    std::lock_guard lock(mu_);
    int ignored = 0;
    TRY_VOID(git::check(git_ignore_path_is_ignored(&ignored, copy_.get(), relative.c_str()),
                        fmt::format("failed to check gitignore status of {}", relative)));
    return ignored != 0;
  }

 private:
  explicit StartRules(fs::path dir) : dir_(std::move(dir)) {}
  // The tree is a subfolder so that the kept excludes file can lie beside it and not inside the
  // working tree being matched.
  fs::path tree() const { return dir_ / "tree"; }
  Result<void> copy_ignore_files(git_repository* repo, git_index* index, const fs::path& root) const;
  Result<void> copy_settings(git_repository* repo, git_repository* copy) const;

  fs::path dir_;
  std::unordered_set<std::string> tracked_;
  // A libgit2 repository serves one thread at a time.
  mutable std::mutex mu_;
  git::Repository copy_;
};

// Builds the copy in a fixed order: tracked paths, an empty repository, the ignore files, the
// settings, then the final opening. Any failing step returns early, and the destructor of the
// half-built rules removes the folder.
Result<std::shared_ptr<const StartRules>> StartRules::keep(git_repository* repo, const fs::path& root) {
  std::shared_ptr<StartRules> rules(new StartRules(TRY(utils::create_temp_dir("ravlin-ignore-rules"))));
  git::Index index = TRY(open_index(repo));
  const std::size_t count = git_index_entrycount(index.get());
  for (std::size_t i = 0; i < count; ++i) {
    if (const git_index_entry* entry = git_index_get_byindex(index.get(), i)) {
      rules->tracked_.insert(git::path_text(entry->path));
    }
  }
  git::Repository copy;
  TRY_VOID(git::check(git_repository_init(copy.out(), rules->tree().c_str(), 0)));
  TRY_VOID(rules->copy_ignore_files(repo, index.get(), root));
  TRY_VOID(rules->copy_settings(repo, copy.get()));
  // Opened afresh once everything is written, so that the settings and
  // files are read as they now stand.
  copy.reset();
  rules->copy_ = TRY(open_exactly(rules->tree()));
  return std::shared_ptr<const StartRules>(std::move(rules));
}

// Every ".gitignore" of the working tree that git reads: tracked ones, and
// the untracked or ignored ones outside ignored folders (inside an ignored
// folder everything is ignored anyway).
Result<void> StartRules::copy_ignore_files(git_repository* repo, git_index* index, const fs::path& root) const {
  std::unordered_set<std::string> files;
  // The index is read as well as the status below, because a status without unmodified entries
  // leaves out tracked ignore files that have not changed.
  const std::size_t count = git_index_entrycount(index);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (entry != nullptr && is_ignore_file(entry->path)) files.insert(entry->path);
  }
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
  // Untracked folders are recursed into, so a ".gitignore" in a new folder gets an entry of its
  // own. Ignored folders are not: one shows up as a single entry such as "result/", which
  // is_ignore_file turns down.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                  GIT_STATUS_OPT_INCLUDE_IGNORED;
  git::StatusList status;
  TRY_VOID(git::check(git_status_list_new(status.out(), repo, &options), "failed to compute git status"));
  for (std::size_t i = 0; i < git_status_list_entrycount(status.get()); ++i) {
    const git_status_entry* entry = git_status_byindex(status.get(), i);
    if (entry == nullptr || entry->index_to_workdir == nullptr) continue;
    const char* path = entry->index_to_workdir->new_file.path;
    if (path != nullptr && is_ignore_file(path)) files.insert(path);
  }
  for (const std::string& file : files) {
    // Paths come from git, relative and plain; a copy never goes anywhere
    // else than below the copy's own tree.
    auto relative = utils::normalize_relative_path(file);
    if (!relative || utils::reaches_git_folder(*relative)) continue;
    auto text = utils::read_file_if_exists(root / *relative);
    if (!text) continue;  // not a readable file (a folder, a broken link): git reads nothing there either
    // An empty optional means that the file is gone, for example a tracked ".gitignore" deleted
    // from the working tree; its rules were not in force, so nothing is copied.
    if (*text) TRY_VOID(write_copy(tree() / *relative, **text));
  }
  const fs::path exclude = fs::path(git_repository_path(repo)) / "info" / "exclude";
  // Unlike a single ignore file above, an exclude file that cannot be read fails the whole copy; a
  // missing one is simply skipped.
  if (auto text = TRY(utils::read_file_if_exists(exclude))) {
    TRY_VOID(write_copy(tree() / ".git" / "info" / "exclude", *text));
  }
  return {};
}

// The settings that change what matches: whether case counts, and the
// configured excludes file, whose text is kept as well.
Result<void> StartRules::copy_settings(git_repository* repo, git_repository* copy) const {
  // The snapshot merges all configuration levels, so a value from the user's global file is found
  // as well as one from the repository.
  Config settings;
  TRY_VOID(git::check(git_repository_config_snapshot(settings.out(), repo)));
  Config copy_all;
  TRY_VOID(git::check(git_repository_config(copy_all.out(), copy)));
  Config copy_local;
  // Only the copy's local level is opened for writing: the values override the wider levels there,
  // and the user's own configuration is left untouched.
  TRY_VOID(git::check(git_config_open_level(copy_local.out(), copy_all.get(), GIT_CONFIG_LEVEL_LOCAL)));
  int ignore_case = 0;
  // A nonzero result, such as a key that is not set, leaves the copy with the value it already
  // has.
  if (git_config_get_bool(&ignore_case, settings.get(), "core.ignorecase") == 0) {
    TRY_VOID(git::check(git_config_set_bool(copy_local.get(), "core.ignorecase", ignore_case)));
  }
  git::Buf excludes;
  if (git_config_get_path(excludes.get(), settings.get(), "core.excludesfile") == 0) {
    const fs::path kept = dir_ / "excludes";
    auto text = utils::read_file_if_exists(fs::path(std::string(excludes.view())));
    // A missing or unreadable excludes file is kept as an empty one, so that a file created at
    // that place during the run does not change the kept rules.
    TRY_VOID(write_copy(kept, text && *text ? **text : std::string()));
    TRY_VOID(git::check(git_config_set_string(copy_local.get(), "core.excludesfile", kept.c_str())));
  }
  // The lookups above may leave an error message in libgit2's state for a key that is merely not
  // set; clearing it stops a later failure from reporting it.
  git_error_clear();
  return {};
}

Result<std::optional<GitignoreChecker>> GitignoreChecker::create(const fs::path& root) {
  std::error_code ec;
  (void)fs::symlink_status(root / ".git", ec);
  if (ec) return std::optional<GitignoreChecker>{};
  // Opened only to prove that it can be; the handle is dropped on return and each query opens its
  // own.
  auto repo = open_exactly(root);
  if (!repo) {
    return fail(
        Error(repo.error())
            .add_context(fmt::format("failed to open git repository at {} for gitignore checks", root.string())));
  }
  return std::optional<GitignoreChecker>(GitignoreChecker(root));
}

Result<std::optional<GitignoreChecker>> GitignoreChecker::create_for_run(const fs::path& root) {
  auto checker = TRY(create(root));
  if (!checker) return checker;
  // The lambda gathers a failed opening and a failed copy in one result, so both get the same
  // context below.
  auto kept = [&]() -> Result<std::shared_ptr<const StartRules>> {
    git::Repository repo = TRY(open_root(root));
    return StartRules::keep(repo.get(), root);
  }();
  if (!kept) {
    return fail(
        std::move(kept.error()).add_context(fmt::format("failed to keep the ignore rules of {}", root.string())));
  }
  // Held through a shared pointer, so copies of the checker use one set of rules and the temporary
  // folder lasts until the last of them is gone.
  checker->start_ = std::move(*kept);
  return checker;
}

Result<bool> GitignoreChecker::ignored_at_start(const std::string& relative) const {
  if (!start_) return false;
  return start_->ignores(relative);
}

Result<VisibleFiles> GitignoreChecker::visible_files() const {
  git::Repository repo = TRY(open_root(root_));
  git::Index index = TRY(open_index(repo.get()));
  VisibleFiles visible;
  const std::size_t count = git_index_entrycount(index.get());
  for (std::size_t i = 0; i < count; ++i) {
    if (const git_index_entry* entry = git_index_get_byindex(index.get(), i)) {
      visible.files.insert(git::path_text(entry->path));
    }
  }

  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git::StatusList status;
  TRY_VOID(git::check(git_status_list_new(status.out(), repo.get(), &options), "failed to compute git status"));
  const std::size_t entries = git_status_list_entrycount(status.get());
  for (std::size_t i = 0; i < entries; ++i) {
    const git_status_entry* entry = git_status_byindex(status.get(), i);
    // Tracked files came from the index already, so only entries new in the working tree are added
    // here.
    if (entry == nullptr || (entry->status & GIT_STATUS_WT_NEW) == 0 || entry->index_to_workdir == nullptr) continue;
    const char* path = entry->index_to_workdir->new_file.path;
    if (path != nullptr) visible.files.insert(git::path_text(path));
  }

  // If the run takes "secrets.env" out of ".gitignore", the status above lists it as untracked;
  // the kept rules still ignore it, so it is dropped here.
  if (start_) {
    for (auto it = visible.files.begin(); it != visible.files.end();) {
      it = TRY(start_->ignores(*it)) ? visible.files.erase(it) : std::next(it);
    }
  }

  for (const std::string& file : visible.files) {
    std::string_view parent = file;
    while (true) {
      const std::size_t slash = parent.rfind('/');
      if (slash == std::string_view::npos || slash == 0) break;
      parent = parent.substr(0, slash);
      // A folder already in the set had its ancestors added by the walk that inserted it, so the
      // climb can stop. After "a/b/c.nix" has added "a/b" and "a", "a/b/d.nix" stops at "a/b".
      if (!visible.directories.emplace(parent).second) break;
    }
  }
  return visible;
}

Result<bool> is_path_ignored(const GitignoreChecker* checker, const fs::path& relative) {
  if (checker == nullptr) return false;
  git::Repository repo = TRY(open_root(checker->root()));
  git::Index index = TRY(open_index(repo.get()));
  const std::string path = relative.generic_string();
  // libgit2's ignore check looks at patterns alone, so a tracked file has to be recognised through
  // the index first.
  if (git_index_get_bypath(index.get(), path.c_str(), 0) == nullptr) {
    int ignored = 0;
    TRY_VOID(git::check(git_ignore_path_is_ignored(&ignored, repo.get(), path.c_str()),
                        fmt::format("failed to check gitignore status of {}", path)));
    if (ignored != 0) return true;
  }
  // Asked even for a path now in the index: adding a file to the index during the run does not
  // lift a rule that ignored it at the start.
  return checker->ignored_at_start(path);
}

}  // namespace ravlin::evolve::gitignore
