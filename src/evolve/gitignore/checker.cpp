#include "evolve/gitignore/checker.hpp"

#include <fmt/format.h>

#include "git/libgit2.hpp"

namespace ravlin::evolve::gitignore {

namespace {

Result<git::Repository> open_exactly(const std::filesystem::path& root) {
  git::ensure_libgit2();
  git::Repository repo;
  TRY_VOID(git::check(git_repository_open_ext(repo.out(), root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr)));
  return repo;
}

}  // namespace

Result<std::optional<GitignoreChecker>> GitignoreChecker::create(const std::filesystem::path& root) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(root / ".git", ec);
  if (ec) return std::optional<GitignoreChecker>{};
  auto repo = open_exactly(root);
  if (!repo) {
    return fail(Error(repo.error()).add_context(
        fmt::format("failed to open git repository at {} for gitignore checks", root.string())));
  }
  return std::optional<GitignoreChecker>(GitignoreChecker(root));
}

Result<VisibleFiles> GitignoreChecker::visible_files() const {
  auto repo = open_exactly(root_);
  if (!repo) {
    return fail(Error(repo.error()).add_context(fmt::format("failed to open git repository at {}", root_.string())));
  }
  git::Index index;
  TRY_VOID(git::check(git_repository_index(index.out(), repo->get()), "failed to read git index"));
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
  TRY_VOID(git::check(git_status_list_new(status.out(), repo->get(), &options), "failed to compute git status"));
  const std::size_t entries = git_status_list_entrycount(status.get());
  for (std::size_t i = 0; i < entries; ++i) {
    const git_status_entry* entry = git_status_byindex(status.get(), i);
    if (entry == nullptr || (entry->status & GIT_STATUS_WT_NEW) == 0 || entry->index_to_workdir == nullptr) continue;
    const char* path = entry->index_to_workdir->new_file.path;
    if (path != nullptr) visible.files.insert(git::path_text(path));
  }

  for (const std::string& file : visible.files) {
    std::string_view parent = file;
    while (true) {
      const std::size_t slash = parent.rfind('/');
      if (slash == std::string_view::npos || slash == 0) break;
      parent = parent.substr(0, slash);
      if (!visible.directories.emplace(parent).second) break;
    }
  }
  return visible;
}

Result<bool> is_path_ignored(const GitignoreChecker* checker, const std::filesystem::path& relative) {
  if (checker == nullptr) return false;
  auto repo = open_exactly(checker->root());
  if (!repo) {
    return fail(Error(repo.error()).add_context(fmt::format("failed to open git repository at {}", checker->root().string())));
  }
  git::Index index;
  TRY_VOID(git::check(git_repository_index(index.out(), repo->get()), "failed to read git index"));
  const std::string path = relative.generic_string();
  if (git_index_get_bypath(index.get(), path.c_str(), 0) != nullptr) return false;
  int ignored = 0;
  TRY_VOID(git::check(git_ignore_path_is_ignored(&ignored, repo->get(), path.c_str()),
                      fmt::format("failed to check gitignore status of {}", path)));
  return ignored != 0;
}

}  // namespace ravlin::evolve::gitignore
