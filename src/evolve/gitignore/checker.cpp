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
