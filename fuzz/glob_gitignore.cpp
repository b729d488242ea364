// Globs and gitignore patterns on any patterns and paths: a glob set answers
// as its globs do one by one, and on the patterns both syntaxes read alike
// (anchored, made of names, "*" and whole "**" components) a glob with
// literal separators and a gitignore pattern agree.
//
// Input: one byte of options, then pattern lines, a NUL byte, path lines.

#include <string>
#include <vector>

#include "check.hpp"
#include "tovik/walker/gitignore.hpp"
#include "tovik/walker/glob.hpp"

using namespace ravlin;
using tovik::walker::Glob;
using tovik::walker::GlobOptions;
using tovik::walker::IgnoreMatch;

namespace {

constexpr std::size_t kMaxLines = 16;

// A relative path of non-empty names.
bool plain_path(std::string_view path) {
  if (path.empty()) return false;
  for (const auto name : fuzz::split(path, '/'))
    if (name.empty()) return false;
  return true;
}

// Patterns on which the two syntaxes mean the same: made of letters, "*" and
// "/", holding a "/" before their end (so gitignore anchors them), with every
// "**" a whole component.
bool shared_meaning(std::string_view pattern) {
  if (pattern.empty() || pattern.front() == '/' || pattern.back() == '/') return false;
  if (pattern.find('/') == std::string_view::npos) return false;
  for (const char c : pattern)
    if (!(c == '*' || c == '/' || (c >= 'a' && c <= 'z'))) return false;
  for (const auto name : fuzz::split(pattern, '/')) {
    if (name.empty()) return false;
    if (name.find("**") != std::string_view::npos && name != "**") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  const std::size_t nul = text.find('\0');
  auto patterns = fuzz::split(text.substr(0, nul), '\n');
  auto paths = nul == std::string_view::npos ? std::vector<std::string_view>{}
                                             : fuzz::split(text.substr(nul + 1), '\n');
  if (patterns.size() > kMaxLines) patterns.resize(kMaxLines);
  if (paths.size() > kMaxLines) paths.resize(kMaxLines);

  const GlobOptions options{.literal_separator = (flags & 1) != 0,
                            .case_insensitive = (flags & 2) != 0,
                            .backslash_escape = (flags & 4) == 0};
  std::vector<Glob> globs;
  for (const auto pattern : patterns)
    if (auto glob = Glob::compile(pattern, options)) globs.push_back(std::move(*glob));
  auto set = tovik::walker::GlobSet::build(globs);
  if (set) {
    for (const auto path : paths) {
      std::vector<std::size_t> one_by_one;
      for (std::size_t i = 0; i < globs.size(); ++i)
        if (globs[i].is_match(path)) one_by_one.push_back(i);
      fuzz::check(set->matches(path) == one_by_one, "a glob set answers unlike its globs");
      fuzz::check(set->is_match(path) == !one_by_one.empty(), "a glob set's is_match disagrees with matches");
    }
  }

  tovik::walker::GitignoreBuilder builder("root");
  builder.case_insensitive((flags & 8) != 0);
  (void)builder.add_text(text.substr(0, nul));
  const auto ignore = builder.build();
  for (const auto path : paths) {
    for (const bool is_dir : {false, true}) {
      (void)ignore.matched(path, is_dir);
      (void)ignore.matched_relative(path, is_dir);
      (void)ignore.matched_path_or_any_parents(path, is_dir);
      (void)ignore.matched(std::string("root/") + std::string(path), is_dir);
    }
  }

  // The two syntaxes side by side, one pattern at a time.
  for (const auto pattern : patterns) {
    if (!shared_meaning(pattern)) continue;
    auto glob = Glob::compile(pattern, {.literal_separator = true});
    fuzz::check(glob.has_value(), "a plain glob does not compile");
    tovik::walker::GitignoreBuilder one("");
    fuzz::check(one.add_line(pattern).has_value(), "a plain gitignore pattern is refused");
    const auto gitignore = one.build();
    for (const auto path : paths) {
      if (!plain_path(path)) continue;
      const bool by_glob = glob->is_match(path);
      const bool by_gitignore = gitignore.matched_relative(path, false) == IgnoreMatch::Ignore;
      fuzz::check(by_glob == by_gitignore, "a glob and the same gitignore pattern disagree");
    }
  }
  return 0;
}
