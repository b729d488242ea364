#pragma once
// Matcher for the patterns of one gitignore-style file.
//
// Patterns follow git's rules: blank lines and "#" comments add nothing, "!"
// re-includes, a trailing "/" restricts a pattern to directories, a pattern
// holding a "/" anywhere but at its end is anchored to the matcher's root (a
// leading "/" is dropped), any other pattern matches the final component at
// every depth. "*" and "?" never match "/"; "**" as a whole component spans
// directories ("**/x", "x/**", "x/**/y"). Trailing spaces are dropped unless
// escaped with "\". The last matching pattern decides.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::tovik::walker {

enum class IgnoreMatch : std::uint8_t { None, Ignore, Whitelist };

namespace gitignore_detail {
struct Pattern;
}

class Gitignore {
 public:
  Gitignore();
  ~Gitignore();
  Gitignore(Gitignore&&) noexcept;
  Gitignore& operator=(Gitignore&&) noexcept;

  // The directory the patterns are relative to (without a leading "./").
  const std::string& root() const { return root_; }
  std::size_t num_patterns() const;
  bool empty() const;

  // Matches a path given as the walker knows it (absolute, or relative to the
  // working directory); the matcher's root is taken off its front when it is
  // there. Only the path itself is tested, not its parents.
  IgnoreMatch matched(std::string_view path, bool is_dir) const;
  // Matches a path already relative to the root.
  IgnoreMatch matched_relative(std::string_view relative, bool is_dir) const;
  // As matched(), for a walk that already knows the path's final component.
  IgnoreMatch matched_entry(std::string_view path, std::string_view basename, bool is_dir) const {
    // An anchored pattern matches the path relative to the root, which ends
    // where the final component does.
    if (!basename.empty() && !may_end_with(static_cast<unsigned char>(basename.back()))) return IgnoreMatch::None;
    return matched_entry_patterns(path, basename, is_dir);
  }
  // The verdict for the path, or else for the nearest of its parents below
  // the root that has one (parents are tested as directories).
  IgnoreMatch matched_path_or_any_parents(std::string_view path, bool is_dir) const;

  // The bytes a matched name (or anchored path) can end with, as a set of
  // 256 bits: most names are let go after one test of their last byte.
  using ByteSet = std::array<std::uint64_t, 4>;
  const ByteSet& last_bytes() const { return last_bytes_; }
  bool may_end_with(unsigned char c) const { return (last_bytes_[c >> 6] >> (c & 63)) & 1; }

 private:
  friend class GitignoreBuilder;
  IgnoreMatch matched_entry_patterns(std::string_view path, std::string_view basename, bool is_dir) const;

  std::string root_;
  std::vector<gitignore_detail::Pattern> patterns_;
  ByteSet last_bytes_{};
  bool case_insensitive_ = false;
  bool has_dir_only_ = false;
  bool has_anchored_ = false;
};

class GitignoreBuilder {
 public:
  explicit GitignoreBuilder(std::string_view root);
  ~GitignoreBuilder();

  // ASCII letters compare without regard to case.
  GitignoreBuilder& case_insensitive(bool yes);

  // Adds one line; blank lines and comments add nothing. An invalid pattern
  // (an unclosed "[" class, a dangling "\") fails and adds nothing.
  Result<void> add_line(std::string_view line);

  // Adds every line of a file's text (a leading byte-order mark is dropped;
  // invalid lines are skipped). Returns the number of lines skipped.
  std::size_t add_text(std::string_view text);

  Gitignore build();

 private:
  Gitignore g_;
};

// The path relative to `root` when it lies below it (whole components), with
// leading "./" dropped from both; the path itself otherwise.
std::string_view strip_root(std::string_view path, std::string_view root);

// Text of an ignore file with a leading U+FEFF removed.
std::string_view drop_bom(std::string_view text);

}  // namespace ravlin::tovik::walker
