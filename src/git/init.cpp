/*
 * Tests whether a path lies in a non-bare repository and, if not, creates one there, adding a
 * default ignore file where none exists.
 */
#include "git/init.hpp"

#include "git/libgit2.hpp"
#include "os/files.hpp"

namespace ravlin::git::init {

bool is_repo(const std::filesystem::path& path) {
  auto repo = discover(path);
  // A failed discovery also gives false, so init_repo then goes on to create.
  return repo && git_repository_is_bare(repo->get()) == 0;
}

Result<void> init_repo(const std::filesystem::path& path) {
  if (is_repo(path)) return {};
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(os_failure(fmt::format("failed to create directory {}", path.string()), ec.value()));
  ensure_libgit2();
  Repository repo;
  TRY_VOID(check(git_repository_init(repo.out(), path.c_str(), /*is_bare=*/0)));

  const auto gitignore = path / ".gitignore";
  // Links are not followed, so even a dangling one counts as present.
  if (os::lstat(gitignore.c_str())) return {};
  const auto failed = [&](os::Errno err) {
    return fail(os_failure(fmt::format("failed to write {}", gitignore.string()), err.code));
  };
  // O_EXCL turns a file created since the lstat into an error, not an overwrite.
  auto fd = os::open(gitignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!fd) return failed(fd.error());
  if (auto written = os::write_all(fd->get(), kDefaultGitignore); !written) return failed(written.error());
  // Closed explicitly because a write error can surface this late.
  if (auto closed = fd->close(); !closed) return failed(closed.error());
  return {};
}

}  // namespace ravlin::git::init
