/*
 * Turns glob patterns into RE2 expressions and matches whole paths against them, one glob at a
 * time or as a set. Glob::compile hands the pattern to a Translator, which walks it once with a
 * cursor and appends expression text, then compiles that text and keeps both. GlobSet::build takes
 * the kept text of each glob, not its compiled form, and adds it to one RE2::Set. Both sides
 * compile with re2_options(), so a glob means the same alone and in a set. The text itself holds
 * no anchors: FullMatch and ANCHOR_BOTH supply them.
 */
#include "tovik/walker/glob.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <bitset>
#include <optional>

namespace ravlin::tovik::walker {

namespace {

std::unexpected<Error> glob_error(std::string_view pattern, std::string_view reason) {
  return fail(
      Error::format("error parsing glob '{}': {}", pattern, reason).with_payload(GlobError{std::string(reason)}));
}

// The expression is compiled over Latin-1, so that every byte of a path is one
// character to it: names that are not UTF-8 match like any other, and "?", "*"
// and classes step over single bytes, as git's own matcher does. Letter case is
// folded for ASCII letters only (a byte of a multi-byte character never folds).

bool is_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Flipping bit 0x20 swaps 'a' (0x61) and 'A' (0x41). It means nothing for other bytes, so callers
// pass ASCII letters only.
unsigned char other_case(unsigned char c) { return static_cast<unsigned char>(c ^ 0x20); }

// Any other byte is written as a hexadecimal escape, which means the byte
// itself both inside and outside a class.
void push_byte(std::string& out, unsigned char c) {
  if (is_plain(c)) {
    out += static_cast<char>(c);
  } else {
    out += fmt::format("\\x{{{:02X}}}", c);
  }
}

void push_literal(std::string& out, char ch, bool case_insensitive) {
  const auto c = static_cast<unsigned char>(ch);
  if (case_insensitive && is_ascii_letter(c)) {
    out += '[';
    out += static_cast<char>(c);
    out += static_cast<char>(other_case(c));
    out += ']';
  } else if (c == '/') {
    // The slash stays bare instead of becoming "\x{2F}", because star() looks for it at the end of
    // the output and takes it back.
    out += '/';
  } else {
    push_byte(out, c);
  }
}

// A class of bytes as ranges; the empty class matches nothing.
void push_byte_class(std::string& out, const std::bitset<256>& set) {
  // Only a negated class can arrive empty, since char_class() stores at least one member before it
  // accepts a closing "]".
  if (set.none()) {
    out += "[^\\x{00}-\\x{FF}]";
    return;
  }
  out += '[';
  // Members a, b, c and x come out as "[a-cx]". The counter is an int because it must reach 256 to
  // end the loop.
  for (int b = 0; b < 256;) {
    if (!set[static_cast<std::size_t>(b)]) {
      ++b;
      continue;
    }
    int e = b;
    while (e + 1 < 256 && set[static_cast<std::size_t>(e + 1)]) ++e;
    push_byte(out, static_cast<unsigned char>(b));
    if (e > b) {
      out += '-';
      push_byte(out, static_cast<unsigned char>(e));
    }
    b = e + 1;
  }
  out += ']';
}

// Good for one run() only, as the cursor i_ is never reset. It holds a view of the pattern and a
// reference to the options, so both must outlive it.
class Translator {
 public:
  Translator(std::string_view pattern, const GlobOptions& options) : p_(pattern), opt_(options) {}

  Result<std::string> run() {
    std::string body;
    if (p_ == "**") {
      body = ".*";
    } else {
      TRY_VOID(translate(body, false));
    }
    // "(?s)" lets "." match a newline too, which a file name may contain.
    return "(?s)" + body;
  }

 private:
  std::unexpected<Error> error(std::string_view reason) const { return glob_error(p_, reason); }

  std::string any_char() const { return opt_.literal_separator ? "[^/]" : "."; }
  std::string any_run() const { return opt_.literal_separator ? "[^/]*" : ".*"; }

  // Translates from the current position to the end (or, inside an
  // alternative group, to its closing brace).
  Result<void> translate(std::string& out, bool in_group) {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      // Inside a group the delimiter is left unread, so the loop that opened the group can tell
      // "," from "}". Outside a group a comma is an ordinary byte.
      if (in_group && (c == ',' || c == '}')) return {};
      switch (c) {
        case '?':
          out += any_char();
          ++i_;
          break;
        case '*':
          TRY_VOID(star(out));
          break;
        case '[':
          TRY_VOID(char_class(out));
          break;
        // "{a,b}c" becomes "(?:a|b)c". An empty alternative is allowed: "{,x}" gives "(?:|x)". The
        // recursion goes one level deep at most, since a second "{" is refused.
        case '{': {
          if (in_group) return error("nested alternate groups are not allowed");
          ++i_;
          out += "(?:";
          for (;;) {
            TRY_VOID(translate(out, true));
            if (i_ >= p_.size()) return error("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
            if (p_[i_] == ',') {
              out += '|';
              ++i_;
              continue;
            }
            ++i_;  // '}'
            break;
          }
          out += ')';
          break;
        }
        case '}':
          return error("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
        case '\\':
          // With escapes on, "\*" yields the literal "\x{2A}"; with them off, the backslash is
          // itself a literal and the "*" after it stays a wildcard.
          if (opt_.backslash_escape) {
            if (i_ + 1 >= p_.size()) return error("dangling '\\'");
            push_literal(out, p_[i_ + 1], opt_.case_insensitive);
            i_ += 2;
          } else {
            push_literal(out, c, opt_.case_insensitive);
            ++i_;
          }
          break;
        default:
          push_literal(out, c, opt_.case_insensitive);
          ++i_;
          break;
      }
    }
    return {};
  }

  Result<void> star(std::string& out) {
    if (i_ + 1 >= p_.size() || p_[i_ + 1] != '*') {
      out += any_run();
      ++i_;
      return {};
    }
    // "**": only as a whole path component.
    const bool at_start = i_ == 0 || p_[i_ - 1] == '/';
    std::size_t after = i_ + 2;
    if (!at_start || !(after == p_.size() || p_[after] == '/'))
      return error("invalid use of **; must be one path component");
    // "**/**" spans what one "**" spans: repeated components collapse.
    while (p_.substr(after).starts_with("/**") && (after + 3 == p_.size() || p_[after + 3] == '/')) after += 3;
    const bool at_end = after == p_.size();
    if (i_ == 0 && at_end) {
      out += ".*";
      i_ = after;
      return {};
    }
    if (i_ == 0) {
      // Leading "**/": any number of directories, none included.
      out += "(?:/?|.*/)";
      i_ = after + 1;
      return {};
    }
    // Preceded by "/": the "/" already written is replaced.
    if (!out.empty() && out.back() == '/') out.pop_back();
    if (at_end) {
      out += "/.*";
      i_ = after;
    } else {
      out += "(?:/|/.*/)";
      i_ = after + 1;
    }
    return {};
  }

  Result<void> char_class(std::string& out) {
    std::size_t j = i_ + 1;
    bool negated = false;
    if (j < p_.size() && (p_[j] == '!' || p_[j] == '^')) {
      negated = true;
      ++j;
    }
    std::bitset<256> members;
    bool first = true;
    for (;;) {
      if (j >= p_.size()) return error("unclosed character class; missing ']'");
      char c = p_[j];
      // A "]" in first place, also after "!" or "^", is a member: "[]a]" holds "]" and "a".
      if (c == ']' && !first) break;
      first = false;
      if (c == '\\' && opt_.backslash_escape && j + 1 < p_.size()) {
        c = p_[++j];
      }
      // A "-" right before the closing "]" is no range, so "[a-]" holds "a" and "-".
      if (j + 2 < p_.size() && p_[j + 1] == '-' && p_[j + 2] != ']') {
        char hi = p_[j + 2];
        std::size_t next = j + 3;
        if (hi == '\\' && opt_.backslash_escape && j + 3 < p_.size()) {
          hi = p_[j + 3];
          next = j + 4;
        }
        const auto lo_byte = static_cast<unsigned char>(c);
        const auto hi_byte = static_cast<unsigned char>(hi);
        if (hi_byte < lo_byte) return error(fmt::format("invalid range; '{}' > '{}'", c, hi));
        // The counter is wider than a byte: with an upper bound of 255, a byte counter would wrap
        // to 0 and never end.
        for (unsigned b = lo_byte; b <= hi_byte; ++b) members.set(b);
        j = next;
        continue;
      }
      members.set(static_cast<unsigned char>(c));
      ++j;
    }
    // Folding has to come before negation. "[!a]" folds to {a, A} and then excludes both; folded
    // afterwards, the remaining "A" would bring "a" back.
    if (opt_.case_insensitive) {
      for (unsigned char b = 'a'; b <= 'z'; ++b) {
        if (members[b] || members[other_case(b)]) {
          members.set(b);
          members.set(other_case(b));
        }
      }
    }
    if (negated) {
      members.flip();
      // Only negation loses the slash; a class that names "/" outright still matches it.
      if (opt_.literal_separator) members.reset('/');
    }
    push_byte_class(out, members);
    i_ = j + 1;
    return {};
  }

  std::string_view p_;
  const GlobOptions& opt_;
  std::size_t i_ = 0;
};

RE2::Options re2_options() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_dot_nl(true);
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern, const GlobOptions& options) {
  Glob g;
  g.glob_ = std::string(pattern);
  g.options_ = options;
  g.regex_ = TRY(Translator(pattern, options).run());
  auto re = std::make_shared<RE2>(g.regex_, re2_options());
  if (!re->ok()) return glob_error(pattern, re->error());
  g.re_ = std::move(re);
  return g;
}

bool Glob::is_match(std::string_view path) const { return re_ && RE2::FullMatch(path, *re_); }

struct GlobSet::Impl {
  RE2::Set set{re2_options(), RE2::ANCHOR_BOTH};
};

// Defaulted here rather than in the header, because unique_ptr needs the complete Impl to destroy
// it.
GlobSet::GlobSet() = default;
GlobSet::~GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;

Result<GlobSet> GlobSet::build(const std::vector<Glob>& globs) {
  GlobSet s;
  s.size_ = globs.size();
  // With no globs set_ stays null, which is_match() and matches() read as no match.
  if (globs.empty()) return s;
  s.set_ = std::make_unique<Impl>();
  for (const Glob& g : globs) {
    std::string err;
    // RE2::Set numbers expressions from 0 in the order added, and a failed Add ends the build, so
    // each index equals the glob's position in the input.
    if (s.set_->set.Add(g.regex(), &err) < 0) return fail("error parsing glob '{}': {}", g.glob(), err);
  }
  // RE2::Set must be compiled after the last Add and before the first Match.
  if (!s.set_->set.Compile()) return fail("glob set is too large to compile");
  return s;
}

bool GlobSet::is_match(std::string_view path) const { return set_ && set_->set.Match(path, nullptr); }

std::vector<std::size_t> GlobSet::matches(std::string_view path) const {
  std::vector<std::size_t> out;
  if (!set_) return out;
  std::vector<int> hits;
  if (!set_->set.Match(path, &hits)) return out;
  out.reserve(hits.size());
  for (int h : hits) out.push_back(static_cast<std::size_t>(h));
  // RE2::Set promises no order for its hits, so the ascending order is made here.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ravlin::tovik::walker
