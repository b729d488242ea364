#include "tovik/walker/glob.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <optional>

namespace ravlin::tovik::walker {

namespace {

// Appends one character of the pattern to the regular expression as a literal.
bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (static_cast<unsigned char>(c) >= 0x80);
}

// ASCII punctuation and controls are written as hexadecimal escapes, which
// mean the character itself both inside and outside a class.
void push_literal(std::string& out, char c) {
  if (is_plain(c) || c == '/') {
    out += c;
  } else {
    out += fmt::format("\\x{{{:02X}}}", static_cast<unsigned char>(c));
  }
}

void push_class_char(std::string& out, char c) {
  if (is_plain(c)) {
    out += c;
  } else {
    out += fmt::format("\\x{{{:02X}}}", static_cast<unsigned char>(c));
  }
}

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
    std::string re = "(?s)";
    if (opt_.case_insensitive) re += "(?i)";
    re += body;
    return re;
  }

 private:
  std::unexpected<Error> error(std::string_view reason) const {
    return fail("error parsing glob '{}': {}", p_, reason);
  }

  std::string any_char() const { return opt_.literal_separator ? "[^/]" : "."; }
  std::string any_run() const { return opt_.literal_separator ? "[^/]*" : ".*"; }

  // Translates from the current position to the end (or, inside an
  // alternative group, to its closing brace).
  Result<void> translate(std::string& out, bool in_group) {
    while (i_ < p_.size()) {
      const char c = p_[i_];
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
          if (opt_.backslash_escape) {
            if (i_ + 1 >= p_.size()) return error("dangling '\\'");
            push_literal(out, p_[i_ + 1]);
            i_ += 2;
          } else {
            push_literal(out, c);
            ++i_;
          }
          break;
        default:
          push_literal(out, c);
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
    std::string members;
    bool first = true;
    for (;;) {
      if (j >= p_.size()) return error("unclosed character class; missing ']'");
      char c = p_[j];
      if (c == ']' && !first) break;
      first = false;
      if (c == '\\' && opt_.backslash_escape && j + 1 < p_.size()) {
        c = p_[++j];
      }
      if (j + 2 < p_.size() && p_[j + 1] == '-' && p_[j + 2] != ']') {
        char hi = p_[j + 2];
        std::size_t next = j + 3;
        if (hi == '\\' && opt_.backslash_escape && j + 3 < p_.size()) {
          hi = p_[j + 3];
          next = j + 4;
        }
        if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(c))
          return error(fmt::format("invalid range; '{}' > '{}'", c, hi));
        push_class_char(members, c);
        members += '-';
        push_class_char(members, hi);
        j = next;
        continue;
      }
      push_class_char(members, c);
      ++j;
    }
    out += '[';
    if (negated) {
      out += '^';
      if (opt_.literal_separator) out += '/';
    }
    out += members;
    out += ']';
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
  return o;
}

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern, const GlobOptions& options) {
  Glob g;
  g.glob_ = std::string(pattern);
  g.options_ = options;
  g.regex_ = TRY(Translator(pattern, options).run());
  auto re = std::make_shared<RE2>(g.regex_, re2_options());
  if (!re->ok()) return fail("error parsing glob '{}': {}", pattern, re->error());
  g.re_ = std::move(re);
  return g;
}

bool Glob::is_match(std::string_view path) const { return re_ && RE2::FullMatch(path, *re_); }

struct GlobSet::Impl {
  RE2::Set set{re2_options(), RE2::ANCHOR_BOTH};
};

GlobSet::GlobSet() = default;
GlobSet::~GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;

Result<GlobSet> GlobSet::build(const std::vector<Glob>& globs) {
  GlobSet s;
  s.size_ = globs.size();
  if (globs.empty()) return s;
  s.set_ = std::make_unique<Impl>();
  for (const Glob& g : globs) {
    std::string err;
    if (s.set_->set.Add(g.regex(), &err) < 0) return fail("error parsing glob '{}': {}", g.glob(), err);
  }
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
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ravlin::tovik::walker
