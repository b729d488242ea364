#include "secrets/keyword_prefilter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "secrets/regex_syntax.hpp"
#include "utils/parallel.hpp"

namespace ravlin::secrets::keyword_prefilter {

namespace {

using regex_syntax::ClassItem;
using regex_syntax::Node;
using regex_syntax::PerlClass;
using StrSet = std::vector<std::string>;  // sorted, unique
using KSet = std::vector<Keyword>;        // sorted, unique

constexpr std::size_t kInf = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kMaxExact = 16;      // largest set of exact texts kept for a node
constexpr std::size_t kMaxKeyword = 32;    // longer keywords are cut to this prefix
constexpr std::size_t kMaxKeywords = 256;  // a set needing more is dropped
constexpr std::size_t kMaxConjuncts = 16;
constexpr std::size_t kMinRun = 8;  // shorter runs are too common to help
// The farthest a match's start may lie before its keyword for the search to
// start from the keyword (the engine's repetition limit).
constexpr std::size_t kMaxReach = 1000;
// Ranges closer than this are searched as one: fewer searches, same result.
constexpr std::size_t kMergeGap = 256;
// A text of at least this many bytes is walked by the keyword automaton on
// several threads.
constexpr std::size_t kParallelScan = 1 << 20;

// Stretches of a text walked by threads of their own: one for a short text.
std::size_t stretch_count(std::size_t n) {
  return n < kParallelScan ? 1 : std::min<std::size_t>(utils::kMaxWorkers, n / (kParallelScan / 2));
}

// The only characters outside ASCII that case-fold to ASCII letters: KELVIN
// SIGN (to k) and LATIN SMALL LETTER LONG S (to s). A case-insensitive rule
// can match them where an ASCII keyword scan sees nothing: byte lengths
// count a folded k or s as three bytes, and text keywords are looked for
// again in a copy of the text where they are folded.
constexpr std::string_view kFoldHazards[] = {"\xE2\x84\xAA", "\xC5\xBF"};
constexpr char kFoldedTo[] = {'k', 's'};
constexpr std::size_t kFoldedLength = 3;

// Whether a set of ASCII bytes holds a letter that a non-ASCII character
// folds to.
bool has_fold_target(const std::bitset<256>& bytes) { return bytes['k'] || bytes['K'] || bytes['s'] || bytes['S']; }

std::size_t add(std::size_t a, std::size_t b) { return (a == kInf || b == kInf || a > kInf - b) ? kInf : a + b; }
std::size_t mul(std::size_t a, std::size_t k) {
  if (a == 0 || k == 0) return 0;
  if (a == kInf || a > kInf / k) return kInf;
  return a * k;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

void normalize(StrSet& s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
}

bool keyword_less(const Keyword& a, const Keyword& b) {
  if (std::tie(a.min_run, a.text) != std::tie(b.min_run, b.text))
    return std::tie(a.min_run, a.text) < std::tie(b.min_run, b.text);
  return a.run_bytes.to_string() < b.run_bytes.to_string();
}

void normalize(KSet& s) {
  std::sort(s.begin(), s.end(), keyword_less);
  s.erase(std::unique(s.begin(), s.end()), s.end());
}

// Whether every text holding an occurrence of `a` also holds `b` (false when
// unsure).
bool contains(const Keyword& a, const Keyword& b) {
  if (!a.is_run() && !b.is_run()) return a.text.find(b.text) != std::string::npos;
  if (a.is_run() && b.is_run()) return a.min_run >= b.min_run && (a.run_bytes & ~b.run_bytes).none();
  return false;
}

// Rarity of a keyword for choosing between sets: the length of a text. A
// long run of a narrow class (digits, hex digits) is rare in prose and code
// and counts as a text of a quarter of its length, at most 8; runs of
// letters and digits are common (identifiers, hashes, encoded data) and
// count as one character.
std::size_t weight(const Keyword& k) {
  if (!k.is_run()) return k.text.size();
  if (k.run_bytes.count() > 22) return 1;
  return std::min<std::size_t>(k.min_run / 4, 8);
}
std::size_t weight(const KSet& s) {
  std::size_t m = kInf;
  for (const auto& k : s) m = std::min(m, weight(k));
  return m;
}

// Rarer lightest keyword first, then fewer keywords.
bool better(const KSet& a, const KSet& b) {
  std::size_t wa = weight(a), wb = weight(b);
  if (wa != wb) return wa > wb;
  return a.size() < b.size();
}

// Whether every text holding a member of `a` also holds a member of `b`.
bool implies(const KSet& a, const KSet& b) {
  return std::all_of(a.begin(), a.end(), [&](const Keyword& x) {
    return std::any_of(b.begin(), b.end(), [&](const Keyword& y) { return contains(x, y); });
  });
}

// A keyword set with how far its occurrence may lie from the start of the
// node's match (bytes to the occurrence's start).
struct Conjunct {
  KSet set;
  std::size_t reach = 0;
};
// A conjunction of keyword sets: a match holds a member of every set.
using Conjunction = std::vector<Conjunct>;

// Reduces a set to its minimal members (one that contains another adds
// nothing); `extra_reach` grows by how far a kept member may sit inside a
// dropped one. Nothing when too large.
std::optional<KSet> minimal(KSet s, std::size_t& extra_reach) {
  normalize(s);
  KSet out;
  std::size_t dropped_len = 0;
  for (const Keyword& k : s) {
    bool redundant = std::any_of(s.begin(), s.end(), [&](const Keyword& o) { return !(o == k) && contains(k, o); });
    if (redundant) dropped_len = std::max(dropped_len, k.is_run() ? kInf : k.text.size() * kFoldedLength);
    else out.push_back(k);
  }
  if (out.empty() || out.size() > kMaxKeywords) return std::nullopt;
  extra_reach = std::max(extra_reach, dropped_len);
  return out;
}

// The keyword set of a node's exact texts: each cut to the maximum length
// (a prefix, so the occurrence starts where the text does). Nothing when a
// text is empty.
std::optional<Conjunct> exact_conjunct(const std::optional<StrSet>& texts, std::size_t reach) {
  if (!texts || texts->empty()) return std::nullopt;
  KSet s;
  for (const std::string& t : *texts) {
    if (t.empty()) return std::nullopt;
    Keyword k;
    k.text = t.substr(0, kMaxKeyword);
    s.push_back(std::move(k));
  }
  std::size_t extra = 0;
  auto m = minimal(std::move(s), extra);
  if (!m) return std::nullopt;
  return Conjunct{std::move(*m), add(reach, extra)};
}

void add_conjunct(Conjunction& c, const std::optional<Conjunct>& candidate) {
  if (!candidate) return;
  const Conjunct& n = *candidate;
  if (std::any_of(c.begin(), c.end(), [&](const Conjunct& e) { return implies(e.set, n.set) && e.reach <= n.reach; }))
    return;
  std::erase_if(c, [&](const Conjunct& e) { return implies(n.set, e.set) && n.reach <= e.reach; });
  c.push_back(n);
  if (c.size() > kMaxConjuncts) {
    std::sort(c.begin(), c.end(), [](const Conjunct& a, const Conjunct& b) { return better(a.set, b.set); });
    c.resize(kMaxConjuncts);
  }
}

std::optional<StrSet> product(const StrSet& a, const StrSet& b) {
  if (a.size() * b.size() > kMaxExact) return std::nullopt;
  StrSet out;
  for (const auto& x : a)
    for (const auto& y : b) {
      if (x.size() + y.size() > kMaxKeyword) return std::nullopt;
      out.push_back(x + y);
    }
  normalize(out);
  return out;
}

struct Info {
  std::optional<StrSet> exact;  // every text the node can match (lower case), when few
  Conjunction required;         // keyword sets every match satisfies
  std::size_t max_len = 0;
  std::size_t max_nl = 0;
  // When the node matches exactly one byte: the ASCII bytes it may match.
  std::optional<std::bitset<256>> one_byte;

  Conjunction all_required() const {
    Conjunction c = required;
    add_conjunct(c, exact_conjunct(exact, 0));
    return c;
  }
};

void add_byte(std::bitset<256>& set, unsigned char c, bool fold) {
  set.set(c);
  if (fold && std::isalpha(c)) {
    set.set(static_cast<unsigned char>(std::tolower(c)));
    set.set(static_cast<unsigned char>(std::toupper(c)));
  }
}

std::bitset<256> perl_bytes(PerlClass perl) {
  std::bitset<256> b;
  for (int c = 0; c < 128; ++c) {
    bool in = perl == PerlClass::Digit  ? (c >= '0' && c <= '9')
              : perl == PerlClass::Word ? (std::isalnum(c) || c == '_')
                                        : (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ');
    if (in) b.set(static_cast<std::size_t>(c));
  }
  return b;
}

bool posix_has_newline(const std::string& name) { return name == "space" || name == "cntrl" || name == "ascii"; }

// Whether a class item can match a line feed (unknown counts as yes) ...
bool maybe_newline(const ClassItem& item) {
  switch (item.kind) {
    case ClassItem::Kind::Literal:
    case ClassItem::Kind::Range:
      return item.lo <= U'\n' && U'\n' <= item.hi;
    case ClassItem::Kind::Perl:
      return item.negated ? item.perl != PerlClass::Space : item.perl == PerlClass::Space;
    case ClassItem::Kind::Posix:
      return posix_has_newline(item.name) != item.negated;
    case ClassItem::Kind::Unicode:
      return true;
  }
  return true;
}

// ... and whether it surely does (unknown counts as no).
bool surely_newline(const ClassItem& item) {
  if (item.kind == ClassItem::Kind::Unicode) return false;
  return maybe_newline(item);
}

Info analyze_class(const Node& n) {
  Info info;
  if (n.negated) {
    info.max_len = 4;
    bool excluded = std::any_of(n.items.begin(), n.items.end(), surely_newline);
    info.max_nl = excluded ? 0 : 1;
    return info;
  }
  StrSet chars;
  bool enumerable = true;
  bool ascii = true;
  std::bitset<256> bytes;
  for (const ClassItem& item : n.items) {
    std::size_t len = 4;
    switch (item.kind) {
      case ClassItem::Kind::Literal:
      case ClassItem::Kind::Range:
        len = (item.hi < 0x80 || !n.fold_case) ? utf8_length(item.hi) : 4;
        if (item.hi < 0x80) {
          for (char32_t c = item.lo; c <= item.hi; ++c) add_byte(bytes, static_cast<unsigned char>(c), n.fold_case);
          if (item.hi - item.lo < kMaxExact)
            for (char32_t c = item.lo; c <= item.hi; ++c) chars.push_back(std::string(1, lower(static_cast<char>(c))));
          else enumerable = false;
        } else {
          enumerable = false;
          ascii = false;
        }
        break;
      case ClassItem::Kind::Perl:
        len = item.negated ? 4 : 1;
        if (!item.negated && n.fold_case && has_fold_target(perl_bytes(item.perl))) len = kFoldedLength;
        enumerable = false;
        if (item.negated) ascii = false;
        else bytes |= perl_bytes(item.perl);
        break;
      case ClassItem::Kind::Posix:
        len = item.negated ? 4 : n.fold_case ? kFoldedLength : 1;
        enumerable = false;
        ascii = false;  // not modelled byte by byte
        break;
      case ClassItem::Kind::Unicode:
        enumerable = false;
        ascii = false;
        break;
    }
    info.max_len = std::max(info.max_len, len);
    if (maybe_newline(item)) info.max_nl = 1;
  }
  if (enumerable) {
    normalize(chars);
    if (!chars.empty() && chars.size() <= kMaxExact) info.exact = chars;
  }
  if (n.fold_case && has_fold_target(bytes)) info.max_len = std::max(info.max_len, kFoldedLength);
  if (ascii && bytes.any()) info.one_byte = bytes;
  return info;
}

Info analyze_node(const Node& n);

Info analyze_repeat(const Node& n) {
  Info child = analyze_node(n.children.front());
  Info info;
  if (n.max < 0) {
    info.max_len = child.max_len == 0 ? 0 : kInf;
    info.max_nl = child.max_nl == 0 ? 0 : kInf;
  } else {
    info.max_len = mul(child.max_len, static_cast<std::size_t>(n.max));
    info.max_nl = mul(child.max_nl, static_cast<std::size_t>(n.max));
  }
  if (n.min == 0) {
    if (n.max == 0) info.exact = StrSet{""};
    else if (n.max == 1 && child.exact) {
      StrSet s = *child.exact;
      s.push_back("");
      normalize(s);
      info.exact = s;
    }
    return info;  // the operand may be absent: it requires nothing
  }
  if (child.exact && n.min == n.max) {
    std::optional<StrSet> acc = StrSet{""};
    for (int i = 0; i < n.min && acc; ++i) acc = product(*acc, *child.exact);
    info.exact = acc;
  }
  // Keywords of the first repetition lie where the node starts.
  info.required = child.all_required();
  if (child.one_byte && static_cast<std::size_t>(n.min) >= kMinRun) {
    Keyword run;
    run.run_bytes = *child.one_byte;
    run.min_run = static_cast<std::size_t>(n.min);
    add_conjunct(info.required, Conjunct{KSet{run}, 0});
  }
  return info;
}

Info analyze_concat(const Node& n) {
  Info info;
  std::optional<StrSet> run = StrSet{""};  // exact texts of the children since the last break
  std::size_t run_start = 0;               // where that chain starts, at the latest
  std::size_t prefix = 0;                  // the most bytes before the current child
  bool whole = true;
  for (const Node& c : n.children) {
    Info ci = analyze_node(c);
    info.max_nl = add(info.max_nl, ci.max_nl);
    if (run && ci.exact) {
      if (auto p = product(*run, *ci.exact)) {
        run = std::move(p);
        prefix = add(prefix, ci.max_len);
        continue;
      }
    }
    whole = false;
    add_conjunct(info.required, exact_conjunct(run, run_start));
    for (const Conjunct& k : ci.required) add_conjunct(info.required, Conjunct{k.set, add(prefix, k.reach)});
    run = ci.exact;
    run_start = prefix;
    prefix = add(prefix, ci.max_len);
  }
  info.max_len = prefix;
  if (whole) info.exact = run;
  else add_conjunct(info.required, exact_conjunct(run, run_start));
  return info;
}

// (A1 and A2 ...) or (B1 and B2 ...) holds each (Ai or Bj); when that gets
// too large, only the best set of each side is kept.
Conjunction either(const Conjunction& a, const Conjunction& b) {
  if (a.empty() || b.empty()) return {};
  auto best_of = [](const Conjunction& c) {
    return Conjunction{*std::min_element(c.begin(), c.end(),
                                         [](const Conjunct& x, const Conjunct& y) { return better(x.set, y.set); })};
  };
  const bool shrink = a.size() * b.size() > kMaxConjuncts * 4;
  const Conjunction x = shrink ? best_of(a) : a;
  const Conjunction y = shrink ? best_of(b) : b;
  Conjunction out;
  for (const Conjunct& p : x)
    for (const Conjunct& q : y) {
      KSet u = p.set;
      u.insert(u.end(), q.set.begin(), q.set.end());
      std::size_t reach = std::max(p.reach, q.reach);
      if (auto m = minimal(std::move(u), reach)) add_conjunct(out, Conjunct{std::move(*m), reach});
    }
  return out;
}

Info analyze_alternation(const Node& n) {
  Info info;
  StrSet exact;
  bool all_exact = true;
  std::optional<Conjunction> required;
  std::optional<std::bitset<256>> one_byte = std::bitset<256>{};
  for (const Node& c : n.children) {
    Info ci = analyze_node(c);
    info.max_len = std::max(info.max_len, ci.max_len);
    info.max_nl = std::max(info.max_nl, ci.max_nl);
    if (ci.exact) exact.insert(exact.end(), ci.exact->begin(), ci.exact->end());
    else all_exact = false;
    if (one_byte && ci.one_byte) *one_byte |= *ci.one_byte;
    else one_byte.reset();
    Conjunction branch = ci.all_required();
    required = required ? either(*required, branch) : branch;
  }
  if (all_exact) {
    normalize(exact);
    if (exact.size() <= kMaxExact) info.exact = exact;
  }
  info.required = required.value_or(Conjunction{});
  info.one_byte = one_byte;
  return info;
}

Info analyze_node(const Node& n) {
  Info info;
  switch (n.kind) {
    case Node::Kind::Empty:
    case Node::Kind::Assertion:
    case Node::Kind::LookAround:  // zero width; what it looks at need not be in the match
      info.exact = StrSet{""};
      return info;
    case Node::Kind::Literal:
      if (n.literal == 0x0B) {
        // RE2 reads \v as vertical tab, PCRE2 as any vertical space (line
        // feed included); either engine may hold the pattern.
        info.max_len = 3;
        info.max_nl = 1;
      } else if (n.literal < 0x80) {
        info.exact = StrSet{std::string(1, lower(static_cast<char>(n.literal)))};
        info.max_nl = n.literal == U'\n' ? 1 : 0;
        std::bitset<256> b;
        add_byte(b, static_cast<unsigned char>(n.literal), n.fold_case);
        info.max_len = n.fold_case && has_fold_target(b) ? kFoldedLength : 1;
        info.one_byte = b;
      } else if (!n.fold_case) {
        info.exact = StrSet{regex_syntax::utf8_encode(n.literal)};
        info.max_len = utf8_length(n.literal);
      } else {
        info.max_len = 4;
      }
      return info;
    case Node::Kind::AnyChar:
      info.max_len = 4;
      info.max_nl = n.dot_newline ? 1 : 0;
      return info;
    case Node::Kind::AnyByte:
      info.max_len = 1;
      info.max_nl = 1;
      return info;
    case Node::Kind::Perl:
      info.max_len = n.negated ? 4 : (n.fold_case && has_fold_target(perl_bytes(n.perl))) ? kFoldedLength : 1;
      info.max_nl = (n.negated ? n.perl != PerlClass::Space : n.perl == PerlClass::Space) ? 1 : 0;
      if (!n.negated) info.one_byte = perl_bytes(n.perl);
      return info;
    case Node::Kind::Unicode:
      info.max_len = 4;
      info.max_nl = 1;
      return info;
    case Node::Kind::Class:
      return analyze_class(n);
    case Node::Kind::Group:
      return analyze_node(n.children.front());
    case Node::Kind::Repeat:
      return analyze_repeat(n);
    case Node::Kind::Concat:
      return analyze_concat(n);
    case Node::Kind::Alternation:
      return analyze_alternation(n);
  }
  return info;
}

// Escapes the analysis does not model: a backslash before a digit other than
// 0 is an octal escape in RE2 but may be a back reference in PCRE2.
bool has_digit_escape(std::string_view pattern) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    if (pattern[i + 1] >= '1' && pattern[i + 1] <= '9') return true;
    ++i;
  }
  return false;
}

// Keywords of a single letter, digit or space, and short runs, occur nearly
// everywhere: a set holding one is no use for finding where to search.
bool usable_for_search(const KSet& set) {
  return std::all_of(set.begin(), set.end(), [](const Keyword& k) {
    if (k.is_run()) return k.min_run >= (k.run_bytes.count() > 22 ? 3 * kMinRun : kMinRun);
    if (k.text.size() >= 2) return true;
    unsigned char c = static_cast<unsigned char>(k.text[0]);
    return !(std::isalnum(c) || std::isspace(c));
  });
}

}  // namespace

Footprint analyze(std::string_view pattern) {
  if (has_digit_escape(pattern)) return {};
  auto tree = regex_syntax::parse(pattern, {.allow_lookaround = true});
  if (!tree) return {};
  Info info = analyze_node(*tree);
  Footprint fp;
  if (info.max_len != kInf) fp.max_bytes = info.max_len;
  if (info.max_nl != kInf) fp.max_newlines = info.max_nl;
  const bool bounded = fp.max_bytes || fp.max_newlines;

  Conjunction sets = info.all_required();
  std::stable_sort(sets.begin(), sets.end(), [](const Conjunct& a, const Conjunct& b) { return better(a.set, b.set); });
  const Conjunct* chosen = nullptr;
  for (const Conjunct& c : sets) {
    if (!usable_for_search(c.set)) continue;
    // Without a bound on the match, the search starts from the keyword, so
    // its distance from the match's start must be known.
    if (!bounded && c.reach > kMaxReach) continue;
    chosen = &c;
    break;
  }
  if (chosen) {
    fp.keywords = chosen->set;
    if (chosen->reach <= kMaxReach) fp.reach = chosen->reach;
  }
  for (const Conjunct& c : sets) {
    if (&c == chosen || weight(c.set) < 3) continue;
    if (std::any_of(c.set.begin(), c.set.end(), [](const Keyword& k) { return k.is_run(); })) continue;
    fp.required.push_back(c.set);
  }
  return fp;
}

// ---------------------------------------------------------------------------
// KeywordIndex

std::uint32_t KeywordIndex::intern(const Keyword& k, bool positioned) {
  for (std::uint32_t id = 0; id < keywords_.size(); ++id) {
    if (keywords_[id] == k) {
      if (positioned) positioned_[id] = 1;
      return id;
    }
  }
  keywords_.push_back(k);
  positioned_.push_back(positioned ? 1 : 0);
  return static_cast<std::uint32_t>(keywords_.size() - 1);
}

KeywordIndex::KeywordIndex(std::vector<Footprint> rules) {
  for (Footprint& fp : rules) {
    RuleEntry entry;
    for (const Keyword& k : fp.keywords) entry.keyword_ids.push_back(intern(k, true));
    for (const auto& set : fp.required) {
      std::vector<std::uint32_t> ids;
      for (const Keyword& k : set) ids.push_back(intern(k, false));
      entry.required_ids.push_back(std::move(ids));
    }
    entry.footprint = std::move(fp);
    rules_.push_back(std::move(entry));
  }
  run_slot_.assign(keywords_.size(), 0);
  for (std::uint32_t id = 0; id < keywords_.size(); ++id)
    if (keywords_[id].is_run()) {
      run_slot_[id] = static_cast<std::uint32_t>(run_count_++);
      run_ids_.push_back(id);
    }
  fold_sensitive_.assign(keywords_.size(), 0);
  for (std::uint32_t id = 0; id < keywords_.size(); ++id) {
    const Keyword& k = keywords_[id];
    fold_sensitive_[id] = k.is_run() ? has_fold_target(k.run_bytes) : k.text.find_first_of("ks") != std::string::npos;
    if (fold_sensitive_[id] && !k.is_run()) fold_sensitive_texts_.push_back(id);
  }
  // The byte tables of the runs, without and with the bytes of the
  // characters that fold to k and s (for a text that holds them).
  run_tables_.resize(run_count_);
  union_table_ = {};
  union_shortest_ = kInf;
  for (std::uint32_t id : run_ids_) {
    const Keyword& k = keywords_[id];
    auto& tables = run_tables_[run_slot_[id]];
    for (std::size_t folded = 0; folded < 2; ++folded) {
      for (std::size_t b = 0; b < 256; ++b) tables[folded][b] = k.run_bytes[b];
      if (folded != 0 && fold_sensitive_[id])
        for (std::string_view h : kFoldHazards)
          for (char c : h) tables[folded][static_cast<unsigned char>(c)] = true;
      for (std::size_t b = 0; b < 256; ++b) union_table_[folded][b] = union_table_[folded][b] || tables[folded][b];
    }
    union_shortest_ = std::min(union_shortest_, k.min_run);
  }
  searched_by_.resize(keywords_.size());
  for (std::uint32_t r = 0; r < rules_.size(); ++r) {
    if (rules_[r].keyword_ids.empty()) keywordless_.push_back(r);
    for (std::uint32_t id : rules_[r].keyword_ids) searched_by_[id].push_back(r);
  }

  // The automaton holds the text keywords and, after them, the fold hazards.
  fold_hazard_id_ = static_cast<std::uint32_t>(keywords_.size());
  std::vector<std::pair<std::string, std::uint32_t>> texts;
  for (std::uint32_t id = 0; id < keywords_.size(); ++id)
    if (!keywords_[id].is_run()) texts.emplace_back(keywords_[id].text, id);
  for (std::size_t h = 0; h < std::size(kFoldHazards); ++h)
    texts.emplace_back(std::string(kFoldHazards[h]), fold_hazard_id_ + static_cast<std::uint32_t>(h));
  for (const auto& t : texts) longest_text_ = std::max(longest_text_, t.first.size());

  // Byte classes: one per byte that occurs in a keyword; upper-case letters
  // share the class of their lower case; everything else is class 0.
  for (const auto& [text, id] : texts)
    for (char ch : text) {
      auto b = static_cast<unsigned char>(ch);
      if (byte_class_[b] == 0) byte_class_[b] = static_cast<std::uint16_t>(class_count_++);
    }
  for (int c = 'A'; c <= 'Z'; ++c) byte_class_[c] = byte_class_[c - 'A' + 'a'];
  const std::size_t C = class_count_;

  // Trie.
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> trie(C, kNone);
  std::vector<std::vector<std::uint32_t>> own{{}};
  std::vector<std::uint8_t> depth{0};  // per state: the bytes of the keyword prefix it stands for
  for (const auto& [text, id] : texts) {
    std::uint32_t s = 0;
    for (char ch : text) {
      std::size_t cls = byte_class_[static_cast<unsigned char>(ch)];
      if (trie[s * C + cls] == kNone) {
        trie[s * C + cls] = static_cast<std::uint32_t>(own.size());
        own.emplace_back();
        depth.push_back(static_cast<std::uint8_t>(depth[s] + 1));
        trie.resize(own.size() * C, kNone);
      }
      s = trie[s * C + cls];
    }
    own[s].push_back(id);
  }

  // Failure links in breadth-first order turn the trie into a full automaton.
  const std::size_t states = own.size();
  std::vector<std::uint32_t> fail(states, 0);
  std::vector<std::vector<std::uint32_t>> out(states);
  std::deque<std::uint32_t> queue;
  for (std::size_t c = 0; c < C; ++c) {
    std::uint32_t t = trie[c];
    if (t == kNone) trie[c] = 0;
    else queue.push_back(t);
  }
  while (!queue.empty()) {
    std::uint32_t s = queue.front();
    queue.pop_front();
    out[s] = own[s];
    out[s].insert(out[s].end(), out[fail[s]].begin(), out[fail[s]].end());
    for (std::size_t c = 0; c < C; ++c) {
      std::uint32_t t = trie[s * C + c];
      if (t == kNone) {
        trie[s * C + c] = trie[fail[s] * C + c];
      } else {
        fail[t] = trie[fail[s] * C + c];
        queue.push_back(t);
      }
    }
  }

  // Renumber the states so that those with output come last, and store each
  // transition as the target's row offset: the scan then needs no multiply,
  // and one comparison tells whether a state reports keywords.
  std::vector<std::uint32_t> order;
  for (std::uint32_t st = 0; st < states; ++st)
    if (out[st].empty()) order.push_back(st);
  const std::size_t quiet = order.size();
  for (std::uint32_t st = 0; st < states; ++st)
    if (!out[st].empty()) order.push_back(st);
  std::vector<std::uint32_t> renamed(states);
  for (std::uint32_t i = 0; i < states; ++i) renamed[order[i]] = i;
  next_.assign(states * C, 0);
  for (std::uint32_t st = 0; st < states; ++st)
    for (std::size_t c = 0; c < C; ++c)
      next_[renamed[st] * C + c] = static_cast<std::uint32_t>(renamed[trie[st * C + c]] * C);
  depth_.assign(states, 0);
  for (std::uint32_t st = 0; st < states; ++st) depth_[renamed[st]] = depth[st];
  // A row offset is a multiple of C = 2^shift · odd: shifted, it is a
  // multiple of the odd part, which the odd part's inverse modulo 2^32
  // divides out.
  row_shift_ = static_cast<std::uint32_t>(std::countr_zero(C));
  const auto odd = static_cast<std::uint32_t>(C >> row_shift_);
  row_inverse_ = odd;
  for (int round = 0; round < 5; ++round) row_inverse_ *= 2 - odd * row_inverse_;
  first_output_offset_ = static_cast<std::uint32_t>(quiet * C);
  first_output_row_ = static_cast<std::uint32_t>(quiet);
  start_offset_ = static_cast<std::uint32_t>(renamed[0] * C);
  output_begin_.assign(states - quiet + 1, 0);
  for (std::size_t i = quiet; i < states; ++i) {
    output_begin_[i - quiet] = static_cast<std::uint32_t>(output_ids_.size());
    output_ids_.insert(output_ids_.end(), out[order[i]].begin(), out[order[i]].end());
  }
  output_begin_[states - quiet] = static_cast<std::uint32_t>(output_ids_.size());
}

std::size_t KeywordIndex::text_length(std::uint32_t id) const {
  return id >= fold_hazard_id_ ? kFoldHazards[id - fold_hazard_id_].size() : keywords_[id].text.size();
}

template <typename Hit>
void KeywordIndex::run_automaton(const unsigned char* text, std::size_t from, std::size_t accept, std::size_t to,
                                 Hit&& hit) const {
  std::uint32_t off = start_offset_;
  for (std::size_t i = from; i < to; ++i) {
    off = next_[off + byte_class_[text[i]]];
    if (off < first_output_offset_ || i < accept) continue;
    const std::uint32_t st = output_row(off);
    for (std::uint32_t o = output_begin_[st]; o < output_begin_[st + 1]; ++o) {
      const std::uint32_t id = output_ids_[o];
      hit(id, i + 1 - text_length(id));
    }
  }
}

void KeywordIndex::scan_folded(std::string_view text, Scan& scan, std::pmr::vector<Scan::Hit>& found) const {
  // Only an occurrence that holds a folding character is new, and it lies
  // within `reach` bytes of that character on either side (its other
  // characters may fold too): each stretch around such characters
  // (overlapping ones joined) is copied with every folding character
  // replaced by its ASCII letter and walked again. Walking a folded copy of
  // the whole text instead cost a pass on one thread for a text holding a
  // single long s.
  const std::size_t n = text.size();
  const std::size_t reach = (longest_text_ > 0 ? longest_text_ - 1 : 0) * kFoldedLength;
  const auto& hazards = scan.hazards_;
  Scan::HitList hits(scan.memory_, n < 1024 ? 0 : keywords_.size());
  std::string folded;
  std::vector<std::uint32_t> origin;  // origin[i]: where folded[i] is in the text
  for (std::size_t k = 0; k < hazards.size();) {
    const std::size_t begin = hazards[k] > reach ? hazards[k] - reach : 0;
    std::size_t end = std::min(n, hazards[k] + kFoldedLength + reach);
    std::size_t last = k + 1;
    while (last < hazards.size() && hazards[last] < end + reach) {
      end = std::min(n, std::max<std::size_t>(end, hazards[last] + kFoldedLength + reach));
      ++last;
    }
    folded.clear();
    origin.clear();
    std::size_t at = begin;
    for (std::size_t j = k; j < last; ++j) {
      const std::size_t h = hazards[j];
      if (h < at) continue;
      for (std::size_t f = 0; f < std::size(kFoldHazards); ++f) {
        if (text.substr(h, kFoldHazards[f].size()) != kFoldHazards[f]) continue;
        for (; at < h; ++at) {
          folded.push_back(text[at]);
          origin.push_back(static_cast<std::uint32_t>(at));
        }
        folded.push_back(kFoldedTo[f]);
        origin.push_back(static_cast<std::uint32_t>(h));
        at = h + kFoldHazards[f].size();
        break;
      }
    }
    for (; at < end; ++at) {
      folded.push_back(text[at]);
      origin.push_back(static_cast<std::uint32_t>(at));
    }
    scan.refolded_bytes_ += folded.size();
    run_automaton(reinterpret_cast<const unsigned char*>(folded.data()), 0, 0, folded.size(),
                  [&](std::uint32_t id, std::size_t start) {
                    if (id >= fold_hazard_id_) return;
                    scan.mark_present(id);
                    if (positioned_[id]) hits.add(id, origin[start], keywords_[id].text.size());
                  });
    k = last;
  }
  found.insert(found.end(), hits.hits().begin(), hits.hits().end());
}

KeywordIndex::Scan KeywordIndex::scan(std::string_view text, std::pmr::memory_resource* memory) const {
  // A hit's occurrences are searched around as one: the gaps between them,
  // even in a text whose folded letters take three bytes, are inside the
  // gap of ranges searched as one.
  static_assert(Scan::kJoin * kFoldedLength <= kMergeGap);
  Scan scan(memory);
  scan.index_ = this;
  scan.text_ = text;
  scan.present_.assign((keywords_.size() + 63) / 64, 0);
  if (text.size() >= std::numeric_limits<std::uint32_t>::max() || next_.empty()) {
    scan.everywhere_ = true;
    return scan;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t overlap = longest_text_ > 0 ? longest_text_ - 1 : 0;
  auto record = [&](Scan::HitList& hits) {
    return [&](std::uint32_t id, std::size_t start) {
      if (id >= fold_hazard_id_) {
        scan.hazards_.push_back(static_cast<std::uint32_t>(start));
        return;
      }
      scan.mark_present(id);
      if (positioned_[id]) hits.add(id, static_cast<std::uint32_t>(start), keywords_[id].text.size());
    };
  };
  // Each step of the automaton waits for the previous one; four parts of
  // the text walked in step keep the processor busy. Each part starts from
  // the automaton's start state where the one before it stops and reports
  // the keywords that start inside it: a part other than the last walks on
  // past its end as long as the keyword prefix its state stands for began
  // inside it (a few bytes, mostly none). A text too short to pay for the
  // parts is walked in one piece.
  constexpr std::size_t kParts = 4;
  // Walks text[from, to) in kParts parts, reporting only keywords that end
  // at or after `accept_from` (a stretch that starts `overlap` bytes early
  // sees the keywords crossing into it); `mark(id)` notes a keyword found.
  struct Stretch {
    explicit Stretch(std::pmr::memory_resource* m) : found(m), hazards(m), present(m) {}
    std::pmr::vector<Scan::Hit> found;
    std::pmr::vector<std::uint32_t> hazards;
    std::pmr::vector<std::uint8_t> present;  // per keyword, when walked beside others
  };
  const auto walk_stretch = [&](std::size_t from, std::size_t accept_from, std::size_t to, Stretch& out, auto&& mark) {
    // Short texts keep their hits as they come (a table per keyword would
    // cost more than it saves).
    const std::size_t keywords = n < 1024 ? 0 : keywords_.size();
    const std::size_t walk = (to - from + kParts - 1) / kParts;
    std::size_t pos[kParts], accept[kParts], stop[kParts];
    std::pmr::memory_resource* const m = out.found.get_allocator().resource();
    // Hits kept as they come are sorted afterwards: the parts share one
    // list. Those joined as they come have a list per part.
    std::optional<Scan::HitList> lists[kParts];
    Scan::HitList* hits[kParts];
    for (std::size_t k = 0; k < kParts; ++k) {
      if (k == 0 || keywords != 0) lists[k].emplace(m, keywords);
      hits[k] = keywords != 0 ? &*lists[k] : &*lists[0];
    }
    std::pmr::vector<std::uint32_t> hazards[kParts] = {
        std::pmr::vector<std::uint32_t>(m), std::pmr::vector<std::uint32_t>(m), std::pmr::vector<std::uint32_t>(m),
        std::pmr::vector<std::uint32_t>(m)};
    // Part k starts k·walk bytes in: the stretch is long enough (at least
    // 64 bytes) that every part but the last ends before it does.
    for (std::size_t k = 0; k < kParts; ++k) {
      pos[k] = from + k * walk;
      accept[k] = k == 0 ? accept_from : pos[k];
      stop[k] = k + 1 == kParts ? to : pos[k] + walk;
    }
    // A state met again at the next byte reports the same keywords one byte
    // on: their hits only reach further. Such a repeat (a run of one byte,
    // a keyword over and over) is noted and its hits moved on once it ends.
    struct Repeat {
      std::uint32_t off = 0;
      std::size_t from = 0;  // where the state was reported
      std::size_t at = 0;    // and met last
      bool open = false;
    };
    Repeat repeat[kParts];
    const auto close = [&](std::size_t k) {
      Repeat& r = repeat[k];
      if (!r.open || r.at == r.from) return;
      const std::uint32_t st = output_row(r.off);
      for (std::uint32_t o = output_begin_[st]; o < output_begin_[st + 1]; ++o) {
        const std::uint32_t id = output_ids_[o];
        if (positioned_[id]) hits[k]->extend(id, static_cast<std::uint32_t>(r.at + 1 - keywords_[id].text.size()));
      }
    };
    // Kept out of line: the states stay in registers in the hot loop.
    auto report = [&](std::size_t k, std::size_t i, std::uint32_t off) {
      if (i < accept[k]) return;
      Repeat& r = repeat[k];
      if (r.open && off == r.off && i == r.at + 1) {
        r.at = i;
        return;
      }
      close(k);
      bool hazard = false;
      const std::uint32_t st = output_row(off);
      for (std::uint32_t o = output_begin_[st]; o < output_begin_[st + 1]; ++o) {
        const std::uint32_t id = output_ids_[o];
        if (id >= fold_hazard_id_) {
          hazards[k].push_back(static_cast<std::uint32_t>(i + 1 - text_length(id)));
          hazard = true;
          continue;
        }
        mark(id);
        if (positioned_[id]) {
          const std::size_t length = keywords_[id].text.size();
          hits[k]->add(id, static_cast<std::uint32_t>(i + 1 - length), length);
        }
      }
      r = {off, i, i, !hazard && hits[k]->merges()};
    };
    std::size_t steps = kInf;
    for (std::size_t k = 0; k < kParts; ++k) steps = std::min(steps, stop[k] - pos[k]);
    const std::uint32_t* next = next_.data();
    const std::uint16_t* cls = byte_class_;
    const std::uint32_t out_from = first_output_offset_;
    // The parts start equally far apart: one pointer and that distance walk
    // all four, which leaves the states their registers.
    const std::size_t d = pos[1] - pos[0];
    const std::size_t d3 = 3 * d;
    const unsigned char* p = bytes + pos[0];
    const unsigned char* const end = p + steps;
    std::uint32_t o0 = start_offset_, o1 = start_offset_, o2 = start_offset_, o3 = start_offset_;
    for (; p != end; ++p) {
      o0 = next[o0 + cls[p[0]]];
      o1 = next[o1 + cls[p[d]]];
      o2 = next[o2 + cls[p[2 * d]]];
      o3 = next[o3 + cls[p[d3]]];
      if ((o0 >= out_from) | (o1 >= out_from) | (o2 >= out_from) | (o3 >= out_from)) [[unlikely]] {
        const std::size_t t = static_cast<std::size_t>(p - bytes) - pos[0];
        if (o0 >= out_from) report(0, pos[0] + t, o0);
        if (o1 >= out_from) report(1, pos[1] + t, o1);
        if (o2 >= out_from) report(2, pos[2] + t, o2);
        if (o3 >= out_from) report(3, pos[3] + t, o3);
      }
    }
    const std::uint32_t last[kParts] = {o0, o1, o2, o3};
    for (std::size_t k = 0; k < kParts; ++k) {
      std::uint32_t off = last[k];
      for (std::size_t i = pos[k] + steps; i < stop[k]; ++i) {
        off = next[off + cls[bytes[i]]];
        if (off >= out_from) report(k, i, off);
      }
      if (k + 1 == kParts) break;
      // On past the part's end while the state's keyword prefix began
      // inside it, reporting what starts there (the next part starts at
      // the end and sees the rest).
      close(k);
      repeat[k].open = false;
      for (std::size_t i = stop[k]; i < to && depth_at(off) > i - stop[k]; ++i) {
        off = next[off + cls[bytes[i]]];
        if (off < out_from || i < accept[k]) continue;
        const std::uint32_t st = output_row(off);
        for (std::uint32_t o = output_begin_[st]; o < output_begin_[st + 1]; ++o) {
          const std::uint32_t id = output_ids_[o];
          const std::size_t start = i + 1 - text_length(id);
          if (start >= stop[k]) continue;
          if (id >= fold_hazard_id_) {
            hazards[k].push_back(static_cast<std::uint32_t>(start));
            continue;
          }
          mark(id);
          if (positioned_[id]) hits[k]->add(id, static_cast<std::uint32_t>(start), keywords_[id].text.size());
        }
      }
    }
    for (std::size_t k = 0; k < kParts; ++k) close(k);
    if (keywords == 0 && out.found.empty()) {
      out.found = std::move(lists[0]->hits());  // the one list, in the same memory
    } else {
      for (auto& h : lists)
        if (h) out.found.insert(out.found.end(), h->hits().begin(), h->hits().end());
    }
    for (auto& h : hazards) out.hazards.insert(out.hazards.end(), h.begin(), h.end());
  };

  std::pmr::vector<Scan::Hit> found(memory);

  if (n < 64 || n <= 2 * overlap) {
    Scan::HitList hits(memory);
    run_automaton(bytes, 0, 0, n, record(hits));
    found = std::move(hits.hits());
  } else {
    // A long text is cut into stretches walked on several threads, each
    // starting `overlap` bytes early; the hits are gathered in text order.
    const std::size_t stretches = stretch_count(n);
    if (stretches == 1) {
      Stretch whole(memory);
      walk_stretch(0, 0, n, whole, [&](std::uint32_t id) { scan.mark_present(id); });
      found = std::move(whole.found);
      scan.hazards_ = std::move(whole.hazards);
    } else {
      // Each thread's stretch takes its memory from the heap, which may be
      // shared.
      std::vector<Stretch> parts;
      parts.reserve(stretches);
      for (std::size_t j = 0; j < stretches; ++j) parts.emplace_back(std::pmr::new_delete_resource());
      utils::parallel_for(stretches, {.name = "secret-keywords", .min_items = 2}, [&](std::size_t j) {
        const std::size_t begin = j * (n / stretches);
        const std::size_t end = j + 1 == stretches ? n : (j + 1) * (n / stretches);
        Stretch& part = parts[j];
        part.present.assign(keywords_.size(), 0);
        walk_stretch(begin > overlap ? begin - overlap : 0, begin, end, part,
                     [&](std::uint32_t id) { part.present[id] = 1; });
      });
      for (Stretch& part : parts) {
        found.insert(found.end(), part.found.begin(), part.found.end());
        scan.hazards_.insert(scan.hazards_.end(), part.hazards.begin(), part.hazards.end());
        for (std::size_t id = 0; id < part.present.size(); ++id)
          if (part.present[id]) scan.mark_present(static_cast<std::uint32_t>(id));
      }
    }
  }
  if (!scan.hazards_.empty()) {
    scan_folded(text, scan, found);
    scan.folds_exact_ = true;
  }
  // By keyword, each keyword's hits in text order (a counting sort where
  // they are many; those of a short text come in no order).
  if (found.size() < 256 || n < 1024) {
    std::sort(found.begin(), found.end(), [](const Scan::Hit& a, const Scan::Hit& b) {
      return std::tie(a.id, a.first, a.last) < std::tie(b.id, b.first, b.last);
    });
    scan.hits_ = std::move(found);
    return scan;
  }
  std::pmr::vector<std::uint32_t> begin(keywords_.size() + 1, 0, memory);
  for (const Scan::Hit& h : found) ++begin[h.id + 1];
  for (std::size_t i = 1; i < begin.size(); ++i) begin[i] += begin[i - 1];
  scan.hits_.resize(found.size());
  for (const Scan::Hit& h : found) scan.hits_[begin[h.id]++] = h;
  return scan;
}

namespace {

// Appends the maximal runs of bytes in `in` of at least `want` bytes within
// text[from, to), where text[from - 1] and text[to] (when they exist) are
// outside the set. A run of `want` bytes holds one of every `want`
// consecutive positions, so probing every want-th byte finds them all.
template <typename Out>
void find_runs(const unsigned char* text, std::size_t from, std::size_t to, const KeywordIndex::ByteTable& in,
               std::size_t want, Out&& out) {
  std::size_t p = from + want - 1;
  while (p < to) {
    if (!in[text[p]]) {
      p += want;
      continue;
    }
    std::size_t lo = p, hi = p + 1;
    while (lo > from && in[text[lo - 1]]) --lo;
    while (hi < to && in[text[hi]]) ++hi;
    if (hi - lo >= want) out(lo, hi);
    p = hi + want;
  }
}

// Hands the position of each line feed in data[from, to) to `out`, in order.
template <typename Out>
void for_each_line_feed(const char* data, std::size_t from, std::size_t to, Out&& out) {
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time, each line feed taken from a bit mask.
  const __m128i nl = _mm_set1_epi8('\n');
  for (; i + 16 <= to; i += 16) {
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), nl)));
    for (; mask != 0; mask &= mask - 1) out(i + static_cast<std::size_t>(__builtin_ctz(mask)));
  }
#else
  // Eight bytes at a time: a word with no line feed is skipped whole.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  for (; i + 8 <= to; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= kOnes * '\n';
    if (((w - kOnes) & ~w & kHighs) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j)
      if (data[j] == '\n') out(j);
  }
#endif
  for (; i < to; ++i)
    if (data[i] == '\n') out(i);
}

}  // namespace

const std::pmr::vector<std::size_t>& KeywordIndex::Scan::newlines() const {
  if (!newlines_) {
    newlines_.emplace(memory_);
    const char* data = text_.data();
    const std::size_t n = text_.size();
    const std::size_t stretches = stretch_count(n);
    if (stretches == 1) {
      // Room for the lines of a short text, which would otherwise grow it
      // step by step.
      if (n <= 4096) newlines_->reserve(n / 32 + 4);
      for_each_line_feed(data, 0, n, [&](std::size_t at) { newlines_->push_back(at); });
      return *newlines_;
    }
    // A long text's line feeds are counted by stretches on several threads,
    // then written in place.
    const auto begin = [&](std::size_t j) { return j * (n / stretches); };
    const auto end = [&](std::size_t j) { return j + 1 == stretches ? n : begin(j + 1); };
    std::vector<std::size_t> first(stretches + 1, 0);
    utils::parallel_for(stretches, {.name = "secret-lines", .min_items = 2}, [&](std::size_t j) {
      std::size_t count = 0;
      for_each_line_feed(data, begin(j), end(j), [&](std::size_t) { ++count; });
      first[j + 1] = count;
    });
    for (std::size_t j = 0; j < stretches; ++j) first[j + 1] += first[j];
    newlines_->resize(first[stretches]);
    std::size_t* const out = newlines_->data();
    utils::parallel_for(stretches, {.name = "secret-lines", .min_items = 2}, [&](std::size_t j) {
      std::size_t k = first[j];
      for_each_line_feed(data, begin(j), end(j), [&](std::size_t at) { out[k++] = at; });
    });
  }
  return *newlines_;
}

std::size_t KeywordIndex::Scan::longest_union_run() const {
  // One walk finds the runs of the union of every run keyword's bytes,
  // as long as the shortest; each keyword's runs lie inside them.
  if (!union_runs_) {
    union_runs_.emplace(memory_);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    // A folded k or s inside a run: its bytes count as part of the run.
    const ByteTable& in = index_->union_table_[!hazards_.empty()];
    const std::size_t want = index_->union_shortest_;
    const std::size_t stretches = stretch_count(n);
    if (stretches == 1) {
      find_runs(bytes, 0, n, in, want, [&](std::size_t lo, std::size_t hi) {
        union_runs_->push_back({lo, hi});
        union_longest_ = std::max(union_longest_, hi - lo);
      });
      return union_longest_;
    }
    // A long text is walked by stretches on several threads, each cut at a
    // byte outside the set, so that no run crosses a cut.
    std::vector<std::size_t> cuts{0};
    for (std::size_t j = 1; j < stretches; ++j) {
      std::size_t c = std::max(cuts.back(), j * (n / stretches));
      while (c < n && in[bytes[c]]) ++c;
      cuts.push_back(c);
    }
    cuts.push_back(n);
    std::vector<std::vector<regex_engine::Range>> found(stretches);
    utils::parallel_for(stretches, {.name = "secret-runs", .min_items = 2}, [&](std::size_t j) {
      find_runs(bytes, cuts[j], cuts[j + 1], in, want, [&](std::size_t lo, std::size_t hi) {
        found[j].push_back({lo, hi});
      });
    });
    std::size_t total = 0;
    for (const auto& part : found) total += part.size();
    union_runs_->reserve(total);
    for (const auto& part : found) {
      for (const regex_engine::Range& r : part) union_longest_ = std::max(union_longest_, r.end - r.begin);
      union_runs_->insert(union_runs_->end(), part.begin(), part.end());
    }
  }
  return union_longest_;
}

template <typename Out>
void KeywordIndex::Scan::find_keyword_runs(std::uint32_t id, Out& out) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const Keyword& k = index_->keywords_[id];
  if (longest_union_run() < k.min_run) return;
  const ByteTable& in = index_->run_tables_[index_->run_slot_[id]][!hazards_.empty()];
  for (const regex_engine::Range& u : *union_runs_) {
    if (u.end - u.begin < k.min_run) continue;
    find_runs(bytes, u.begin, u.end, in, k.min_run, [&](std::size_t lo, std::size_t hi) {
      out.push_back({lo, hi - k.min_run, k.min_run});
    });
  }
}

const std::pmr::vector<KeywordIndex::Scan::Occurrence>& KeywordIndex::Scan::runs(std::size_t id) const {
  if (runs_.empty()) runs_.resize(index_->run_count_);
  auto& slot = runs_[index_->run_slot_[id]];
  if (!slot) {
    slot.emplace(memory_);
    find_keyword_runs(static_cast<std::uint32_t>(id), *slot);
  }
  return *slot;
}

void KeywordIndex::Scan::find_runs_of(std::span<const std::uint32_t> ids) const {
  if (runs_.empty()) runs_.resize(index_->run_count_);
  std::vector<std::uint32_t> missing;
  for (std::uint32_t id : ids)
    if (index_->keywords_[id].is_run() && !runs_[index_->run_slot_[id]] &&
        std::find(missing.begin(), missing.end(), id) == missing.end())
      missing.push_back(id);
  if (missing.empty()) return;
  if (stretch_count(text_.size()) == 1) {
    for (std::uint32_t id : missing) runs(id);
    return;
  }
  // In a long text each keyword's runs are found on a thread of its own,
  // then kept in the scan's memory by the calling thread.
  longest_union_run();
  std::vector<std::vector<Occurrence>> found(missing.size());
  utils::parallel_for(missing.size(), {.name = "secret-runs", .min_items = 2},
                      [&](std::size_t j) { find_keyword_runs(missing[j], found[j]); });
  for (std::size_t j = 0; j < missing.size(); ++j)
    runs_[index_->run_slot_[missing[j]]].emplace(found[j].begin(), found[j].end(), memory_);
}

bool KeywordIndex::Scan::occurs(std::uint32_t id) const {
  const Keyword& k = index_->keywords_[id];
  if (k.is_run()) return k.min_run <= longest_union_run() && !runs(id).empty();
  return present(id) || folds_through_hazard(id);
}

bool KeywordIndex::Scan::folds_through_hazard(std::uint32_t id) const {
  return !folds_exact_ && !hazards_.empty() && index_->fold_sensitive_[id] && !index_->keywords_[id].is_run();
}

template <typename Visit>
void KeywordIndex::Scan::for_each_occurrence(std::uint32_t id, Visit&& visit) const {
  if (index_->keywords_[id].is_run()) {
    for (const Occurrence& o : runs(id)) visit(o);
    return;
  }
  const std::size_t k = index_->keywords_[id].text.size();
  auto range = std::equal_range(hits_.begin(), hits_.end(), Hit{id, 0, 0},
                                [](const Hit& a, const Hit& b) { return a.id < b.id; });
  for (auto it = range.first; it != range.second; ++it) visit(Occurrence{it->first, it->last, k});
  if (!folds_through_hazard(id)) return;
  // An occurrence through a folded character at h holds h: it starts at
  // most k - 1 characters of three bytes before h and ends after h.
  for (std::uint32_t h : hazards_) {
    const std::size_t before = (k - 1) * kFoldedLength;
    const std::size_t first = h > before ? h - before : 0;
    visit(Occurrence{first, h, h + 1 - first});
  }
}

std::pmr::vector<std::size_t> KeywordIndex::Scan::candidates() const {
  std::pmr::vector<std::size_t> out(memory_);
  if (everywhere_) {
    out.resize(index_->rules_.size());
    for (std::size_t r = 0; r < out.size(); ++r) out[r] = r;
    return out;
  }
  // A bit per rule, read out in rule order.
  std::pmr::vector<std::uint64_t> bits((index_->rules_.size() + 63) / 64, 0, memory_);
  const auto mark = [&](const std::vector<std::uint32_t>& rules) {
    for (std::uint32_t r : rules) bits[r / 64] |= std::uint64_t{1} << (r % 64);
  };
  mark(index_->keywordless_);
  for (std::uint32_t id : present_ids_) mark(index_->searched_by_[id]);
  if (!hazards_.empty() && !folds_exact_)
    for (std::uint32_t id : index_->fold_sensitive_texts_) mark(index_->searched_by_[id]);
  // No run of the run keywords' bytes (most texts): none of them occurs.
  const std::size_t longest = index_->run_ids_.empty() ? 0 : longest_union_run();
  if (longest > 0) {
    std::vector<std::uint32_t> searched;
    for (std::uint32_t id : index_->run_ids_)
      if (!index_->searched_by_[id].empty()) searched.push_back(id);
    find_runs_of(searched);
    for (std::uint32_t id : searched)
      if (occurs(id)) mark(index_->searched_by_[id]);
  }
  std::size_t count = 0;
  for (std::uint64_t word : bits) count += static_cast<std::size_t>(std::popcount(word));
  out.reserve(count);
  for (std::size_t w = 0; w < bits.size(); ++w)
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1)
      out.push_back(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
  return out;
}

void KeywordIndex::Scan::prepare_plans(std::span<const std::size_t> rules) const {
  if (everywhere_) return;
  // Each found now and kept for the plans.
  std::vector<std::uint32_t> ids;
  for (std::size_t rule : rules) {
    const RuleEntry& entry = index_->rules_.at(rule);
    for (const auto& set : entry.required_ids) ids.insert(ids.end(), set.begin(), set.end());
    ids.insert(ids.end(), entry.keyword_ids.begin(), entry.keyword_ids.end());
    if (!entry.footprint.max_bytes && entry.footprint.max_newlines) newlines();
  }
  find_runs_of(ids);
}

std::size_t KeywordIndex::Scan::end_bound(std::size_t rule, std::size_t at) const {
  const Footprint& fp = index_->rules_.at(rule).footprint;
  const std::size_t n = text_.size();
  // A match that starts before `at` ends before at + max_bytes; one that
  // holds at most N line feeds ends at the latest at the (N + 1)th line feed
  // at or after `at`.
  if (fp.max_bytes) return std::min(n, add(at, *fp.max_bytes));
  if (!fp.max_newlines) return n;
  const std::pmr::vector<std::size_t>& nl = newlines();
  const auto first = static_cast<std::size_t>(std::lower_bound(nl.begin(), nl.end(), at) - nl.begin());
  const std::size_t k = add(first, *fp.max_newlines);
  return k < nl.size() ? nl[k] : n;
}

SearchPlan KeywordIndex::Scan::plan(std::size_t rule, const KeywordTest& test) const {
  using Mode = SearchPlan::Mode;
  const std::size_t n = text_.size();
  const RuleEntry& entry = index_->rules_.at(rule);
  const Footprint& fp = entry.footprint;
  if (everywhere_) return {Mode::Everywhere, {}};
  auto occurs_here = [&](std::uint32_t id) { return occurs(id); };
  for (const auto& set : entry.required_ids)
    if (std::none_of(set.begin(), set.end(), occurs_here)) return {Mode::Skip, {}};
  if (entry.keyword_ids.empty()) return {Mode::Everywhere, {}};

  // Preferred, in order: windows from the longest match; windows of whole
  // lines from the most line feeds a match holds; start ranges from the
  // keyword's distance to the match start (one search per range, so the
  // dearest where keywords are common).
  const bool by_bytes = fp.max_bytes.has_value();
  const bool by_lines = !by_bytes && fp.max_newlines.has_value();
  const bool by_start = !by_bytes && !by_lines && fp.reach.has_value();
  if (!by_bytes && !by_start && !by_lines) return {Mode::Everywhere, {}};
  std::pmr::vector<regex_engine::Range> ranges(memory_);
  // Each keyword's ranges come in text order; where one keyword's begin.
  std::pmr::vector<std::size_t> runs_of_keywords(memory_);
  // A range close after the keyword's previous one joins it at once, as the
  // final merge would: a keyword met every few bytes makes few ranges.
  const auto add_range = [&](regex_engine::Range r) {
    if (ranges.size() > runs_of_keywords.back()) {
      regex_engine::Range& last = ranges.back();
      if (r.begin >= last.begin && r.begin <= add(last.end, kMergeGap)) {
        last.end = std::max(last.end, r.end);
        return;
      }
    }
    ranges.push_back(r);
  };
  // The first line feed at or after `at`, looked for onwards from where the
  // previous look ended (a keyword's occurrences come in text order), in
  // steps that double.
  const std::pmr::vector<std::size_t>* line_feeds = by_lines ? &newlines() : nullptr;
  const auto line_feed_from = [&](std::size_t& hint, std::size_t at) {
    const std::pmr::vector<std::size_t>& nl = *line_feeds;
    if (hint > nl.size() || (hint > 0 && nl[hint - 1] >= at)) hint = 0;
    std::size_t lo = hint, width = 1;
    while (lo + width <= nl.size() && nl[lo + width - 1] < at) {
      lo += width;
      width *= 2;
    }
    const auto first = nl.begin() + static_cast<std::ptrdiff_t>(lo);
    const auto last = nl.begin() + static_cast<std::ptrdiff_t>(std::min(nl.size(), lo + width));
    hint = static_cast<std::size_t>(std::lower_bound(first, last, at) - nl.begin());
    return hint;
  };
  for (std::uint32_t id : entry.keyword_ids) {
    // Most of a rule's keywords are not in a given text: its bit tells.
    if (!index_->keywords_[id].is_run() && !occurs(id)) continue;
    runs_of_keywords.push_back(ranges.size());
    std::size_t first_hint = 0, last_hint = 0;
    for_each_occurrence(id, [&](const Occurrence& o) {
      if (test && o.first == o.last && !test(o.first)) return;
      if (by_bytes) {
        // A match holding the keyword is no longer than max_bytes, and
        // starts at most `reach` bytes before it.
        const std::size_t L = *fp.max_bytes;
        std::size_t lo = o.first + o.length > L ? o.first + o.length - L : 0;
        if (fp.reach && o.first > *fp.reach) lo = std::max(lo, o.first - *fp.reach);
        add_range(regex_engine::Range{lo, std::min(n, add(o.last, L))});
      } else if (by_start) {
        // The match starts at most `reach` bytes before its keyword.
        add_range(regex_engine::Range{o.first > *fp.reach ? o.first - *fp.reach : 0, o.last});
      } else {
        // It holds at most max_newlines line feeds, on either side.
        const std::pmr::vector<std::size_t>& nl = *line_feeds;
        const std::size_t N = *fp.max_newlines;
        std::size_t lo = 0, hi = n;
        const std::size_t before = line_feed_from(first_hint, o.first);
        if (before >= N + 1) lo = nl[before - N - 1] + 1;
        const std::size_t after = line_feed_from(last_hint, o.last);
        if (after + N < nl.size()) hi = nl[after + N];
        // The match starts at most `reach` bytes before its keyword.
        if (fp.reach && o.first > *fp.reach) lo = std::max(lo, o.first - *fp.reach);
        add_range(regex_engine::Range{lo, hi});
      }
    });
  }
  if (ranges.empty()) return {Mode::Skip, {}};
  // The ranges of each keyword are in order already (those around folded
  // letters too, after the keyword's own).
  regex_engine::sort_runs_by_begin(ranges, runs_of_keywords);
  std::pmr::vector<regex_engine::Range> merged(1, ranges.front(), memory_);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    auto& last = merged.back();
    if (ranges[i].begin <= add(last.end, kMergeGap)) last.end = std::max(last.end, ranges[i].end);
    else merged.push_back(ranges[i]);
  }
  return {by_start ? Mode::Starts : Mode::Windows, std::move(merged)};
}

}  // namespace ravlin::secrets::keyword_prefilter
