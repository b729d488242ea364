#include "tovik/walker/git_config.hpp"

#include <git2.h>

#include <memory>
#include <mutex>

#include "utils/files.hpp"

#include "os/files.hpp"

namespace ravlin::tovik::walker {

namespace {

struct ConfigFree {
  void operator()(git_config* c) const { git_config_free(c); }
};
using ConfigPtr = std::unique_ptr<git_config, ConfigFree>;

void init_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

bool is_directory(const std::string& path) {
  const auto st = os::stat(path.c_str());
  return st && S_ISDIR(st->st_mode);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// The most a ".git" link or "commondir" file may hold (git refuses a larger
// one): it is read whole, though only its first line counts.
constexpr std::size_t kLinkFileLimit = std::size_t{1} << 20;

// The first line of a small regular file (links followed), without its line
// break and trailing blanks. A named pipe is never waited on.
std::optional<std::string> first_line(const std::string& path) {
  const auto text = utils::read_file(path, utils::FileKind::Regular, kLinkFileLimit);
  if (!text) return std::nullopt;
  std::string_view line = std::string_view(*text).substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return std::string(line);
}

// `path` as seen from `base` (an absolute path stays as it is).
std::string relative_to(std::string_view base, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return join(base, path);
}

std::optional<std::string> string_setting(git_config* cfg, const char* name) {
  git_buf buf = GIT_BUF_INIT;
  std::optional<std::string> out;
  if (git_config_get_string_buf(&buf, cfg, name) == 0) out = std::string(buf.ptr != nullptr ? buf.ptr : "", buf.size);
  git_buf_dispose(&buf);
  return out;
}

}  // namespace

std::optional<std::string> repository_config_file(std::string_view dir) {
  const std::string dot_git = join(dir, ".git");
  if (is_directory(dot_git)) return join(dot_git, "config");
  // A ".git" file holds "gitdir: <path>"; a linked worktree's git directory
  // names the repository's common directory in its "commondir" file.
  auto link = first_line(dot_git);
  if (!link || !link->starts_with("gitdir:")) return std::nullopt;
  std::string_view target = std::string_view(*link).substr(7);
  while (target.starts_with(' ')) target.remove_prefix(1);
  if (target.empty()) return std::nullopt;
  const std::string git_dir = relative_to(dir, target);
  if (auto common = first_line(join(git_dir, "commondir")); common && !common->empty())
    return join(relative_to(git_dir, *common), "config");
  return join(git_dir, "config");
}

GitIgnoreSettings read_git_ignore_settings(const GitConfigFolders& user, std::string_view repo_root) {
  init_libgit2();
  std::optional<std::string> xdg = user.xdg_config_home;
  if (!xdg && user.home) xdg = join(*user.home, ".config");

  GitIgnoreSettings out;
  git_config* raw = nullptr;
  if (git_config_new(&raw) != 0) return out;
  ConfigPtr cfg(raw);
  // Lowest priority first; a file that fails to parse adds nothing.
  if (xdg)
    (void)git_config_add_file_ondisk(cfg.get(), join(join(*xdg, "git"), "config").c_str(), GIT_CONFIG_LEVEL_XDG,
                                     nullptr, 0);
  if (user.home)
    (void)git_config_add_file_ondisk(cfg.get(), join(*user.home, ".gitconfig").c_str(), GIT_CONFIG_LEVEL_GLOBAL,
                                     nullptr, 0);
  if (auto local = repository_config_file(repo_root))
    (void)git_config_add_file_ondisk(cfg.get(), local->c_str(), GIT_CONFIG_LEVEL_LOCAL, nullptr, 0);

  int ignore_case = 0;
  if (git_config_get_bool(&ignore_case, cfg.get(), "core.ignorecase") == 0) out.ignore_case = ignore_case != 0;

  if (auto value = string_setting(cfg.get(), "core.excludesfile")) {
    // Set but empty: git then reads no global excludes file at all.
    if (value->empty()) return out;
    if (value->starts_with("~/")) {
      if (!user.home) return out;
      out.excludes_file = join(*user.home, std::string_view(*value).substr(2));
    } else {
      out.excludes_file = relative_to(repo_root, *value);
    }
    return out;
  }
  if (xdg) out.excludes_file = join(join(*xdg, "git"), "ignore");
  return out;
}

}  // namespace ravlin::tovik::walker
