#include "git/init.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "git/libgit2.hpp"

namespace ravlin::git::init {

bool is_repo(const std::filesystem::path& path) {
  auto repo = discover(path);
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
  struct stat st;
  if (::lstat(gitignore.c_str(), &st) == 0) return {};
  const int fd = ::open(gitignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(os_failure(fmt::format("failed to write {}", gitignore.string()), errno));
  std::string_view rest = kDefaultGitignore;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_failure(fmt::format("failed to write {}", gitignore.string()), err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(os_failure(fmt::format("failed to write {}", gitignore.string()), errno));
  return {};
}

}  // namespace ravlin::git::init
