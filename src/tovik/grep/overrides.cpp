/*
 * Turns override lines into two parallel lists, compiled globs and their rules, and then tells for
 * a path which line has the last say. The builder appends to both lists together, so a hit index
 * from the glob set is also an index into the rules. Later lines win, so they must be added in
 * order of rising precedence before build is called.
 */
#include "tovik/grep/overrides.hpp"

#include <fmt/format.h>

namespace ravlin::tovik::grep {

OverrideMatcher::OverrideMatcher() = default;
OverrideMatcher::~OverrideMatcher() = default;
OverrideMatcher::OverrideMatcher(OverrideMatcher&&) noexcept = default;
OverrideMatcher& OverrideMatcher::operator=(OverrideMatcher&&) noexcept = default;

// Relies on hits in ascending order and walks them backwards. A directory-only line that hits a
// file is passed over, so an earlier line can still decide: with "build" then "!build/", a file is
// whitelisted and a directory ignored.
walker::IgnoreMatch OverrideMatcher::matched(std::string_view relative, bool is_dir) const {
  if (rules_.empty()) return walker::IgnoreMatch::None;
  const std::vector<std::size_t> hits = set_.matches(relative);
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    const Rule& rule = rules_[*it];
    if (rule.dir_only && !is_dir) continue;
    return rule.negated ? walker::IgnoreMatch::Ignore : walker::IgnoreMatch::Whitelist;
  }
  return walker::IgnoreMatch::None;
}

Result<void> OverrideBuilder::add(std::string_view line, bool case_insensitive) {
  OverrideMatcher::Rule rule;
  std::string_view glob = line;
  if (glob.starts_with('!')) {
    rule.negated = true;
    glob.remove_prefix(1);
  }
  // Must come before the search for "/" below, or "build/" would count as anchored.
  if (glob.ends_with('/') && !glob.ends_with("\\/")) {
    rule.dir_only = true;
    glob.remove_suffix(1);
  }
  std::string pattern;
  if (glob.find('/') != std::string_view::npos) {
    if (glob.starts_with('/')) glob.remove_prefix(1);
    pattern = std::string(glob);
  } else {
    pattern = "**/" + std::string(glob);
  }
  if (glob.empty()) return fail("error parsing glob '{}': empty glob", line);
  auto compiled = walker::Glob::compile(
      pattern, walker::GlobOptions{.literal_separator = true, .case_insensitive = case_insensitive});
  if (!compiled) {
    // The parser names the translated pattern; name the line as written.
    const auto* why = compiled.error().payload<walker::GlobError>();
    if (why == nullptr) return fail(std::move(compiled.error()));
    return fail("error parsing glob '{}': {}", line, why->reason);
  }
  globs_.push_back(std::move(*compiled));
  rules_.push_back(rule);
  return {};
}

Result<OverrideMatcher> OverrideBuilder::build() {
  OverrideMatcher m;
  m.set_ = TRY(walker::GlobSet::build(globs_));
  m.rules_ = rules_;
  for (const auto& r : rules_) m.has_whitelist_ = m.has_whitelist_ || !r.negated;
  return m;
}

}  // namespace ravlin::tovik::grep
