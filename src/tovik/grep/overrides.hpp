#pragma once
// Override globs of a search (`--glob`, `--iglob`): gitignore-style lines
// with the meaning turned around. A plain glob names what to search (it
// whitelists), a glob beginning with "!" names what to leave out.
//
// Each line follows the gitignore layout: a trailing "/" restricts it to
// directories; a glob holding a "/" elsewhere is anchored to the matcher's
// root (a leading "/" is dropped); any other glob matches the last component
// at every depth. The glob syntax is walker::Glob's, with "*" and "?" never
// crossing a "/" and "{a,b}" alternatives. The last matching line decides.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/walker/gitignore.hpp"
#include "tovik/walker/glob.hpp"
#include "utils/error.hpp"

namespace ravlin::tovik::grep {

class OverrideMatcher {
 public:
  OverrideMatcher();
  ~OverrideMatcher();
  OverrideMatcher(OverrideMatcher&&) noexcept;
  OverrideMatcher& operator=(OverrideMatcher&&) noexcept;

  bool empty() const { return rules_.empty(); }
  // At least one plain (whitelisting) glob.
  bool has_whitelist() const { return has_whitelist_; }

  // Whitelist for a plain glob, Ignore for a "!" glob, None when no line
  // matches. `relative` is the path relative to the matcher's root.
  walker::IgnoreMatch matched(std::string_view relative, bool is_dir) const;

 private:
  friend class OverrideBuilder;
  struct Rule {
    bool negated = false;
    bool dir_only = false;
  };
  std::vector<Rule> rules_;
  walker::GlobSet set_;
  bool has_whitelist_ = false;
};

class OverrideBuilder {
 public:
  // Adds one glob line, matched with or without regard to letter case. A bad
  // glob fails with the glob parser's reason and adds nothing.
  Result<void> add(std::string_view line, bool case_insensitive);
  Result<OverrideMatcher> build();

 private:
  std::vector<walker::Glob> globs_;
  std::vector<OverrideMatcher::Rule> rules_;
};

}  // namespace ravlin::tovik::grep
