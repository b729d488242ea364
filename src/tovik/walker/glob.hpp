#pragma once
// Glob patterns matched against relative paths with "/" separators, alone or
// as a set that answers which of its globs match.
//
// Syntax: "?" one byte, "*" any run of bytes, "[...]" and "[!...]" (or
// "[^...]") classes of bytes with ranges, "{a,b}" alternatives (not nested),
// "\" escapes the next character. "**" must be a whole path component: "**/x"
// matches x at any depth (the top level included), "x/**" everything below x,
// "x/**/y" zero or more directories between; "**" alone matches everything.
// With `literal_separator`, "*", "?" and negated classes never match "/".
//
// Paths are bytes, as on disk and in git: a name that is not UTF-8 matches
// like any other, and a multi-byte character is as many bytes to "?" and to a
// class (as git's matcher and gitignore patterns see it). `case_insensitive`
// folds ASCII letters only.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace ravlin::tovik::walker {

struct GlobOptions {
  bool literal_separator = false;
  bool case_insensitive = false;
  bool backslash_escape = true;
};

// The payload of a compile error: the reason alone, for callers that name
// the pattern in words of their own.
struct GlobError {
  std::string reason;
};

class Glob {
 public:
  // Fails with "error parsing glob '<pattern>': <reason>" (payload GlobError).
  static Result<Glob> compile(std::string_view pattern, const GlobOptions& options = {});

  const std::string& glob() const { return glob_; }
  // The anchored regular expression the glob was translated to (over
  // Latin-1: one character per byte).
  const std::string& regex() const { return regex_; }
  const GlobOptions& options() const { return options_; }

  bool is_match(std::string_view path) const;

 private:
  std::string glob_;
  std::string regex_;
  GlobOptions options_;
  std::shared_ptr<const re2::RE2> re_;
};

class GlobSet {
 public:
  GlobSet();  // the empty set, which matches nothing
  ~GlobSet();
  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;

  // Builds a set of the given globs, in order.
  static Result<GlobSet> build(const std::vector<Glob>& globs);

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  bool is_match(std::string_view path) const;
  // Indices of every glob that matches, ascending.
  std::vector<std::size_t> matches(std::string_view path) const;

 private:
  struct Impl;
  std::size_t size_ = 0;
  std::unique_ptr<Impl> set_;
};

}  // namespace ravlin::tovik::walker
