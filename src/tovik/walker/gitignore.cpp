/*
 * Compiles ignore lines into patterns and tells whether a path is ignored, re-included or not
 * mentioned. GitignoreBuilder sends each line through compile_pattern, which picks a direct
 * comparison where one fits, and build works out the possible last bytes before it hands over the
 * finished Gitignore. Lookups by path strip the root and try the patterns from last to first, so
 * the latest matching line decides. Patterns keep their bytes as written and case is folded later,
 * so case_insensitive may be called before or after lines are added, but must come before build.
 */
#include "tovik/walker/gitignore.hpp"
#include "utils/lines.hpp"

#include <array>
#include <bitset>
#include <cctype>
#include <optional>
#include <variant>

namespace ravlin::tovik::walker {

namespace gitignore_detail {

// One matcher of a single path component: literal bytes, "?", "*" and
// classes, matched greedily with one back-tracking point (correct because
// every token but "*" takes exactly one byte).
struct Token {
  enum class Kind : std::uint8_t { Byte, Any, Star, Class } kind;
  unsigned char byte = 0;
  std::shared_ptr<const std::bitset<256>> set;  // for Class
};

// One component of a glob pattern. When any_dirs is set, tokens stays empty and is not read.
struct Segment {
  bool any_dirs = false;  // "**": zero or more whole components
  std::vector<Token> tokens;
};

// The first three need one comparison with Pattern::literal, while Glob walks the segments.
// Anchored patterns use only Literal or Glob.
enum class Strategy : std::uint8_t { Literal, Suffix, Prefix, Glob };

// One compiled line. An unanchored pattern is tested against the final component alone: for
// "src/main.o", "*.o" sees "main.o". The strategies that use literal never leave it empty, and
// possible_last_bytes relies on that when it reads the last byte.
struct Pattern {
  std::string original;
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the whole relative path
  Strategy strategy = Strategy::Glob;
  std::string literal;            // for Literal, Suffix, Prefix
  std::vector<Segment> segments;  // for Glob
};

}  // namespace gitignore_detail

using gitignore_detail::Pattern;
using gitignore_detail::Segment;
using gitignore_detail::Strategy;
using gitignore_detail::Token;

namespace {

// Takes an unsigned char because std::tolower is undefined for negative values other than EOF,
// which bytes above 127 become where char is signed.
unsigned char fold(unsigned char c, bool ci) { return ci ? static_cast<unsigned char>(std::tolower(c)) : c; }

bool token_matches(const Token& t, unsigned char c, bool ci) {
  switch (t.kind) {
    case Token::Kind::Byte:
      return fold(t.byte, ci) == fold(c, ci);
    case Token::Kind::Any:
      return true;
    // The set holds the class as written, so when case is ignored both forms of the byte are
    // looked up: "[A-C]" accepts "b" through "B".
    case Token::Kind::Class:
      return (*t.set)[c] || (ci && ((*t.set)[static_cast<unsigned char>(std::tolower(c))] ||
                                    (*t.set)[static_cast<unsigned char>(std::toupper(c))]));
    case Token::Kind::Star:
      return false;
  }
  return false;
}

// Each star first takes nothing; on a mismatch the latest star takes one more byte and matching
// resumes behind it. For "a*b" against "acbb", the star grows over "c", "b" matches too early with
// one byte left, the star grows over that "b" as well, and the final "b" completes the match.
bool match_component(const std::vector<Token>& p, std::string_view t, bool ci) {
  std::size_t i = 0, j = 0;
  std::size_t star = SIZE_MAX, mark = 0;
  while (j < t.size()) {
    if (i < p.size() && p[i].kind == Token::Kind::Star) {
      star = i++;
      mark = j;
    } else if (i < p.size() && token_matches(p[i], static_cast<unsigned char>(t[j]), ci)) {
      ++i;
      ++j;
    } else if (star != SIZE_MAX) {
      i = star + 1;
      j = ++mark;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i].kind == Token::Kind::Star) ++i;
  // The text is used up and trailing stars, which may match nothing, are skipped; a token still
  // left means a mismatch.
  return i == p.size();
}

// Splits a relative path into its components, without allocating for the
// usual depths.
class Components {
 public:
  // Empty parts are dropped, so "a//b" and "a/b/" both give "a" and "b". The parts are views into
  // `path`, which must outlive this object.
  explicit Components(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      const std::string_view part = path.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (!part.empty()) push(part);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  std::size_t size() const { return n_; }
  // Component 32 is more_[0], since the first 32 sit in inline_. The index must be below size().
  std::string_view operator[](std::size_t i) const {
    return i < inline_.size() ? inline_[i] : more_[i - inline_.size()];
  }

 private:
  void push(std::string_view part) {
    if (n_ < inline_.size()) {
      inline_[n_] = part;
    } else {
      more_.push_back(part);
    }
    ++n_;
  }
  std::array<std::string_view, 32> inline_{};
  std::vector<std::string_view> more_;
  std::size_t n_ = 0;
};

bool match_segments(const std::vector<Segment>& p, std::string_view path, bool ci) {
  const Components t(path);
  std::size_t i = 0, j = 0;
  std::size_t star = SIZE_MAX, mark = 0;
  while (j < t.size()) {
    if (i < p.size() && p[i].any_dirs) {
      star = i++;
      mark = j;
    } else if (i < p.size() && match_component(p[i].tokens, t[j], ci)) {
      ++i;
      ++j;
    } else if (star != SIZE_MAX) {
      i = star + 1;
      j = ++mark;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i].any_dirs) ++i;
  return i == p.size();
}

bool equal_bytes(std::string_view a, std::string_view b, bool ci) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // Comparing the last byte first turns many mismatches away before the full comparison. back()
  // needs the emptiness test above.
  if (!ci) return a.back() == b.back() && a == b;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (fold(static_cast<unsigned char>(a[k]), true) != fold(static_cast<unsigned char>(b[k]), true)) return false;
  }
  return true;
}

// `relative` is read only for anchored patterns, so matched_entry_patterns may leave it empty
// until it meets one. `basename` must be the final component of the same path.
bool pattern_matches(const Pattern& p, std::string_view relative, std::string_view basename, bool is_dir, bool ci) {
  if (p.dir_only && !is_dir) return false;
  const std::string_view text = p.anchored ? relative : basename;
  switch (p.strategy) {
    case Strategy::Literal:
      return equal_bytes(text, p.literal, ci);
    case Strategy::Suffix:
      // The length is tested first, as the subtraction would otherwise wrap and substr would
      // throw.
      return text.size() >= p.literal.size() && equal_bytes(text.substr(text.size() - p.literal.size()), p.literal, ci);
    case Strategy::Prefix:
      return text.size() >= p.literal.size() && equal_bytes(text.substr(0, p.literal.size()), p.literal, ci);
    case Strategy::Glob:
      return match_segments(p.segments, text, ci);
  }
  return false;
}

// Removes trailing spaces that are not escaped by a backslash.
std::string_view trim_trailing_spaces(std::string_view s) {
  // Start of the current run of unescaped spaces, or npos outside one. In "foo\" followed by two
  // spaces, the backslash protects the first and only the second is cut.
  std::size_t cut = std::string_view::npos;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const char c = s[k];
    if (c == '\\') {
      cut = std::string_view::npos;
      ++k;  // the escaped character is kept whatever it is
      continue;
    }
    if (c == ' ') {
      if (cut == std::string_view::npos) cut = k;
    } else {
      cut = std::string_view::npos;
    }
  }
  return cut == std::string_view::npos ? s : s.substr(0, cut);
}

bool is_class_name(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// Tells an unknown name, which is a parse error, from a known class that lacks the byte. It must
// list the same names as is_class_name, or a name could be accepted and match nothing.
bool known_class(std::string_view name) {
  static constexpr std::string_view kNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                                "lower", "print", "punct", "space", "upper", "xdigit"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

// Parses "[...]" starting at s[i] == '['; on success i is past the "]".
Result<Token> parse_class(std::string_view s, std::size_t& i) {
  std::size_t j = i + 1;
  bool negated = false;
  if (j < s.size() && (s[j] == '!' || s[j] == '^')) {
    negated = true;
    ++j;
  }
  std::bitset<256> set;
  bool first = true;
  for (;;) {
    if (j >= s.size()) return fail("unclosed character class");
    unsigned char c = static_cast<unsigned char>(s[j]);
    // A "]" directly after the opening or the negation is an ordinary member: "[]a]" accepts "]"
    // and "a".
    if (c == ']' && !first) break;
    first = false;
    if (c == '[' && j + 1 < s.size() && s[j + 1] == ':') {
      const std::size_t close = s.find(":]", j + 2);
      if (close == std::string_view::npos) return fail("unclosed character class");
      const std::string_view name = s.substr(j + 2, close - j - 2);
      if (!known_class(name)) return fail("unknown character class [:{}:]", name);
      for (int b = 0; b < 256; ++b)
        if (is_class_name(name, static_cast<unsigned char>(b))) set.set(b);
      j = close + 2;
      continue;
    }
    if (c == '\\') {
      if (j + 1 >= s.size()) return fail("unclosed character class");
      c = static_cast<unsigned char>(s[++j]);
    }
    // A "-" forms a range only when a bound follows: "[a-c]" gives a, b and c, while "[a-]" gives
    // "a" and "-".
    if (j + 2 < s.size() && s[j + 1] == '-' && s[j + 2] != ']') {
      std::size_t k = j + 2;
      unsigned char hi = static_cast<unsigned char>(s[k]);
      if (hi == '\\') {
        if (k + 1 >= s.size()) return fail("unclosed character class");
        hi = static_cast<unsigned char>(s[++k]);
      }
      // A reversed range such as "z-a" matches only its first character, as
      // git's matcher does.
      set.set(c);
      // The counter is an int so that a range ending at byte 255 stops; an unsigned char would
      // wrap to 0 and loop forever.
      for (int b = c; b <= hi; ++b) set.set(b);
      j = k + 1;
      continue;
    }
    set.set(c);
    ++j;
  }
  i = j + 1;
  if (negated) set.flip();
  // Done after the flip, which would otherwise put "/" into a negated class such as "[!a]".
  set.reset('/');
  Token t{Token::Kind::Class, 0, std::make_shared<const std::bitset<256>>(set)};
  return t;
}

Result<std::vector<Token>> parse_component(std::string_view s) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '*') {
      // Neighbouring stars match the same text as one, so "a**b" becomes three tokens. "**" has
      // its special meaning only as a whole component, which compile_pattern handles.
      if (out.empty() || out.back().kind != Token::Kind::Star) out.push_back({Token::Kind::Star, 0, nullptr});
      ++i;
    } else if (c == '?') {
      out.push_back({Token::Kind::Any, 0, nullptr});
      ++i;
    } else if (c == '[') {
      out.push_back(TRY(parse_class(s, i)));
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return fail("dangling backslash");
      out.push_back({Token::Kind::Byte, static_cast<unsigned char>(s[i + 1]), nullptr});
      i += 2;
    } else {
      out.push_back({Token::Kind::Byte, static_cast<unsigned char>(c), nullptr});
      ++i;
    }
  }
  return out;
}

// The backslash counts because an escape has to be parsed; compared as plain bytes, "a\*" would
// look for a name containing the backslash.
bool has_glob_chars(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

Result<Pattern> compile_pattern(std::string_view line) {
  Pattern p;
  p.original = std::string(line);
  std::string_view s = line;
  if (s.starts_with('!')) {
    p.negated = true;
    s.remove_prefix(1);
  } else if (s.starts_with("\\!") || s.starts_with("\\#")) {
    // Dropping the escape here lets "\#a" become a plain Literal for the name "#a".
    s.remove_prefix(1);
  }
  if (s.ends_with('/')) {
    p.dir_only = true;
    s.remove_suffix(1);
  }
  if (s.empty()) return fail("empty pattern");
  // The order of these steps matters. The trailing slash is already gone, so "build/" stays
  // unanchored, and the leading one is still there, so "/build" is anchored before it is cut down
  // to "build".
  p.anchored = s.find('/') != std::string_view::npos;
  if (s.starts_with('/')) s.remove_prefix(1);
  // Reached by "//", whose slashes are taken as the directory mark and the anchor.
  if (s.empty()) return fail("empty pattern");

  if (!p.anchored) {
    // Common shapes get a direct comparison.
    if (!has_glob_chars(s)) {
      p.strategy = Strategy::Literal;
      p.literal = std::string(s);
      return p;
    }
    // Stars at one end reduce to a suffix or prefix test: "*.o" keeps ".o" and "lib*" keeps "lib".
    // "*lib*" and a lone "*" fit neither and go to the general matcher.
    const std::size_t first = s.find_first_not_of('*');
    const std::string_view rest = first == std::string_view::npos ? std::string_view{} : s.substr(first);
    if (s.front() == '*' && !rest.empty() && !has_glob_chars(rest)) {
      p.strategy = Strategy::Suffix;
      p.literal = std::string(rest);
      return p;
    }
    const std::size_t last = s.find_last_not_of('*');
    if (s.back() == '*' && last != std::string_view::npos && !has_glob_chars(s.substr(0, last + 1))) {
      p.strategy = Strategy::Prefix;
      p.literal = std::string(s.substr(0, last + 1));
      return p;
    }
    Segment seg;
    seg.tokens = TRY(parse_component(s));
    p.segments.push_back(std::move(seg));
    return p;
  }

  if (!has_glob_chars(s)) {
    p.strategy = Strategy::Literal;
    p.literal = std::string(s);
    // A doubled "/" inside never matches a path the walker produces; keep it
    // literal like git does.
    return p;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string_view part = parts[k];
    if (part == "**") {
      if (k + 1 == parts.size() && k > 0) {
        // "x/**": at least one component below x.
        Segment one;
        one.tokens.push_back({Token::Kind::Star, 0, nullptr});
        p.segments.push_back(std::move(one));
      }
      Segment any;
      any.any_dirs = true;
      p.segments.push_back(std::move(any));
      continue;
    }
    Segment seg;
    seg.tokens = TRY(parse_component(part));
    p.segments.push_back(std::move(seg));
  }
  p.strategy = Strategy::Glob;
  return p;
}

// The bytes the text a pattern matches can end with, as a 256-bit set.
std::array<std::uint64_t, 4> possible_last_bytes(const Pattern& p, bool ci) {
  // The set may be too wide but must not lack a byte: matched_relative uses the merged sets to
  // reject a path without trying its patterns.
  std::array<std::uint64_t, 4> set{};
  const auto add = [&](unsigned char c) { set[c >> 6] |= std::uint64_t{1} << (c & 63); };
  const auto add_folded = [&](unsigned char c) {
    add(c);
    if (ci) {
      add(static_cast<unsigned char>(std::tolower(c)));
      add(static_cast<unsigned char>(std::toupper(c)));
    }
  };
  const std::array<std::uint64_t, 4> all{~0ull, ~0ull, ~0ull, ~0ull};
  switch (p.strategy) {
    case Strategy::Literal:
    case Strategy::Suffix:
      add_folded(static_cast<unsigned char>(p.literal.back()));
      return set;
    case Strategy::Prefix:
      return all;
    case Strategy::Glob:
      break;
  }
  // A final "**" or a component without tokens does not narrow the last byte, so all stay
  // possible.
  if (p.segments.empty() || p.segments.back().any_dirs || p.segments.back().tokens.empty()) return all;
  const Token& last = p.segments.back().tokens.back();
  switch (last.kind) {
    case Token::Kind::Byte:
      add_folded(last.byte);
      return set;
    case Token::Kind::Class:
      // Asking token_matches keeps this set in step with the case rule used in matching.
      for (int b = 0; b < 256; ++b)
        if (token_matches(last, static_cast<unsigned char>(b), ci)) add(static_cast<unsigned char>(b));
      return set;
    case Token::Kind::Any:
    case Token::Kind::Star:
      return all;
  }
  return all;
}

// Extra slashes go too, otherwise ".//a" would turn into the absolute path "/a".
std::string_view drop_dot_slash(std::string_view s) {
  while (s.starts_with("./")) {
    s.remove_prefix(2);
    while (s.starts_with('/')) s.remove_prefix(1);
  }
  return s;
}

}  // namespace

// A mark left in place would become part of the first pattern, or hide the "#" of a comment on the
// first line.
std::string_view drop_bom(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// Under the root "src", "src/a/b" gives "a/b" and "src" itself gives an empty view. A path outside
// the root, such as "srcs/a", comes back whole apart from a leading "./".
std::string_view strip_root(std::string_view path, std::string_view root) {
  path = drop_dot_slash(path);
  root = drop_dot_slash(root);
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  if (root.empty() || root == ".") return path;
  if (!path.starts_with(root)) return path;
  if (path.size() == root.size()) return {};
  // Only the root "/" still ends in a slash here, because the trimming loop stops at one
  // character.
  if (root.back() == '/') return path.substr(root.size());
  if (path[root.size()] != '/') return path;
  std::string_view rest = path.substr(root.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

// Defined here, where Pattern is a complete type, because these members create, move or destroy
// the stored patterns.
Gitignore::Gitignore() = default;
Gitignore::~Gitignore() = default;
Gitignore::Gitignore(Gitignore&&) noexcept = default;
std::size_t Gitignore::num_patterns() const { return patterns_.size(); }
bool Gitignore::empty() const { return patterns_.empty(); }
Gitignore& Gitignore::operator=(Gitignore&&) noexcept = default;

IgnoreMatch Gitignore::matched_relative(std::string_view relative, bool is_dir) const {
  while (relative.ends_with('/')) relative.remove_suffix(1);
  // An empty path is the root itself, which gets no verdict. The byte test needs the trailing
  // slashes gone, since the sets describe the last byte of a name.
  if (relative.empty() || !may_end_with(static_cast<unsigned char>(relative.back()))) return IgnoreMatch::None;
  const std::size_t slash = relative.rfind('/');
  const std::string_view basename = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  // Going backwards lets the last matching line win: with "*.log" followed by "!keep.log",
  // "keep.log" gives Whitelist and "a.log" gives Ignore.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (pattern_matches(*it, relative, basename, is_dir, case_insensitive_))
      return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

IgnoreMatch Gitignore::matched_entry_patterns(std::string_view path, std::string_view basename, bool is_dir) const {
  // Most patterns match the final component only: the path relative to the
  // root is worked out once a pattern anchored to it gets a say.
  std::string_view relative;
  bool have_relative = false;
  const bool ci = case_insensitive_;
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    // Tested before the root is stripped, so an anchored directory pattern does not cause that
    // work for a file.
    if (it->dir_only && !is_dir) continue;
    if (it->anchored && !have_relative) {
      relative = strip_root(path, root_);
      if (relative.empty()) return IgnoreMatch::None;
      have_relative = true;
    }
    if (pattern_matches(*it, relative, basename, is_dir, ci))
      return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

IgnoreMatch Gitignore::matched(std::string_view path, bool is_dir) const {
  if (patterns_.empty()) return IgnoreMatch::None;
  return matched_relative(strip_root(path, root_), is_dir);
}

// Tries the path, then each parent, and stops at the first verdict, so a match on the entry itself
// outranks one on its folder. With "build/", the file "build/out/a.o" and the folder "build/out"
// give None, then "build" gives Ignore.
IgnoreMatch Gitignore::matched_path_or_any_parents(std::string_view path, bool is_dir) const {
  std::string_view rel = strip_root(path, root_);
  while (rel.ends_with('/')) rel.remove_suffix(1);
  while (!rel.empty()) {
    const IgnoreMatch m = matched_relative(rel, is_dir);
    if (m != IgnoreMatch::None) return m;
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) break;
    rel = rel.substr(0, slash);
    // Whatever contains an entry is a directory, so directory-only patterns apply from here on.
    is_dir = true;
  }
  return IgnoreMatch::None;
}

GitignoreBuilder::GitignoreBuilder(std::string_view root) { g_.root_ = std::string(drop_dot_slash(root)); }

GitignoreBuilder::~GitignoreBuilder() = default;

GitignoreBuilder& GitignoreBuilder::case_insensitive(bool yes) {
  g_.case_insensitive_ = yes;
  return *this;
}

// The line break goes before the trailing spaces, as a "\r" left behind would shield them: "foo
// \r\n" becomes "foo". Blank lines and comments succeed without adding a pattern, and a failing
// line leaves the earlier patterns as they were.
Result<void> GitignoreBuilder::add_line(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || line.starts_with('#')) return {};
  line = trim_trailing_spaces(line);
  if (line.empty()) return {};
  auto p = compile_pattern(line);
  if (!p) return fail(rephrased(p.error(), "invalid ignore pattern '{}': {}", line, p.error().message()));
  g_.has_dir_only_ = g_.has_dir_only_ || p->dir_only;
  g_.has_anchored_ = g_.has_anchored_ || p->anchored;
  g_.patterns_.push_back(std::move(*p));
  return {};
}

std::size_t GitignoreBuilder::add_text(std::string_view text) {
  text = drop_bom(text);
  std::size_t skipped = 0;
  // add_line drops a line's own "\r".
  for (const std::string_view line : utils::lines(text, utils::CarriageReturn::Kept)) {
    // A malformed line is counted and passed over, so the remaining lines still take effect.
    if (!add_line(line)) ++skipped;
  }
  return skipped;
}

// Merges the last bytes of all patterns: with case respected, "*.o" and "build" allow only "o" and
// "d", so "main.c" can be rejected by its last byte. The result is moved out, so the builder gives
// up its patterns.
Gitignore GitignoreBuilder::build() {
  g_.last_bytes_ = {};
  for (const Pattern& p : g_.patterns_) {
    const auto last = possible_last_bytes(p, g_.case_insensitive_);
    for (std::size_t k = 0; k < last.size(); ++k) g_.last_bytes_[k] |= last[k];
  }
  return std::move(g_);
}

}  // namespace ravlin::tovik::walker
