/*
 * Provides a slow yardstick for the redactor and the random and real texts to test it with. The
 * reference pass gathers match spans over the untouched input, merges them in one sweep, and only
 * then runs the entropy pass on the result. Sampling walks a pattern's syntax tree recursively,
 * with the class helpers choosing characters by drawing from an ASCII pool and testing membership.
 * Randomness comes from the caller's generator, so a fixed seed repeats the same texts.
 */
#include "reference.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

namespace ravlin::secrets::testing {

using regex_syntax::ClassItem;
using regex_syntax::Node;
using regex_syntax::PerlClass;

std::pair<std::string, bool> reference_redact(const secret_scanner::SecretScanner& scanner, std::string_view text) {
  // Every rule over the whole original text, one match after another.
  std::vector<regex_engine::Range> spans;
  for (const auto& rule : scanner.rules()) {
    const regex_engine::Regex& re = rule.regex;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      auto found = re.find(text, pos);
      // A failed search and a search without a match both end this rule; spans it found earlier
      // still count.
      if (!found || !*found) break;
      const auto& m = **found;
      auto t = m.group1 && rule.secret_is_group1 ? *m.group1 : m.whole;
      std::string_view target = text.substr(t.begin, t.end - t.begin);
      // Text that already reads as the placeholder adds no span, so redacting it again does not by
      // itself set the returned flag.
      if (!target.empty() && target != "[REDACTED]") spans.push_back(t);
      // An empty match must still move on by a byte, or the loop would find it forever.
      pos = m.whole.end > m.whole.begin ? m.whole.end : m.whole.end + 1;
    }
  }
  // Byte by byte: a byte is secret when a span covers it; a new
  // placeholder starts where a span begins that no earlier span reaches.
  std::sort(spans.begin(), spans.end(), [](const auto& x, const auto& y) { return x.begin < y.begin; });
  std::string out;
  std::size_t covered_to = 0;  // end of the secret run being replaced
  std::size_t next = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool starts = false;
    // With spans [2, 6), [4, 9) and [9, 12), the first starts a placeholder, the second only
    // extends the run to 9, and the third starts another because 9 is not below covered_to. Of two
    // spans with the same begin, only the first starts one.
    for (; next < spans.size() && spans[next].begin == i; ++next) {
      if (spans[next].begin >= covered_to) starts = true;
      covered_to = std::max(covered_to, spans[next].end);
    }
    if (starts) out += "[REDACTED]";
    if (i < text.size() && i >= covered_to) out += text[i];
  }
  // Works on the replaced text, whose offsets no longer agree with the spans.
  auto [final_text, entropy] = secret_scanner::SecretScanner::redact_high_entropy_tokens(
      out, secret_scanner::SecretScanner::kEntropyThreshold);
  return {final_text, !spans.empty() || entropy};
}

namespace {

bool in_perl(PerlClass perl, char32_t c) {
  switch (perl) {
    case PerlClass::Digit:
      return c >= '0' && c <= '9';
    case PerlClass::Space:
      // Vertical tab is left out, unlike in the Posix "space" case below, which goes through
      // isspace.
      return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    case PerlClass::Word:
      return c < 128 && (std::isalnum(static_cast<int>(c)) || c == '_');
  }
  return false;
}

bool in_item(const ClassItem& item, char32_t c) {
  switch (item.kind) {
    case ClassItem::Kind::Literal:
    case ClassItem::Kind::Range:
      return item.lo <= c && c <= item.hi;
    case ClassItem::Kind::Perl:
      // Comparing with negated flips the answer for a negated item.
      return in_perl(item.perl, c) != item.negated;
    case ClassItem::Kind::Posix: {
      bool in = false;
      int ch = static_cast<int>(c);
      // The ctype functions are defined only for unsigned char values and EOF, so larger code
      // points skip them and belong only to negated items.
      if (c < 128) {
        if (item.name == "alpha") in = std::isalpha(ch);
        else if (item.name == "digit") in = std::isdigit(ch);
        else if (item.name == "alnum") in = std::isalnum(ch);
        else if (item.name == "space") in = std::isspace(ch);
        else if (item.name == "upper") in = std::isupper(ch);
        else if (item.name == "lower") in = std::islower(ch);
        else if (item.name == "xdigit") in = std::isxdigit(ch);
        else if (item.name == "punct") in = std::ispunct(ch);
        else if (item.name == "word") in = std::isalnum(ch) || c == '_';
        else in = std::isprint(ch);
      }
      return in != item.negated;
    }
    case ClassItem::Kind::Unicode:
      // An approximation that ignores which property is named: ASCII letters count as members, and
      // a negated item has none.
      return !item.negated && std::isalpha(static_cast<int>(c < 128 ? c : 0));
  }
  return false;
}

char32_t random_ascii(std::mt19937_64& rng) {
  static const std::string kPool =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-+/=.,:;'\"`|%&$#@!?()[]{}<>\\\n\t";
  return static_cast<unsigned char>(kPool[rng() % kPool.size()]);
}

char32_t random_in_class(const Node& n, std::mt19937_64& rng) {
  auto member = [&](char32_t c) {
    bool in = std::any_of(n.items.begin(), n.items.end(), [&](const ClassItem& i) { return in_item(i, c); });
    // Under case folding a character also belongs if its other case does; this is tried for ASCII
    // alone.
    if (!in && n.fold_case && c < 128) {
      char32_t other = std::islower(static_cast<int>(c)) ? std::toupper(static_cast<int>(c))
                                                         : std::tolower(static_cast<int>(c));
      in = std::any_of(n.items.begin(), n.items.end(), [&](const ClassItem& i) { return in_item(i, other); });
    }
    return in != n.negated;
  };
  // Half the time a plain class picks from an item directly, which reaches characters the ASCII
  // pool lacks. Perl, Posix and Unicode items fall through to the draws below.
  if (!n.negated && !n.items.empty() && rng() % 2 == 0) {
    const ClassItem& item = n.items[rng() % n.items.size()];
    if (item.kind == ClassItem::Kind::Literal) return item.lo;
    if (item.kind == ClassItem::Kind::Range) {
      // Limits the choice to a range's first 201 code points; a-z has span 25 and so 26 choices.
      char32_t span = std::min<char32_t>(item.hi - item.lo, 200);
      char32_t c = item.lo + static_cast<char32_t>(rng() % (span + 1));
      // Surrogates are not valid in UTF-8, so such a pick is dropped in favour of the draws.
      if (c < 0xD800 || c > 0xDFFF) return c;
    }
  }
  for (int tries = 0; tries < 500; ++tries) {
    char32_t c = random_ascii(rng);
    if (member(c)) return c;
  }
  // Reached when no draw fitted; this character is not checked against the class.
  return n.negated ? U'\u00e9' : U'a';
}

}  // namespace

std::string sample(const Node& n, std::mt19937_64& rng) {
  switch (n.kind) {
    case Node::Kind::Empty:
    case Node::Kind::Assertion:
    case Node::Kind::LookAround:
      return "";
    case Node::Kind::Literal: {
      char32_t c = n.literal;
      // Now and then the characters outside ASCII that fold to k and s.
      if (n.fold_case && (c == 'k' || c == 'K') && rng() % 4 == 0) return "\u212A";
      if (n.fold_case && (c == 's' || c == 'S') && rng() % 4 == 0) return "\u017F";
      if (n.fold_case && c < 128 && rng() % 2)
        c = std::isupper(static_cast<int>(c)) ? std::tolower(static_cast<int>(c)) : std::toupper(static_cast<int>(c));
      return regex_syntax::utf8_encode(c);
    }
    case Node::Kind::AnyChar:
    case Node::Kind::AnyByte: {
      char32_t c = random_ascii(rng);
      // The pool contains a newline, which a dot matches only with dot_newline set.
      if (c == '\n' && !n.dot_newline) c = 'q';
      return regex_syntax::utf8_encode(c);
    }
    case Node::Kind::Class:
      return regex_syntax::utf8_encode(random_in_class(n, rng));
    case Node::Kind::Perl: {
      for (int tries = 0; tries < 500; ++tries) {
        char32_t c = random_ascii(rng);
        if (in_perl(n.perl, c) != n.negated) return regex_syntax::utf8_encode(c);
      }
      return "a";
    }
    case Node::Kind::Unicode:
      return n.negated ? "1" : "\u00e9";
    case Node::Kind::Group:
      return sample(n.children.front(), rng);
    case Node::Kind::Repeat: {
      // A negative max means no upper bound. At most four repeats beyond min keep nested samples
      // short: {10,150} gives 10 to 14, {0,3} gives 0 to 3.
      int hi = n.max < 0 ? n.min + 4 : std::min(n.max, n.min + 4);
      int count = n.min + static_cast<int>(rng() % static_cast<std::uint64_t>(hi - n.min + 1));
      std::string out;
      for (int i = 0; i < count; ++i) out += sample(n.children.front(), rng);
      return out;
    }
    case Node::Kind::Concat: {
      std::string out;
      for (const Node& c : n.children) out += sample(c, rng);
      return out;
    }
    case Node::Kind::Alternation:
      // Needs at least one alternative, since the remainder by zero is undefined.
      return sample(n.children[rng() % n.children.size()], rng);
  }
  return "";
}

std::vector<std::pair<std::filesystem::path, std::string>> c_headers(std::size_t bytes) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  // The error_code overloads report failure here instead of throwing, so a missing directory gives
  // an empty list.
  std::error_code ec;
  for (fs::recursive_directory_iterator it("/usr/include", fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".h") files.push_back(it->path());
  }
  // Directory iteration has no specified order; sorting makes the same tree yield the same files
  // for a given size.
  std::sort(files.begin(), files.end());
  std::vector<std::pair<fs::path, std::string>> out;
  std::size_t total = 0;
  for (const fs::path& f : files) {
    // Tested before each read, so the last file is kept whole: for 100 bytes, files of 60, 70 and
    // 50 give the first two.
    if (total >= bytes) break;
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    total += text.size();
    out.emplace_back(f, std::move(text));
  }
  return out;
}

std::string tangled_assignments(std::mt19937_64& rng, std::size_t bytes) {
  // "\\n" is a backslash followed by the letter n, as in escaped source text, beside the real
  // newline.
  const std::string_view parts[] = {"api_key", "key", "token", "secret", "=",   " = ", ":", "'",
                                    "\"",      " ",   "\n",    ";",      "\\n", "-",   "."};
  constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const auto draw = [&](std::size_t n, std::string_view alphabet) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += alphabet[rng() % alphabet.size()];
    return out;
  };
  std::string t;
  // No part is empty, so each round grows the text and the loop ends.
  while (t.size() < bytes) {
    t += parts[rng() % std::size(parts)];
    if (rng() % 3 == 0) t += draw(1 + rng() % 40, kAlnum);
    // Skipping the 26 capitals leaves lowercase letters and digits, in rare runs of 150 to 209
    // characters.
    if (rng() % 50 == 0) t += draw(150 + rng() % 60, kAlnum.substr(26));
  }
  return t;
}

}  // namespace ravlin::secrets::testing
