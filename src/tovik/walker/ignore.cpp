#include "tovik/walker/ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "utils/text.hpp"

namespace ravlin::tovik::walker {

namespace {

// The whole content of a regular file (links followed), or nothing.
std::optional<std::string> read_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
      if (used == text.size()) text.resize(text.size() * 2);
      const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    out = std::move(text);
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_whole(const std::string& path) { return read_regular_file(path); }

MatcherPtr build_from_text(std::string_view root, std::string_view text) {
  GitignoreBuilder b(root);
  b.add_text(text);
  Gitignore g = b.build();
  if (g.empty()) return nullptr;
  return std::make_shared<const Gitignore>(std::move(g));
}

bool ignores_root(const Gitignore& g, std::string_view protected_root) {
  return g.matched_path_or_any_parents(protected_root, true) == IgnoreMatch::Ignore;
}

// Rebuilds the matcher keeping only the lines that do not, on their own,
// ignore the protected root; reading stops quietly at a read error.
MatcherPtr rebuild_protecting(std::string_view root, const std::string& file, std::string_view protected_root) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  GitignoreBuilder kept(root);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    std::string_view l = line;
    if (first) {
      l = drop_bom(l);
      first = false;
    }
    GitignoreBuilder alone(root);
    if (alone.add_line(l)) {
      Gitignore single = alone.build();
      if (!single.empty() && ignores_root(single, protected_root)) continue;
    }
    (void)kept.add_line(l);
  }
  Gitignore g = kept.build();
  if (g.empty()) return nullptr;
  return std::make_shared<const Gitignore>(std::move(g));
}

bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The value of an "excludesfile = value" line of a git configuration file.
std::optional<std::string> excludes_setting(const std::filesystem::path& config,
                                            const std::optional<std::filesystem::path>& home) {
  auto text = read_whole(config.string());
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = trim_ascii(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    constexpr std::string_view kKey = "excludesfile";
    if (line.size() < kKey.size()) continue;
    bool key_matches = true;
    for (std::size_t k = 0; k < kKey.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(line[k])) != kKey[k]) key_matches = false;
    }
    if (!key_matches) continue;
    std::string_view v = trim_ascii(line.substr(kKey.size()));
    if (!v.starts_with('=')) continue;
    v = trim_ascii(v.substr(1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = trim_ascii(v.substr(1, v.size() - 2));
    if (v.empty()) continue;
    if (v.starts_with("~/") && home) return (*home / std::string(v.substr(2))).string();
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::optional<std::string_view> parent_path(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view{};
  if (slash == 0) return path.substr(0, 1);
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  return parent;
}

FastIgnore::FastIgnore(bool enabled) : enabled_(enabled) {
  if (enabled_) global_ = load_global_excludes();
}

IgnoreStatePtr IgnoreState::make(IgnoreStatePtr parent, MatcherPtr ignore, MatcherPtr gitignore, MatcherPtr exclude,
                                 bool is_repo_root, std::string_view dir) {
  auto s = std::make_shared<IgnoreState>();
  s->has_matchers = (parent && parent->has_matchers) || ignore || gitignore || exclude;
  s->in_repo = is_repo_root || (parent && parent->in_repo);
  if (is_repo_root) {
    s->repo_root = std::string(dir);
  } else if (parent && parent->in_repo) {
    s->repo_root = parent->repo_root;
  }
  s->ignore_matcher = std::move(ignore);
  s->gitignore_matcher = std::move(gitignore);
  s->exclude_matcher = std::move(exclude);
  s->parent = std::move(parent);
  s->is_repo_root = is_repo_root;
  return s;
}

void IgnoreEntryNames::record(std::string_view name, EntryKind kind) {
  if (kind == EntryKind::Directory || name.size() <= 6) {
    if (name == ".jj") {
      has_marker = true;
    } else if (name == ".git") {
      has_git = true;
      has_marker = true;
    }
    return;
  }
  if (name == ".gitignore") {
    has_gitignore = true;
  } else if (name == ".ignore") {
    has_ignore = true;
  }
}

bool has_repo_marker(std::string_view dir) {
  return path_exists(join_path(dir, ".git")) || path_exists(join_path(dir, ".jj"));
}

MatcherPtr load_gitignore(std::string_view dir, const std::string& file, std::optional<std::string_view> protected_root) {
  std::string_view root = dir;
  if (root.starts_with("./")) root.remove_prefix(2);
  auto text = read_regular_file(file);
  if (!text) return nullptr;
  MatcherPtr m = build_from_text(root, *text);
  if (!m) return nullptr;
  if (protected_root && ignores_root(*m, *protected_root)) return rebuild_protecting(root, file, *protected_root);
  return m;
}

std::optional<std::filesystem::path> global_excludes_file(const std::optional<std::filesystem::path>& home,
                                                          const std::optional<std::filesystem::path>& xdg_config_home) {
  std::optional<std::filesystem::path> config_dir = xdg_config_home;
  if (!config_dir && home) config_dir = *home / ".config";
  if (home) {
    if (auto v = excludes_setting(*home / ".gitconfig", home)) return std::filesystem::path(*v);
  }
  if (config_dir) {
    if (auto v = excludes_setting(*config_dir / "git" / "config", home)) return std::filesystem::path(*v);
    return *config_dir / "git" / "ignore";
  }
  return std::nullopt;
}

MatcherPtr load_global_excludes() {
  std::optional<std::filesystem::path> xdg;
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v) xdg = std::filesystem::path(v);
  const auto file = global_excludes_file(utils::home_dir(), xdg);
  if (!file) return nullptr;
  return load_gitignore("", file->string());
}

IgnoreStatePtr root_state(const FastIgnore& fast, std::string_view root) {
  if (!fast.enabled()) return IgnoreState::make(nullptr, nullptr, nullptr, nullptr, false, root);
  IgnoreStatePtr chain;
  std::vector<std::string_view> ancestors;  // nearest first
  for (auto p = parent_path(root); p; p = parent_path(*p)) ancestors.push_back(*p);
  std::size_t repo = ancestors.size();
  for (std::size_t k = 0; k < ancestors.size(); ++k) {
    if (has_repo_marker(ancestors[k])) {
      repo = k;
      break;
    }
  }
  if (repo < ancestors.size()) {
    for (std::size_t k = repo + 1; k-- > 0;) {
      const std::string_view dir = ancestors[k];
      const bool marker = k == repo || has_repo_marker(dir);
      MatcherPtr ig = load_gitignore(dir, join_path(dir, ".ignore"), root);
      MatcherPtr gi = load_gitignore(dir, join_path(dir, ".gitignore"), root);
      MatcherPtr ex = marker ? load_gitignore(dir, join_path(dir, ".git/info/exclude"), root) : nullptr;
      chain = IgnoreState::make(std::move(chain), std::move(ig), std::move(gi), std::move(ex), marker, dir);
    }
  }
  const bool marker = has_repo_marker(root);
  MatcherPtr ig = load_gitignore(root, join_path(root, ".ignore"));
  MatcherPtr gi = load_gitignore(root, join_path(root, ".gitignore"));
  MatcherPtr ex = marker ? load_gitignore(root, join_path(root, ".git/info/exclude")) : nullptr;
  return IgnoreState::make(std::move(chain), std::move(ig), std::move(gi), std::move(ex), marker, root);
}

IgnoreStatePtr state_from_entries(const FastIgnore& fast, const IgnoreStatePtr& parent, std::string_view dir,
                                  const IgnoreEntryNames& names, bool record) {
  if (!record || !fast.enabled() || !names.any()) return parent;
  MatcherPtr ig = names.has_ignore ? load_gitignore(dir, join_path(dir, ".ignore")) : nullptr;
  MatcherPtr gi = names.has_gitignore ? load_gitignore(dir, join_path(dir, ".gitignore")) : nullptr;
  MatcherPtr ex = names.has_git ? load_gitignore(dir, join_path(dir, ".git/info/exclude")) : nullptr;
  return IgnoreState::make(parent, std::move(ig), std::move(gi), std::move(ex), names.has_marker, dir);
}

bool is_ignored(const FastIgnore& fast, const IgnoreState* state, std::string_view path, bool is_dir) {
  if (!fast.enabled() || !state) return false;
  const std::size_t slash = path.rfind('/');
  const std::string_view basename = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (state->has_matchers) {
    IgnoreMatch ignore = IgnoreMatch::None, gitignore = IgnoreMatch::None, exclude = IgnoreMatch::None;
    bool exclude_open = state->in_repo;
    for (const IgnoreState* s = state; s; s = s->parent.get()) {
      if (s->ignore_matcher) {
        ignore = s->ignore_matcher->matched_entry(path, basename, is_dir);
        // The nearest ".ignore" verdict outranks everything else.
        if (ignore != IgnoreMatch::None) return ignore == IgnoreMatch::Ignore;
      }
      if (gitignore == IgnoreMatch::None && s->gitignore_matcher) gitignore = s->gitignore_matcher->matched_entry(path, basename, is_dir);
      if (exclude_open && exclude == IgnoreMatch::None && s->exclude_matcher)
        exclude = s->exclude_matcher->matched_entry(path, basename, is_dir);
      if (s->is_repo_root) exclude_open = false;
    }
    if (gitignore != IgnoreMatch::None) return gitignore == IgnoreMatch::Ignore;
    if (exclude != IgnoreMatch::None) return exclude == IgnoreMatch::Ignore;
  }
  if (state->in_repo && fast.global())
    return fast.global()->matched_relative(strip_root(path, state->repo_root), is_dir) == IgnoreMatch::Ignore;
  return false;
}

}  // namespace ravlin::tovik::walker
