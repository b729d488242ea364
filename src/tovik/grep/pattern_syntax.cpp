/*
 * Scans pattern text without parsing it fully, to spot constructs that look outside a line and to
 * rewrite a pattern for RE2. Both scans step over escapes with escape_end, so an escaped bracket
 * or parenthesis is never taken for syntax. The rewriter copies from a cursor into an output
 * string and swaps classes, dots and properties on the way. The first construct it cannot express
 * abandons the whole rewrite, and no partial pattern is returned.
 */
#include "tovik/grep/pattern_syntax.hpp"

#include <algorithm>
#include <cctype>

namespace ravlin::tovik::grep {
namespace {

// Bare class members without brackets, like the lists below, so they can be joined with others
// inside one class. This range goes only into negated classes, where listing it excludes it.
constexpr std::string_view kSurrogates = "\\x{D800}-\\x{DFFF}";
// PCRE2's Unicode \s and [:space:]: the Z property, the ASCII spaces and
// NEL, and the Mongolian vowel separator.
constexpr std::string_view kSpaceItems =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{180E}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}";
// PCRE2's Unicode [:blank:] (\h).
constexpr std::string_view kBlankItems =
    "\\x{9}\\x{20}\\x{A0}\\x{1680}\\x{180E}\\x{2000}-\\x{200A}\\x{202F}\\x{205F}\\x{3000}";

// End (exclusive) of the escape that starts at p[i] == '\'.
std::size_t escape_end(std::string_view p, std::size_t i) {
  const std::size_t n = p.size();
  if (i + 1 >= n) return n;
  const char c = p[i + 1];
  const auto to_brace = [&](std::size_t from) {
    const std::size_t close = p.find('}', from);
    return close == std::string_view::npos ? n : close + 1;
  };
  switch (c) {
    case 'Q': {
      const std::size_t e = p.find("\\E", i + 2);
      return e == std::string_view::npos ? n : e + 2;
    }
    case 'x':
      if (i + 2 < n && p[i + 2] == '{') return to_brace(i + 3);
      return std::min(n, i + 4);
    case 'p':
    case 'P':
      if (i + 2 < n && p[i + 2] == '{') return to_brace(i + 3);
      return std::min(n, i + 3);
    default:
      return i + 2;
  }
}

// "\pL", "\p{Greek}", "\P{^L}": the property name and whether the escape,
// all negations counted, stands for the complement.
struct Property {
  std::string_view name;
  bool negated = false;
};

// Needs an escape of at least two bytes that starts with \p or \P. The two ways to negate cancel
// out: "\P{^L}" starts negated, the "^" flips it, and the result is plain "L".
Property property_of(std::string_view escape) {
  Property prop;
  prop.negated = escape[1] == 'P';
  std::string_view name = escape.substr(2);
  if (name.starts_with('{')) {
    name.remove_prefix(1);
    if (name.ends_with('}')) name.remove_suffix(1);
    if (name.starts_with('^')) {
      prop.negated = !prop.negated;
      name.remove_prefix(1);
    }
  }
  prop.name = name;
  return prop;
}

// Always writes braces, so "\pL" and "\p{L}" come out the same.
std::string property_escape(std::string_view name) {
  std::string out = "\\p{";
  out += name;
  out += '}';
  return out;
}

// The members a POSIX class stands for inside a bracket class; nothing when
// RE2 cannot say it. An unknown name is kept as written for RE2 to refuse.
std::optional<std::string> posix_items(std::string_view name) {
  if (name.starts_with('^')) return std::nullopt;
  if (name == "alnum") return "\\p{L}\\p{N}";
  if (name == "alpha") return "\\p{L}";
  if (name == "blank") return std::string(kBlankItems);
  if (name == "cntrl") return "\\p{Cc}";
  if (name == "digit") return "\\p{Nd}";
  if (name == "lower") return "\\p{Ll}";
  if (name == "space") return std::string(kSpaceItems);
  if (name == "upper") return "\\p{Lu}";
  if (name == "word") return "\\p{L}\\p{N}_";
  if (name == "xdigit") return "0-9A-Fa-f";
  if (name == "graph" || name == "print" || name == "punct") return std::nullopt;
  return "[:" + std::string(name) + ":]";
}

// Holds the state of one rewrite. Each helper starts with i_ on its construct and, when it returns
// true, has appended the translation and moved i_ past what it consumed; false ends the rewrite.
class Rewriter {
 public:
  Rewriter(std::string_view p, bool dotall, bool ascii_boundaries)
      : p_(p), dotall_(dotall), ascii_boundaries_(ascii_boundaries) {}

  // Good for one call only, as it moves the output away and leaves the cursor at the end.
  std::optional<std::string> run() {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '\\') {
        if (!escape_outside()) return std::nullopt;
      } else if (c == '[') {
        if (!bracket_class()) return std::nullopt;
      } else if (c == '.') {
        // Without dotall, "a.b" becomes "a[^\n\x{D800}-\x{DFFF}]b"; with it, the "\n" is left out.
        out_ += dotall_ ? "[^" : "[^\\n";
        out_ += kSurrogates;
        out_ += ']';
        ++i_;
      } else if (c == '(' && p_.substr(i_).starts_with("(?")) {
        if (!group_opening()) return std::nullopt;
      } else {
        out_ += c;
        ++i_;
      }
    }
    return std::move(out_);
  }

 private:
  bool escape_outside() {
    const std::size_t end = escape_end(p_, i_);
    const std::string_view esc = p_.substr(i_, end - i_);
    // The cursor moves first, so the cases below only have to write.
    i_ = end;
    if (esc.size() < 2) {
      out_ += esc;
      return true;
    }
    switch (esc[1]) {
      case 'b':
      case 'B':
        if (!ascii_boundaries_) return false;
        out_ += esc;
        return true;
      case 'w':
        out_ += kRe2WordClass;
        return true;
      case 'W':
        out_ += kRe2NonWordClass;
        return true;
      case 'd':
        out_ += "\\p{Nd}";
        return true;
      case 'D':
        complement("\\p{Nd}");
        return true;
      case 's':
        out_ += '[';
        out_ += kSpaceItems;
        out_ += ']';
        return true;
      case 'S':
        complement(kSpaceItems);
        return true;
      case 'p':
      case 'P': {
        const Property prop = property_of(esc);
        // "\PL" becomes "[^\x{D800}-\x{DFFF}\p{L}]" instead of staying "\PL", which would let
        // surrogates in.
        if (prop.negated) {
          complement(property_escape(prop.name));
        } else {
          out_ += property_escape(prop.name);
        }
        return true;
      }
      // Copied whole, so a dot inside \Q...\E stays a literal dot and is not rewritten.
      default:
        out_ += esc;
        return true;
    }
  }

  // A class of everything but `items` and invalid UTF-8.
  void complement(std::string_view items) {
    out_ += "[^";
    out_ += kSurrogates;
    out_ += items;
    out_ += ']';
  }

  // "(?flags)" or "(?flags:": an inline "s" would change what "." means.
  bool group_opening() {
    std::size_t j = i_ + 2;
    while (j < p_.size() && (std::isalpha(static_cast<unsigned char>(p_[j])) || p_[j] == '-')) {
      // Also refuses "(?-s)", since the dot was already written out under one fixed setting.
      if (p_[j] == 's') return false;
      // Stops before the name, so the "s" in "(?P<sum>" is not read as a flag. The rest of the
      // group is then copied by run.
      if (p_[j] == 'P') break;  // a named group "(?P<name>"
      ++j;
    }
    out_ += p_.substr(i_, j - i_);
    i_ = j;
    return true;
  }

  // Collects the members in body first, so that the surrogate range can be put in front when the
  // class is negated. A refused member returns before anything is written to the output.
  bool bracket_class() {
    std::size_t j = i_ + 1;
    const bool negated = j < p_.size() && p_[j] == '^';
    if (negated) ++j;
    std::string body;
    bool first = true;
    for (;;) {
      if (j >= p_.size()) {
        // Unclosed: RE2 reports it on the text as written.
        out_ += p_.substr(i_);
        i_ = p_.size();
        return true;
      }
      const char c = p_[j];
      // A "]" in first place is a member and does not close the class: "[]a]" becomes "[\]a]".
      if (c == ']' && !first) break;
      if (first && (c == ']' || c == '-')) {
        // Kept literal once members are put in front of it.
        body += '\\';
        body += c;
        ++j;
        first = false;
        continue;
      }
      first = false;
      if (c == '[' && j + 1 < p_.size() && p_[j + 1] == ':') {
        const std::size_t close = p_.find(":]", j + 2);
        // With no ":]" ahead this is no POSIX class, so the "[" is an ordinary member.
        if (close == std::string_view::npos) {
          body += c;
          ++j;
          continue;
        }
        auto items = posix_items(p_.substr(j + 2, close - j - 2));
        if (!items) return false;
        body += *items;
        j = close + 2;
        continue;
      }
      if (c == '\\') {
        const std::size_t end = escape_end(p_, j);
        const std::string_view esc = p_.substr(j, end - j);
        j = end;
        if (esc.size() < 2) {
          body += esc;
          continue;
        }
        switch (esc[1]) {
          case 'w':
            body += "\\p{L}\\p{N}_";
            break;
          case 'd':
            body += "\\p{Nd}";
            break;
          case 's':
            body += kSpaceItems;
            break;
          // A complement cannot be spliced in as a list of members: the "^" it needs would apply
          // to the whole class, so "[\Wa]" is refused.
          case 'W':
          case 'D':
          case 'S':
            return false;
          case 'p':
          case 'P': {
            const Property prop = property_of(esc);
            if (prop.negated) return false;
            body += property_escape(prop.name);
            break;
          }
          default:
            body += esc;
        }
        continue;
      }
      body += c;
      ++j;
    }
    // "[^\d]" comes out as "[^\x{D800}-\x{DFFF}\p{Nd}]".
    out_ += '[';
    if (negated) {
      out_ += '^';
      out_ += kSurrogates;
    }
    out_ += body;
    out_ += ']';
    i_ = j + 1;
    return true;
  }

  std::string_view p_;
  bool dotall_;
  bool ascii_boundaries_;
  std::size_t i_ = 0;
  std::string out_;
};

}  // namespace

bool looks_beyond_line(std::string_view p) {
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size()) {
        const char e = p[i + 1];
        if (e == 'A' || e == 'z' || e == 'Z' || e == 'G') return true;
      }
      // Skips the escape as a unit, so "\(?=" is not taken for look-ahead, and in "\\A" the "A" is
      // a plain letter.
      i = escape_end(p, i);
      continue;
    }
    if (c == '(') {
      const std::string_view rest = p.substr(i + 1);
      if (rest.starts_with("?=") || rest.starts_with("?!") || rest.starts_with("?<=") || rest.starts_with("?<!") ||
          rest.starts_with('*')) {
        return true;
      }
    }
    ++i;
  }
  return false;
}

std::optional<std::string> unicode_for_re2(std::string_view pattern, bool dotall, bool ascii_boundaries) {
  return Rewriter(pattern, dotall, ascii_boundaries).run();
}

}  // namespace ravlin::tovik::grep
