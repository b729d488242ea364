/*
 * Turns a regular expression into a syntax tree by recursive descent, and writes trees back out as
 * patterns that match what a cut-off text may hold. Parsing goes from alternation to concatenation
 * to groups, classes and escapes. All these steps advance one shared position, and each records
 * the span it consumed in its node. Flags are resolved during parsing and stored on the nodes they
 * affect, so the writing half needs no flag state. That half copies class text through the spans
 * and therefore needs the very pattern the tree was parsed from.
 */
#include "secrets/regex_syntax.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace ravlin::secrets::regex_syntax {

namespace {

// Bounds either count of {n,m}, and is also the budget that nested counted repetitions share in
// repeat_budget_ok.
constexpr int kMaxRepeat = 1000;
// Bounds the recursion from parse_concat through parse_group and back, and with it the stack used
// on a hostile or generated pattern. The top level is depth 0, so 1000 nested groups pass and one
// more is refused.
constexpr int kMaxNesting = 1000;

// The flag state at one point of the pattern. It travels by reference along one nesting level, so
// a bare flag group can change what follows, and is copied on entering a group, so changes made
// inside end at its ')'.
struct Flags {
  bool fold_case = false;    // i
  bool multi_line = false;   // m
  bool dot_newline = false;  // s
  bool ungreedy = false;     // U
};

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Gives -1 for a character that is no hex digit, so callers use the sign of the result as their
// digit test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one UTF-8 character at text[pos]; nothing for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  unsigned char c0 = b(0);
  if (c0 < 0x80) return std::pair{char32_t{c0}, std::size_t{1}};
  std::size_t len;
  char32_t cp;
  // C0 and C1 could only start overlong two-byte forms, so they are left out here and fall through
  // to the rejection along with stray continuation bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
  } else {
    return std::nullopt;
  }
  // This must come before the loop, which reads len - 1 further bytes without checking the end of
  // the text.
  if (left < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six low bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Rejects what the lead byte alone cannot rule out: overlong three- and four-byte forms, values
  // above 0x10FFFF, and surrogates.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  return std::pair{cp, len};
}

bool valid_posix_name(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kNames = {"alnum", "alpha", "ascii", "blank", "cntrl",
                                                              "digit", "graph", "lower", "print", "punct",
                                                              "space", "upper", "word",  "xdigit"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Unicode class names: "Any", the general categories, and script names
// (checked for shape only; the engine rejects an unknown script).
bool valid_unicode_name(std::string_view name) {
  static constexpr std::array<std::string_view, 38> kCategories = {
      "C", "Cc", "Cf", "Co", "Cs", "L",  "Ll", "Lm", "Lo", "Lt", "Lu", "M",  "Mc", "Me", "Mn", "N",  "Nd", "Nl",  "No",
      "P", "Pc", "Pd", "Pe", "Pf", "Pi", "Po", "Ps", "S",  "Sc", "Sk", "Sm", "So", "Z",  "Zl", "Zp", "Zs", "Any", "L&"};
  if (std::find(kCategories.begin(), kCategories.end(), name) != kCategories.end()) return true;
  // One- and two-character names can only be categories, so any that were not in the table are
  // refused here. This also rejects the empty name of \p{}.
  if (name.size() < 3) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_alpha(c) || c == '_'; });
}

// Holds the state of a single pass over one pattern. The parse methods expect pos_ at the first
// character of their construct and leave it just past the last one on success. After an error the
// position is unspecified, so the error has to be passed up, not retried.
class Parser {
 public:
  Parser(std::string_view pattern, ParseOptions options) : p_(pattern), options_(options) {}

  // Meant to be called once per parser, since neither the position nor the capture count is reset.
  Result<Node> run() {
    Flags flags;
    auto node = parse_alternation(flags, 0);
    if (!node) return node;
    if (pos_ < p_.size()) {  // only a ')' stops the top level early
      return error("unexpected )", p_);
    }
    return node;
  }

 private:
  std::unexpected<Error> error(std::string_view what, std::string_view arg) const { return fail("{}: {}", what, arg); }
  // The text consumed since `begin`, so what an error quotes depends on how far pos_ has moved
  // when this is called.
  std::string_view from(std::size_t begin) const { return p_.substr(begin, pos_ - begin); }
  bool at(char c) const { return pos_ < p_.size() && p_[pos_] == c; }
  // Needs pos_ <= p_.size(), because substr throws beyond the end. At the very end the rest is
  // empty and the test is simply false.
  bool starts(std::string_view s) const { return p_.substr(pos_).starts_with(s); }

  // Parses branches up to a ')' or the end and leaves the ')' for the caller to check. All
  // branches share `flags`, so in "a(?i)b|c" the c is case-folded as well. A lone branch is
  // returned as it is, so an Alternation node has at least two children.
  Result<Node> parse_alternation(Flags& flags, int depth) {
    std::size_t begin = pos_;
    std::vector<Node> branches;
    while (true) {
      auto branch = parse_concat(flags, depth);
      if (!branch) return branch;
      branches.push_back(std::move(*branch));
      if (!at('|')) break;
      ++pos_;
    }
    if (branches.size() == 1) return std::move(branches.front());
    Node alt;
    alt.kind = Node::Kind::Alternation;
    alt.span = {begin, pos_};
    alt.children = std::move(branches);
    return alt;
  }

  // Collects the items of one branch. Quantifiers are not items: they replace the last item with a
  // Repeat around it, which makes them bind to a single item, as in "ab+", where only b repeats.
  Result<Node> parse_concat(Flags& flags, int depth) {
    std::size_t begin = pos_;
    std::vector<Node> items;
    bool last_was_repeat = false;
    while (pos_ < p_.size() && !at('|') && !at(')')) {
      std::size_t start = pos_;
      char c = p_[pos_];
      bool is_repeat = false;
      switch (c) {
        case '(': {
          if (depth + 1 > kMaxNesting) return error("expression nests too deeply", p_);
          auto group = parse_group(flags, depth + 1);
          if (!group) return std::unexpected(group.error());
          // A bare flag group yields no node. Its effect is already in `flags`, which the
          // following items read.
          if (*group) items.push_back(std::move(**group));
          break;
        }
        case '[': {
          auto cls = parse_class(flags);
          if (!cls) return cls;
          items.push_back(std::move(*cls));
          break;
        }
        case '*':
        case '+':
        case '?': {
          ++pos_;
          int min = c == '+' ? 1 : 0;
          int max = c == '?' ? 1 : -1;
          bool nongreedy = false;
          if (at('?')) {
            nongreedy = true;
            ++pos_;
          }
          // `items` belongs to this branch alone, so "*a", "(*)" and "a|*b" all end here. The
          // optional '?' has been consumed by now, so the message quotes the whole operator.
          if (items.empty()) return error("no argument for repetition operator", from(start));
          // Two operators in a row are refused: "a**" reports "**", from the start of the first
          // operator to the end of the second. Grouping makes it legal, as in "(?:a*)*", because
          // the last item is then a group.
          if (last_was_repeat)
            return error("bad repetition operator", p_.substr(last_repeat_begin_, pos_ - last_repeat_begin_));
          // A trailing '?' flips the greediness that the U flag sets. Without U, "*" compares
          // false with false and is greedy while "*?" is not; with U, the two change places.
          wrap_repeat(items.back(), min, max, nongreedy == flags.ungreedy);
          last_repeat_begin_ = start;
          is_repeat = true;
          break;
        }
        case '{': {
          int min = 0, max = 0;
          // Text that only looks like a count, such as "{,5}" or "{a}", leaves pos_ at the brace,
          // so the '{' alone becomes a literal and the rest is parsed as ordinary characters.
          if (!parse_repeat_counts(min, max)) {  // not a repetition: a literal '{'
            items.push_back(literal_node('{', flags, start, ++pos_));
            break;
          }
          bool nongreedy = false;
          if (at('?')) {
            nongreedy = true;
            ++pos_;
          }
          if (items.empty()) return error("no argument for repetition operator", from(start));
          if (last_was_repeat)
            return error("bad repetition operator", p_.substr(last_repeat_begin_, pos_ - last_repeat_begin_));
          // max is -1 for "{n,}", so it has to be excluded before comparing it with min; otherwise
          // "{2,}" would count as reversed.
          if ((max != -1 && max < min) || min > kMaxRepeat || max > kMaxRepeat)
            return error("invalid repetition size", from(start));
          wrap_repeat(items.back(), min, max, nongreedy == flags.ungreedy);
          // Checked after wrapping, because the budget has to cover the new Repeat together with
          // the ones already inside its operand.
          if (!repeat_budget_ok(items.back(), kMaxRepeat)) return error("invalid repetition size", from(start));
          last_repeat_begin_ = start;
          is_repeat = true;
          break;
        }
        case '^':
        case '$': {
          ++pos_;
          Node n;
          n.kind = Node::Kind::Assertion;
          n.span = {start, pos_};
          // The m flag is settled here, giving separate assertion kinds, so later users of the
          // tree need not know which flags were in force.
          if (c == '^') n.assertion = flags.multi_line ? AssertionKind::BeginLine : AssertionKind::BeginText;
          else n.assertion = flags.multi_line ? AssertionKind::EndLine : AssertionKind::EndText;
          items.push_back(std::move(n));
          break;
        }
        case '.': {
          ++pos_;
          Node n;
          n.kind = Node::Kind::AnyChar;
          n.span = {start, pos_};
          n.dot_newline = flags.dot_newline;
          n.fold_case = flags.fold_case;
          items.push_back(std::move(n));
          break;
        }
        case '\\': {
          auto ok = parse_top_escape(flags, items);
          if (!ok) return std::unexpected(ok.error());
          break;
        }
        default: {
          auto ch = decode_utf8(p_, pos_);
          // Checked character by character, so a malformed byte is reported with the text from
          // that byte on.
          if (!ch) return error("invalid UTF-8", p_.substr(pos_));
          pos_ += ch->second;
          items.push_back(literal_node(ch->first, flags, start, pos_));
          break;
        }
      }
      // Any other item clears this, so "a*b*" is fine. It has to be set after the switch because
      // the quantifier cases read the previous item's value.
      last_was_repeat = is_repeat;
    }
    // A single item stands for the whole branch and keeps its own span, so a Concat node has at
    // least two children. An empty branch, as in "a|" or "()", becomes an Empty node with a
    // zero-length span.
    if (items.size() == 1) return std::move(items.front());
    Node n;
    n.span = {begin, pos_};
    if (items.empty()) {
      n.kind = Node::Kind::Empty;
      return n;
    }
    n.kind = Node::Kind::Concat;
    n.children = std::move(items);
    return n;
  }

  static Node literal_node(char32_t c, const Flags& flags, std::size_t begin, std::size_t end) {
    Node n;
    n.kind = Node::Kind::Literal;
    n.literal = c;
    n.fold_case = flags.fold_case;
    n.span = {begin, end};
    return n;
  }

  // Replaces the item in place, so the caller's `items` keeps its length. pos_ must already be
  // past the quantifier and its '?', since the span ends there. The operand's span is read before
  // the operand is moved into the new node.
  void wrap_repeat(Node& operand, int min, int max, bool greedy) {
    Node r;
    r.kind = Node::Kind::Repeat;
    r.span = {operand.span.begin, pos_};
    r.min = min;
    r.max = max;
    r.greedy = greedy;
    r.children.push_back(std::move(operand));
    operand = std::move(r);
  }

  // The engine refuses nested counted repetitions whose counts multiply past
  // its limit; each {n,m} divides the budget by m (by n when unbounded).
  static bool repeat_budget_ok(const Node& n, int budget) {
    if (n.kind == Node::Kind::Repeat) {
      int m = n.max < 0 ? n.min : n.max;
      if (m > 0) budget /= m;
      if (budget == 0) return false;
    }
    return std::all_of(n.children.begin(), n.children.end(),
                       [&](const Node& c) { return repeat_budget_ok(c, budget); });
  }

  // {n}, {n,} or {n,m}; leaves the position unchanged when the text is not one.
  bool parse_repeat_counts(int& min, int& max) {
    // Reads ahead with a position of its own and commits to pos_ only once the closing brace is
    // found, so each failure leaves pos_ alone. min and max may already have been written by then,
    // so they mean nothing after a false result.
    std::size_t i = pos_ + 1;
    auto number = [&](int& out) {
      std::size_t start = i;
      long long v = 0;
      while (i < p_.size() && is_digit(p_[i])) {
        v = v * 10 + (p_[i] - '0');
        // Stops before the value could overflow. Such a count makes the text no repetition at all,
        // so its '{' is a literal, whereas a smaller count that is still too large, such as
        // {1001}, parses and is then refused by the caller.
        if (v > 100000000) return false;
        ++i;
      }
      out = static_cast<int>(v);
      // False when no digit was read, which rules out "{}" and "{,m}".
      return i > start;
    };
    if (!number(min)) return false;
    if (i < p_.size() && p_[i] == ',') {
      ++i;
      if (i < p_.size() && p_[i] == '}') {
        max = -1;
      } else if (!number(max)) {
        return false;
      }
    } else {
      max = min;
    }
    if (i >= p_.size() || p_[i] != '}') return false;
    pos_ = i + 1;
    return true;
  }

  // Parses a group at '('. Gives no node for a bare flag group "(?flags)".
  Result<std::optional<Node>> parse_group(Flags& flags, int depth) {
    std::size_t start = pos_;
    Node n;
    Flags inner = flags;
    if (starts("(?")) {
      pos_ += 2;
      if (starts("P")) {
        if (!starts("P<")) return error("invalid perl operator", from(start).substr(0, 3));
        pos_ += 2;
        std::size_t name_begin = pos_;
        while (pos_ < p_.size() && p_[pos_] != '>') ++pos_;
        if (pos_ >= p_.size()) return error("invalid named capture group", p_.substr(start));
        std::string_view name = p_.substr(name_begin, pos_ - name_begin);
        ++pos_;
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char ch) { return is_alpha(ch) || is_digit(ch) || ch == '_'; }))
          return error("invalid named capture group", from(start));
        n.kind = Node::Kind::Group;
        // Numbered at the opening parenthesis, before the body is parsed, so captures count from
        // left to right by where they open: in "((a)b)" the outer group is 1 and the inner one 2.
        n.capture = ++captures_;
        n.name = std::string(name);
      } else if (options_.allow_lookaround && (starts("=") || starts("!") || starts("<=") || starts("<!"))) {
        n.kind = Node::Kind::LookAround;
        if (starts("=")) n.look = LookKind::Ahead;
        else if (starts("!")) n.look = LookKind::NegativeAhead;
        else if (starts("<=")) n.look = LookKind::Behind;
        else n.look = LookKind::NegativeBehind;
        pos_ += (n.look == LookKind::Ahead || n.look == LookKind::NegativeAhead) ? 1 : 2;
      } else {
        bool negate = false;
        bool saw_flag = false;
        // Reads flag letters until ':' or ')'. `continue` goes on to the next letter, while
        // `break` only leaves the switch and reaches the test for ')' below. In "(?i-s:re)", i is
        // set and, after the '-', s is cleared.
        while (true) {
          if (pos_ >= p_.size()) return error("missing )", p_);
          char c = p_[pos_++];
          switch (c) {
            case 'i':
              inner.fold_case = !negate;
              saw_flag = true;
              continue;
            case 'm':
              inner.multi_line = !negate;
              saw_flag = true;
              continue;
            case 's':
              inner.dot_newline = !negate;
              saw_flag = true;
              continue;
            case 'U':
              inner.ungreedy = !negate;
              saw_flag = true;
              continue;
            case '-':
              if (negate) return error("invalid perl operator", from(start));
              negate = true;
              // Reset so that at least one flag must follow the '-': "(?i-)" is refused even
              // though i came before it.
              saw_flag = false;
              continue;
            case ':':
            case ')':
              if (negate && !saw_flag) return error("invalid perl operator", from(start));
              break;
            default:
              return error("invalid perl operator", from(start));
          }
          if (c == ')') {
            flags = inner;  // the flags hold to the end of the enclosing group
            return std::optional<Node>{};
          }
          break;
        }
        n.kind = Node::Kind::Group;
      }
    } else {
      ++pos_;
      n.kind = Node::Kind::Group;
      n.capture = ++captures_;
    }
    auto body = parse_alternation(inner, depth);
    if (!body) return std::unexpected(body.error());
    // The body stops only at ')' or at the end of the pattern, so anything else here means the
    // group was never closed.
    if (!at(')')) return error("missing )", p_);
    ++pos_;
    n.span = {start, pos_};
    n.children.push_back(std::move(*body));
    return std::optional<Node>{std::move(n)};
  }

  // An escape outside brackets at '\\'.
  Result<void> parse_top_escape(const Flags& flags, std::vector<Node>& items) {
    std::size_t start = pos_;
    if (pos_ + 1 >= p_.size()) return error("trailing \\", "");
    char c = p_[pos_ + 1];
    auto assertion = [&](AssertionKind kind) {
      pos_ += 2;
      Node n;
      n.kind = Node::Kind::Assertion;
      n.assertion = kind;
      n.span = {start, pos_};
      items.push_back(std::move(n));
    };
    switch (c) {
      case 'A':
        assertion(AssertionKind::BeginText);
        return {};
      case 'z':
        assertion(AssertionKind::EndText);
        return {};
      case 'b':
        assertion(AssertionKind::WordBoundary);
        return {};
      case 'B':
        assertion(AssertionKind::NotWordBoundary);
        return {};
      case 'C': {
        pos_ += 2;
        Node n;
        n.kind = Node::Kind::AnyByte;
        n.span = {start, pos_};
        items.push_back(std::move(n));
        return {};
      }
      case 'Q': {
        pos_ += 2;
        // Quoted text runs to \E or, without one, to the end of the pattern. Each character
        // becomes a literal of its own, so a quantifier after "\\Qab\\E" repeats only the b.
        while (pos_ < p_.size()) {
          if (starts("\\E")) {
            pos_ += 2;
            break;
          }
          std::size_t at_char = pos_;
          auto ch = decode_utf8(p_, pos_);
          if (!ch) return error("invalid UTF-8", p_.substr(pos_));
          pos_ += ch->second;
          items.push_back(literal_node(ch->first, flags, at_char, pos_));
        }
        return {};
      }
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W': {
        pos_ += 2;
        Node n;
        n.kind = Node::Kind::Perl;
        n.perl = perl_of(c);
        n.negated = c == 'D' || c == 'S' || c == 'W';
        n.fold_case = flags.fold_case;
        n.span = {start, pos_};
        items.push_back(std::move(n));
        return {};
      }
      case 'p':
      case 'P': {
        // The class is parsed as a bracket item, whose form both places share, and its fields are
        // copied into a node that also takes the case flag.
        auto u = parse_unicode_class();
        if (!u) return std::unexpected(u.error());
        Node n;
        n.kind = Node::Kind::Unicode;
        n.negated = u->negated;
        n.name = u->name;
        n.fold_case = flags.fold_case;
        n.span = u->span;
        items.push_back(std::move(n));
        return {};
      }
      default: {
        auto ch = parse_escape();
        if (!ch) return std::unexpected(ch.error());
        items.push_back(literal_node(*ch, flags, start, pos_));
        return {};
      }
    }
  }

  // Ignores the case of the letter; the callers record the negation of D, S and W themselves.
  static PerlClass perl_of(char c) {
    switch (c) {
      case 'd':
      case 'D':
        return PerlClass::Digit;
      case 's':
      case 'S':
        return PerlClass::Space;
      default:
        return PerlClass::Word;
    }
  }

  // \pX, \p{Name}, \p{^Name}, \PX, \P{Name} at '\\'.
  Result<ClassItem> parse_unicode_class() {
    std::size_t start = pos_;
    bool negated = p_[pos_ + 1] == 'P';
    pos_ += 2;
    if (pos_ >= p_.size()) return error("invalid character class range", from(start));
    std::string name;
    if (p_[pos_] == '{') {
      std::size_t close = p_.find('}', pos_);
      if (close == std::string_view::npos) return error("invalid character class range", p_.substr(start));
      name = std::string(p_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else {
      auto ch = decode_utf8(p_, pos_);
      if (!ch) return error("invalid UTF-8", p_.substr(pos_));
      name = std::string(p_.substr(pos_, ch->second));
      pos_ += ch->second;
    }
    if (!name.empty() && name.front() == '^') {
      // Flips rather than sets, so the two negations cancel: \P{^Greek} is the same as \p{Greek}.
      negated = !negated;
      name.erase(0, 1);
    }
    if (!valid_unicode_name(name)) return error("invalid character class range", from(start));
    ClassItem item;
    item.kind = ClassItem::Kind::Unicode;
    item.span = {start, pos_};
    item.negated = negated;
    item.name = std::move(name);
    return item;
  }

  // A character escape at '\\' (octal, hex, control letters, escaped punctuation).
  Result<char32_t> parse_escape() {
    std::size_t start = pos_;
    if (pos_ + 1 >= p_.size()) return error("trailing \\", "");
    char c = p_[pos_ + 1];
    pos_ += 2;
    auto bad = [&]() {
      std::size_t len = 1;
      // Decodes the character after the backslash so that the message does not cut a multi-byte
      // one in half.
      if (auto ch = decode_utf8(p_, start + 1)) len = ch->second;
      return error("invalid escape sequence", p_.substr(start, 1 + len));
    };
    switch (c) {
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
        // A single non-zero digit would be a backreference, which RE2 lacks.
        if (pos_ >= p_.size() || !is_octal(p_[pos_])) return bad();
        [[fallthrough]];
      case '0': {
        char32_t v = static_cast<char32_t>(c - '0');
        // At most two more digits are read after the first: "\\101" goes from 1 to 8 to 65, the
        // letter A. A leading 0 may stand alone, so "\\08" is a NUL followed by a literal 8.
        for (int i = 0; i < 2 && pos_ < p_.size() && is_octal(p_[pos_]); ++i) v = v * 8 + (p_[pos_++] - '0');
        return v;
      }
      case 'x': {
        if (at('{')) {
          ++pos_;
          char32_t v = 0;
          int digits = 0;
          while (pos_ < p_.size() && hex_value(p_[pos_]) >= 0) {
            v = v * 16 + static_cast<char32_t>(hex_value(p_[pos_++]));
            // Checked after every digit, so v stays small enough that the next multiplication by
            // 16 cannot overflow, however many digits follow.
            if (v > 0x10FFFF) return error("invalid escape sequence", from(start));
            ++digits;
          }
          if (digits == 0 || !at('}')) return error("invalid escape sequence", from(start));
          ++pos_;
          return v;
        }
        // Without braces exactly two digits are taken, so "\\x414" is the letter A followed by a
        // literal 4.
        if (pos_ + 2 <= p_.size() && hex_value(p_[pos_]) >= 0 && hex_value(p_[pos_ + 1]) >= 0) {
          char32_t v = static_cast<char32_t>(hex_value(p_[pos_]) * 16 + hex_value(p_[pos_ + 1]));
          pos_ += 2;
          return v;
        }
        return error("invalid escape sequence", p_.substr(start, std::min<std::size_t>(p_.size() - start, 4)));
      }
      case 'a':
        return char32_t{7};
      case 'f':
        return char32_t{12};
      case 'n':
        return char32_t{10};
      case 'r':
        return char32_t{13};
      case 't':
        return char32_t{9};
      case 'v':
        return char32_t{11};
      default:
        // Escaped ASCII punctuation stands for itself. Letters and digits without a meaning above
        // are refused instead of being taken literally.
        if (static_cast<unsigned char>(c) < 0x80 && !is_alpha(c) && !is_digit(c)) return static_cast<char32_t>(c);
        return bad();
    }
  }

  // A bracketed class at '['.
  Result<Node> parse_class(const Flags& flags) {
    std::size_t start = pos_;
    ++pos_;
    Node n;
    n.kind = Node::Kind::Class;
    n.fold_case = flags.fold_case;
    if (at('^')) {
      n.negated = true;
      ++pos_;
    }
    bool first = true;
    while (true) {
      if (pos_ >= p_.size()) return error("missing ]", p_.substr(start));
      // A ']' right after "[" or "[^" is a member and not the end: "[]a]" holds ']' and 'a'.
      if (at(']') && !first) {
        ++pos_;
        break;
      }
      first = false;
      std::size_t item_begin = pos_;
      if (starts("[:")) {
        // The search starts after "[:", so its colon cannot also serve as the closing one, and
        // `whole` has at least four characters for the name to be cut from. With no ":]" ahead,
        // the '[' is taken as an ordinary character.
        std::size_t close = p_.find(":]", pos_ + 2);
        if (close != std::string_view::npos) {
          std::string_view whole = p_.substr(pos_, close + 2 - pos_);
          std::string_view name = whole.substr(2, whole.size() - 4);
          bool negated = !name.empty() && name.front() == '^';
          if (negated) name.remove_prefix(1);
          if (!valid_posix_name(name)) return error("invalid character class range", whole);
          pos_ = close + 2;
          ClassItem item;
          item.kind = ClassItem::Kind::Posix;
          item.span = {item_begin, pos_};
          item.negated = negated;
          item.name = std::string(name);
          n.items.push_back(std::move(item));
          continue;
        }
      }
      if (at('\\') && pos_ + 1 < p_.size()) {
        char e = p_[pos_ + 1];
        if (e == 'd' || e == 'D' || e == 's' || e == 'S' || e == 'w' || e == 'W') {
          pos_ += 2;
          ClassItem item;
          item.kind = ClassItem::Kind::Perl;
          item.span = {item_begin, pos_};
          item.perl = perl_of(e);
          item.negated = e == 'D' || e == 'S' || e == 'W';
          n.items.push_back(std::move(item));
          continue;
        }
        if (e == 'p' || e == 'P') {
          auto u = parse_unicode_class();
          if (!u) return std::unexpected(u.error());
          n.items.push_back(std::move(*u));
          continue;
        }
      }
      auto lo = parse_class_char(start);
      if (!lo) return std::unexpected(lo.error());
      ClassItem item;
      item.lo = item.hi = *lo;
      item.kind = ClassItem::Kind::Literal;
      // A '-' just before the closing bracket is no range, so "[a-]" holds 'a' and '-'. The '-' is
      // left in place and becomes an item in the next round.
      if (at('-') && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
        ++pos_;
        auto hi = parse_class_char(start);
        if (!hi) return std::unexpected(hi.error());
        // Equal bounds are allowed; "[z-a]" is refused, quoting only "z-a".
        if (*hi < *lo) return error("invalid character class range", from(item_begin));
        item.hi = *hi;
        item.kind = ClassItem::Kind::Range;
      }
      item.span = {item_begin, pos_};
      n.items.push_back(std::move(item));
    }
    n.span = {start, pos_};
    return n;
  }

  // One member or range bound. `class_begin` serves only the error, which quotes the class from
  // its '['.
  Result<char32_t> parse_class_char(std::size_t class_begin) {
    if (pos_ >= p_.size()) return error("missing ]", p_.substr(class_begin));
    if (at('\\')) return parse_escape();
    auto ch = decode_utf8(p_, pos_);
    if (!ch) return error("invalid UTF-8", p_.substr(pos_));
    pos_ += ch->second;
    return ch->first;
  }

  // A view that is not owned: the pattern must outlive the parser. Nodes copy the names they keep
  // and otherwise hold only offsets.
  std::string_view p_;
  ParseOptions options_;
  std::size_t pos_ = 0;
  int captures_ = 0;
  // Start of the latest quantifier, used to quote a doubled one. Nested groups overwrite it, which
  // does no harm: it is read only when the item just before was a quantifier of the same branch.
  std::size_t last_repeat_begin_ = 0;
};

}  // namespace

Result<Node> parse(std::string_view pattern, ParseOptions options) { return Parser(pattern, options).run(); }

std::string utf8_encode(char32_t c) {
  std::string out;
  utils::append_utf8(out, c);
  return out;
}

namespace {

// Writes the shortest form only for "*" and "+"; "?" comes out as {0,1}, and equal counts as {n}.
// A negative max means no upper bound.
std::string quantifier(int min, int max) {
  if (max < 0) return min == 0 ? "*" : min == 1 ? "+" : fmt::format("{{{},}}", min);
  if (min == max) return fmt::format("{{{}}}", min);
  return fmt::format("{{{},{}}}", min, max);
}

// The node's own text, in the case-folding mode it stands in.
std::string in_case(const Node& n, std::string_view text) {
  return fmt::format("(?{}i:{})", n.fold_case ? "" : "-", text);
}

// Escapes everything in ASCII but letters and digits, so that no literal can act as an operator
// once written out. A dot becomes "\\." and a newline "\\x{0A}"; characters beyond ASCII go out as
// plain UTF-8.
std::string literal_text(char32_t c) {
  if (c < 0x80) {
    const char ch = static_cast<char>(c);
    if (is_alpha(ch) || is_digit(ch)) return std::string(1, ch);
    if (c > 0x20 && c < 0x7F) return std::string{'\\', ch};
    return fmt::format("\\x{{{:02X}}}", static_cast<unsigned>(c));
  }
  return utf8_encode(c);
}

// The node written out again (greediness left out: only whether a text
// matches counts here).
std::optional<std::string> emit(const Node& n, std::string_view pattern) {
  auto span_text = [&] { return pattern.substr(n.span.begin, n.span.end - n.span.begin); };
  switch (n.kind) {
    case Node::Kind::Empty:
      return std::string("(?:)");
    case Node::Kind::Literal:
      return in_case(n, literal_text(n.literal));
    case Node::Kind::AnyChar:
      return std::string(n.dot_newline ? "(?s:.)" : "(?-s:.)");
    case Node::Kind::AnyByte:
      return std::string("\\C");
    case Node::Kind::Class:
    case Node::Kind::Perl:
    case Node::Kind::Unicode:
      // Classes are copied from the source instead of being rebuilt from their items, which is why
      // `pattern` must be the text the spans were measured in.
      return in_case(n, span_text());
    case Node::Kind::Assertion:
      switch (n.assertion) {
        case AssertionKind::BeginLine:
          return std::string("(?m:^)");
        case AssertionKind::EndLine:
          return std::string("(?m:$)");
        case AssertionKind::BeginText:
          return std::string("\\A");
        case AssertionKind::EndText:
          return std::string("\\z");
        case AssertionKind::WordBoundary:
          return std::string("\\b");
        case AssertionKind::NotWordBoundary:
          return std::string("\\B");
      }
      return std::nullopt;
    case Node::Kind::LookAround:
      return std::nullopt;
    case Node::Kind::Group: {
      auto inner = emit(n.children.front(), pattern);
      if (!inner) return std::nullopt;
      return "(?:" + *inner + ")";
    }
    case Node::Kind::Repeat: {
      auto inner = emit(n.children.front(), pattern);
      if (!inner) return std::nullopt;
      return "(?:" + *inner + ")" + quantifier(n.min, n.max);
    }
    case Node::Kind::Concat:
    case Node::Kind::Alternation: {
      std::string out = "(?:";
      for (std::size_t i = 0; i < n.children.size(); ++i) {
        auto part = emit(n.children[i], pattern);
        if (!part) return std::nullopt;
        if (i > 0 && n.kind == Node::Kind::Alternation) out += "|";
        out += *part;
      }
      return out + ")";
    }
  }
  return std::nullopt;
}

// Builds a pattern for all beginnings of what `n` matches, the empty one included. It works
// alongside emit: parts that are complete before the cut are written whole by emit, and the part
// where the text ends is written by this function.
std::optional<std::string> prefixes(const Node& n, std::string_view pattern) {
  switch (n.kind) {
    case Node::Kind::Empty:
    case Node::Kind::Assertion:
      return std::string("(?:)");
    case Node::Kind::Literal:
    case Node::Kind::AnyChar:
    case Node::Kind::AnyByte:
    case Node::Kind::Class:
    case Node::Kind::Perl:
    case Node::Kind::Unicode: {
      auto whole = emit(n, pattern);
      if (!whole) return std::nullopt;
      // One character is either there or cut off. A partial multi-byte character is not described.
      return "(?:" + *whole + ")?";
    }
    case Node::Kind::LookAround:
      return std::nullopt;
    case Node::Kind::Group:
      return prefixes(n.children.front(), pattern);
    case Node::Kind::Repeat: {
      // Up to max - 1 whole rounds, then a prefix of one more.
      if (n.max == 0) return std::string("(?:)");
      auto whole = emit(n.children.front(), pattern);
      auto part = prefixes(n.children.front(), pattern);
      if (!whole || !part) return std::nullopt;
      // min is left out because the text may be cut off in any round. "a{3}" gives up to two whole
      // a's and then an optional one, so it matches from zero to three. With max 1 there is no
      // whole round to write.
      const std::string rounds = n.max < 0 ? "*" : n.max == 1 ? "" : quantifier(0, n.max - 1);
      return "(?:" + (rounds.empty() ? "" : "(?:" + *whole + ")" + rounds) + *part + ")";
    }
    case Node::Kind::Concat: {
      // A prefix of x1 x2 ... xk: a prefix of x1, or x1 and a prefix of the
      // rest.
      if (n.children.empty()) return std::string("(?:)");
      std::optional<std::string> rest = prefixes(n.children.back(), pattern);
      // Runs from the last child to the first, wrapping the rest each time. For "ab" the rest
      // starts as an optional b, and the step for a gives "a prefix of a, or a followed by an
      // optional b", which matches "", "a" and "ab". The condition tests `rest` before it
      // decrements, so a failure in the last child skips the loop and is returned.
      for (std::size_t i = n.children.size() - 1; rest && i-- > 0;) {
        auto whole = emit(n.children[i], pattern);
        auto part = prefixes(n.children[i], pattern);
        if (!whole || !part) return std::nullopt;
        rest = "(?:" + *part + "|" + *whole + *rest + ")";
      }
      return rest;
    }
    case Node::Kind::Alternation: {
      std::string out = "(?:";
      for (std::size_t i = 0; i < n.children.size(); ++i) {
        auto part = prefixes(n.children[i], pattern);
        if (!part) return std::nullopt;
        out += (i > 0 ? "|" : "") + *part;
      }
      return out + ")";
    }
  }
  return std::nullopt;
}

}  // namespace

// The result is not anchored and also matches the empty text, so a plain search with it succeeds
// everywhere; it is meaningful only when the caller fixes where the match begins and ends.
std::optional<std::string> prefix_pattern(const Node& root, std::string_view pattern) {
  return prefixes(root, pattern);
}

}  // namespace ravlin::secrets::regex_syntax
