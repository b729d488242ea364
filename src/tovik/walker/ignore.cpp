/*
 * Decides which paths a walk skips, using a chain of immutable states that runs from a directory
 * up through its ancestors. A walk starts with root_state(), which loads the rules between the
 * nearest repository root and the walk root. It then calls state_from_entries() for each directory
 * below, with the names that IgnoreEntryNames::record() noted in the listing. Both go through
 * load_state(), which reads the files and lets IgnoreState::make() link the result to its parent.
 * is_ignored() climbs that chain and weighs the verdicts by the kind of file they came from.
 */
#include "tovik/walker/ignore.hpp"

#include <vector>

#include "os/files.hpp"
#include "utils/files.hpp"
#include "utils/lexical_path.hpp"
#include "utils/lines.hpp"

namespace ravlin::tovik::walker {

namespace {

MatcherPtr build_from_text(std::string_view root, std::string_view text, bool ignore_case) {
  GitignoreBuilder b(root);
  b.case_insensitive(ignore_case);
  b.add_text(text);
  Gitignore g = b.build();
  // Null stands for "no rules" throughout, so a file of comments alone does not set has_matchers
  // or lengthen a lookup.
  if (g.empty()) return nullptr;
  return std::make_shared<const Gitignore>(std::move(g));
}

bool ignores_root(const Gitignore& g, std::string_view protected_root) {
  return g.matched_path_or_any_parents(protected_root, true) == IgnoreMatch::Ignore;
}

// Rebuilds the matcher from the file's text keeping only the lines that do
// not, on their own, ignore the protected root.
MatcherPtr rebuild_protecting(std::string_view root, std::string_view text, std::string_view protected_root,
                              bool ignore_case) {
  GitignoreBuilder kept(root);
  kept.case_insensitive(ignore_case);
  for (const std::string_view line : utils::lines(drop_bom(text), utils::CarriageReturn::Kept)) {
    GitignoreBuilder alone(root);
    alone.case_insensitive(ignore_case);
    if (alone.add_line(line)) {
      Gitignore single = alone.build();
      // With "build/" and "*.o" above a protected root "build/x", only "build/" is dropped. A "!"
      // line tested alone gives Whitelist, not Ignore, so it is kept.
      if (!single.empty() && ignores_root(single, protected_root)) continue;
    }
    // A line that is no valid pattern is skipped, as git skips it.
    (void)kept.add_line(line);
  }
  Gitignore g = kept.build();
  if (g.empty()) return nullptr;
  return std::make_shared<const Gitignore>(std::move(g));
}

bool path_exists(const std::string& p) { return os::stat(p.c_str()).has_value(); }

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  // An empty `dir` gets no slash, so the name stays relative, and "/" gets no second one.
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// "a/b" gives "a", "a" gives "" (the working directory), "/a" gives "/", and both "" and "/" give
// nothing, which ends a climb. The result is a view into `path` or a static empty string, so it
// must not outlive the argument's buffer.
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

std::string normalize_components(std::string_view path) {
  const utils::LexicalPath lexical = utils::read_lexically(path, utils::DotDot::Keep);
  std::string out = lexical.absolute ? "/" : lexical.leading_dot ? "." : "";
  for (std::string_view part : lexical.components) {
    // The check keeps the root slash single: "/" and "a" make "/a", while a leading "." and "a"
    // make "./a".
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

FastIgnore::FastIgnore(bool enabled, GitConfigFolders user) : enabled_(enabled), user_(std::move(user)) {}

// Although const, this fills the mutable excludes_ map without a lock, so calls on one object must
// not overlap.
RepoIgnore FastIgnore::repository(std::string_view dir) const {
  const GitIgnoreSettings settings = read_git_ignore_settings(user_, dir);
  RepoIgnore out;
  out.ignore_case = settings.ignore_case;
  if (settings.excludes_file) {
    // The case flag is part of the key because the same file yields a different matcher under each
    // setting. A null matcher is cached too, so an absent file is not tried again.
    auto [it, fresh] = excludes_.try_emplace({*settings.excludes_file, settings.ignore_case});
    // The root is left empty because repositories may share this matcher; is_ignored() strips the
    // repository root from the path instead.
    if (fresh) it->second = load_gitignore("", *settings.excludes_file, std::nullopt, settings.ignore_case);
    out.global = it->second;
  }
  return out;
}

IgnoreStatePtr IgnoreState::make(IgnoreStatePtr parent, MatcherPtr ignore, MatcherPtr gitignore, MatcherPtr exclude,
                                 bool is_repo_root, std::string_view dir, RepoIgnore repo) {
  auto s = std::make_shared<IgnoreState>();
  // The global excludes are not counted here, which is why is_ignored() consults them outside its
  // has_matchers branch.
  s->has_matchers = (parent && parent->has_matchers) || ignore || gitignore || exclude;
  s->in_repo = is_repo_root || (parent && parent->in_repo);
  // A nested repository replaces the outer one's root and settings for everything below it.
  // Outside a repository the `repo` argument is dropped.
  if (is_repo_root) {
    s->repo_root = std::string(dir);
    s->repo = std::move(repo);
  } else if (parent && parent->in_repo) {
    s->repo_root = parent->repo_root;
    s->repo = parent->repo;
  }
  s->ignore_matcher = std::move(ignore);
  s->gitignore_matcher = std::move(gitignore);
  s->exclude_matcher = std::move(exclude);
  const auto add = [&](const MatcherPtr& m) {
    if (!m) return;
    for (std::size_t k = 0; k < s->chain_last_bytes.size(); ++k) s->chain_last_bytes[k] |= m->last_bytes()[k];
  };
  // The parent's set already covers its own ancestors, so one union per level is enough. Extra
  // bits, such as those of an outer repository's global excludes, cost a lookup but cannot change
  // a verdict.
  if (parent) s->chain_last_bytes = parent->chain_last_bytes;
  add(s->ignore_matcher);
  add(s->gitignore_matcher);
  add(s->exclude_matcher);
  // Without these bytes the early return in is_ignored() would skip names that only the global
  // excludes match.
  if (s->in_repo) add(s->repo.global);
  s->parent = std::move(parent);
  s->is_repo_root = is_repo_root;
  return s;
}

void IgnoreEntryNames::record(std::string_view name, EntryKind kind) {
  // Names of up to six bytes can only be markers, since ".ignore" has seven. Directories stop here
  // too, so one called ".gitignore" is not taken for a rules file, while ".git" counts as either a
  // file or a directory.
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

MatcherPtr load_gitignore(std::string_view dir, const std::string& file, std::optional<std::string_view> protected_root,
                          bool ignore_case) {
  std::string_view root = dir;
  if (root.starts_with("./")) root.remove_prefix(2);
  // Only a regular file (links followed) is read; one that does not read is
  // no rules.
  auto text = utils::read_file(file, utils::FileKind::Regular);
  if (!text) return nullptr;
  MatcherPtr m = build_from_text(root, *text, ignore_case);
  if (!m) return nullptr;
  // The whole file is judged first, so "build" followed by "!build" is kept intact when the root
  // is "build". Line by line, the first of the two would be dropped.
  if (protected_root && ignores_root(*m, *protected_root))
    return rebuild_protecting(root, *text, *protected_root, ignore_case);
  return m;
}

namespace {

// The state of a directory from its ignore files; a repository root reads its
// git configuration first, since core.ignorecase shapes git's matchers.
IgnoreStatePtr load_state(const FastIgnore& fast, IgnoreStatePtr parent, std::string_view dir, bool has_ignore,
                          bool has_gitignore, bool has_exclude, bool is_repo_root,
                          std::optional<std::string_view> protected_root) {
  RepoIgnore repo;
  if (is_repo_root) {
    repo = fast.repository(dir);
  } else if (parent && parent->in_repo) {
    repo = parent->repo;
  }
  const bool ci = repo.ignore_case;
  // No case flag is passed, so ".ignore" patterns stay case-sensitive even where git's files are
  // folded.
  MatcherPtr ig = has_ignore ? load_gitignore(dir, join_path(dir, ".ignore"), protected_root) : nullptr;
  MatcherPtr gi = has_gitignore ? load_gitignore(dir, join_path(dir, ".gitignore"), protected_root, ci) : nullptr;
  // The patterns are relative to `dir`, not to the ".git/info" folder that holds the file.
  MatcherPtr ex = has_exclude ? load_gitignore(dir, join_path(dir, ".git/info/exclude"), protected_root, ci) : nullptr;
  return IgnoreState::make(std::move(parent), std::move(ig), std::move(gi), std::move(ex), is_repo_root, dir,
                           std::move(repo));
}

}  // namespace

IgnoreStatePtr root_state(const FastIgnore& fast, std::string_view root) {
  if (!fast.enabled()) return IgnoreState::make(nullptr, nullptr, nullptr, nullptr, false, root);
  IgnoreStatePtr chain;
  std::vector<std::string_view> ancestors;  // nearest first
  for (auto p = parent_path(root); p; p = parent_path(*p)) ancestors.push_back(*p);
  std::size_t repo = ancestors.size();
  // Stops at the nearest marker, so files above that repository are not read. With no marker at
  // all, no ancestor contributes rules.
  for (std::size_t k = 0; k < ancestors.size(); ++k) {
    if (has_repo_marker(ancestors[k])) {
      repo = k;
      break;
    }
  }
  if (repo < ancestors.size()) {
    // Goes from the repository root down, so that each state becomes the parent of the next: with
    // repo = 2 it visits 2, 1, 0. The walk root is passed as protected, so that no ancestor's
    // pattern can exclude the directory the user asked to walk.
    for (std::size_t k = repo + 1; k-- > 0;) {
      const bool marker = k == repo;
      chain = load_state(fast, std::move(chain), ancestors[k], true, true, marker, marker, root);
    }
  }
  const bool marker = has_repo_marker(root);
  return load_state(fast, std::move(chain), root, true, true, marker, marker, std::nullopt);
}

IgnoreStatePtr state_from_entries(const FastIgnore& fast, const IgnoreStatePtr& parent, std::string_view dir,
                                  const IgnoreEntryNames& names, bool record) {
  // Returning the parent itself lets directories without rules share one state and keeps the chain
  // short.
  if (!record || !fast.enabled() || !names.any()) return parent;
  // The ".git" flag decides about the exclude file and the wider marker flag about the repository
  // root, so a directory with only ".jj" is a root without an exclude file.
  return load_state(fast, parent, dir, names.has_ignore, names.has_gitignore, names.has_git, names.has_marker,
                    std::nullopt);
}

bool is_ignored(const FastIgnore& fast, const IgnoreState* state, std::string_view path, bool is_dir) {
  const std::size_t slash = path.rfind('/');
  return is_ignored(fast, state, path, slash == std::string_view::npos ? path : path.substr(slash + 1), is_dir);
}

bool is_ignored(const FastIgnore& fast, const IgnoreState* state, std::string_view path, std::string_view basename,
                bool is_dir) {
  if (!fast.enabled() || !state) return false;
  // No matcher of the chain can match a name with this last byte.
  if (!basename.empty() && !state->chain_may_end_with(static_cast<unsigned char>(basename.back()))) return false;
  if (state->has_matchers) {
    IgnoreMatch ignore = IgnoreMatch::None, gitignore = IgnoreMatch::None, exclude = IgnoreMatch::None;
    bool exclude_open = state->in_repo;
    // Runs nearest first, and each kind keeps the first verdict it finds. A ".gitignore" verdict
    // does not end the loop, because an ".ignore" further up still outranks it.
    for (const IgnoreState* s = state; s; s = s->parent.get()) {
      if (s->ignore_matcher) {
        ignore = s->ignore_matcher->matched_entry(path, basename, is_dir);
        // The nearest ".ignore" verdict outranks everything else.
        if (ignore != IgnoreMatch::None) return ignore == IgnoreMatch::Ignore;
      }
      if (gitignore == IgnoreMatch::None && s->gitignore_matcher)
        gitignore = s->gitignore_matcher->matched_entry(path, basename, is_dir);
      if (exclude_open && exclude == IgnoreMatch::None && s->exclude_matcher)
        exclude = s->exclude_matcher->matched_entry(path, basename, is_dir);
      // Closed only after this state's exclude file was consulted, so the nearest repository
      // root's own file counts and those of outer repositories do not.
      if (s->is_repo_root) exclude_open = false;
    }
    // A Whitelist verdict also ends the search: "!keep.log" in a ".gitignore" returns false here,
    // whatever the exclude files or the global excludes say.
    if (gitignore != IgnoreMatch::None) return gitignore == IgnoreMatch::Ignore;
    if (exclude != IgnoreMatch::None) return exclude == IgnoreMatch::Ignore;
  }
  if (state->in_repo && state->repo.global)
    return state->repo.global->matched_relative(strip_root(path, state->repo_root), is_dir) == IgnoreMatch::Ignore;
  return false;
}

}  // namespace ravlin::tovik::walker
