#include "tovik/grep/matcher.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "tovik/grep/literal.hpp"
#include "tovik/grep/literal_set.hpp"
#include "tovik/grep/pattern_syntax.hpp"

namespace ravlin::tovik::grep {
namespace {

// Budget of RE2 for the compiled program and its lazy DFA (about the size
// limits of 100 MB for the program and 1 GB for the DFA cache).
constexpr std::int64_t kRe2MaxMem = 1152921504;

bool is_meta(char c) {
  switch (c) {
    case '\\':
    case '.':
    case '+':
    case '*':
    case '?':
    case '(':
    case ')':
    case '|':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$':
      return true;
    default:
      return false;
  }
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool resolve_case_insensitive(const std::vector<std::string>& patterns, const MatcherConfig& config) {
  switch (config.case_mode) {
    case CaseMode::Sensitive:
      return false;
    case CaseMode::Insensitive:
      return true;
    case CaseMode::Smart:
      return !patterns_have_uppercase(patterns, config.fixed_strings);
  }
  return false;
}

struct Assembled {
  std::string alt;               // the user's patterns joined as alternatives
  std::string core;              // the same with word/line wrapping
  std::size_t group_offset = 0;  // groups the wrapping added in front of the user's
};

enum class Engine { Re2, Pcre2 };

Assembled assemble(const std::vector<std::string>& patterns, const MatcherConfig& config, Engine engine) {
  std::string alt;
  if (patterns.size() == 1) {
    alt = config.fixed_strings ? escape_literal(patterns[0]) : patterns[0];
  } else {
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (i) alt += '|';
      alt += "(?:" + (config.fixed_strings ? escape_literal(patterns[i]) : patterns[i]) + ")";
    }
  }
  Assembled a;
  a.alt = alt;
  if (config.line) {
    a.core = "^(?:" + alt + ")$";
  } else if (config.word) {
    if (engine == Engine::Pcre2) {
      a.core = "(?<!\\w)(?:" + alt + ")(?!\\w)";
    } else {
      // RE2 has no look-around: the word is group 1 between a non-word
      // character (or a line edge) on each side. In Unicode mode the
      // rewriting for RE2 turns \W into its Unicode class.
      a.core = "(?:^|\\W)(" + alt + ")(?:$|\\W)";
      a.group_offset = 1;
    }
  } else {
    a.core = alt;
  }
  return a;
}

// The literal a single plain pattern stands for, if it has no syntax.
std::optional<std::string> plain_literal(const std::vector<std::string>& patterns, const MatcherConfig& config) {
  if (patterns.size() != 1 || patterns[0].empty()) return std::nullopt;
  const std::string& p = patterns[0];
  if (config.fixed_strings) return p;
  if (std::any_of(p.begin(), p.end(), is_meta)) return std::nullopt;
  return p;
}

bool has_line_terminator_byte(std::string_view s, const MatcherConfig& config) {
  if (s.find('\n') != std::string_view::npos) return true;
  if (config.null_data && s.find('\0') != std::string_view::npos) return true;
  if (config.crlf && s.find('\r') != std::string_view::npos) return true;
  return false;
}

// The longest piece of an ASCII literal that every case-insensitive match
// must contain byte for byte (up to ASCII case): in Unicode mode "k" and "s"
// also match the Kelvin sign and the long s, so pieces avoid them.
std::string ascii_folding_safe_piece(std::string_view lit, bool unicode) {
  if (!unicode) return std::string(lit);
  std::string best, cur;
  for (char c : lit) {
    const char l = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    if (l == 'k' || l == 's') {
      if (cur.size() > best.size()) best = cur;
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (cur.size() > best.size()) best = cur;
  return best;
}

// More literals than this are left to the regex engine's own automaton.
constexpr std::size_t kMaxSetLiterals = 64;

// Literal search that stands in for the regex over a buffer: `exact` when a
// hit is a match, otherwise a prefilter whose hits' lines are checked.
struct LiteralPlan {
  std::optional<LiteralFinder> finder;
  std::optional<LiteralSetFinder> set;
  bool exact = false;

  bool empty() const { return !finder && !set; }

  std::optional<Candidate> find(std::string_view buf, std::size_t at) const {
    if (finder) {
      const std::size_t p = finder->find(buf, at);
      if (p == npos) return std::nullopt;
      return Candidate{p, p + finder->size(), exact};
    }
    auto hit = set->find(buf, at);
    if (!hit) return std::nullopt;
    return Candidate{hit->start, hit->end, exact};
  }
};

// The literals the patterns stand for when each is a plain literal or an
// alternation of plain literals ("Holmes|Watson"), none of them empty.
std::optional<std::vector<std::string>> plain_alternatives(const std::vector<std::string>& patterns,
                                                           const MatcherConfig& config) {
  std::vector<std::string> out;
  if (patterns.empty()) return std::nullopt;
  for (const auto& p : patterns) {
    if (config.fixed_strings) {
      out.push_back(p);
    } else {
      std::size_t from = 0;
      while (true) {
        const std::size_t bar = p.find('|', from);
        const std::string_view branch = std::string_view(p).substr(from, bar == std::string::npos ? bar : bar - from);
        if (std::any_of(branch.begin(), branch.end(), [](char c) { return c != '|' && is_meta(c); }))
          return std::nullopt;
        out.emplace_back(branch);
        if (bar == std::string::npos) break;
        from = bar + 1;
      }
    }
    if (out.size() > kMaxSetLiterals) return std::nullopt;
  }
  for (const auto& lit : out)
    if (lit.empty() || has_line_terminator_byte(lit, config)) return std::nullopt;
  return out;
}

LiteralPlan plan_literal(const std::vector<std::string>& patterns, const MatcherConfig& config, bool ci) {
  LiteralPlan plan;
  if (config.multiline) return plan;
  const bool wrapped = config.word || config.line;
  if (auto lit = plain_literal(patterns, config)) {
    if (has_line_terminator_byte(*lit, config)) return plan;
    if (!ci) {
      plan.finder.emplace(*lit, false);
      plan.exact = !wrapped;
      return plan;
    }
    if (!is_ascii(*lit)) return plan;
    std::string piece = ascii_folding_safe_piece(*lit, config.unicode);
    if (piece.empty()) return plan;
    plan.exact = !wrapped && piece.size() == lit->size();
    plan.finder.emplace(std::move(piece), true);
    return plan;
  }
  auto lits = plain_alternatives(patterns, config);
  if (!lits) return plan;
  bool whole = true;
  if (ci) {
    for (auto& lit : *lits) {
      if (!is_ascii(lit)) return plan;
      std::string piece = ascii_folding_safe_piece(lit, config.unicode);
      if (piece.empty()) return plan;
      whole = whole && piece.size() == lit.size();
      lit = std::move(piece);
    }
  }
  plan.exact = !wrapped && whole;
  plan.set.emplace(std::move(*lits), ci);
  return plan;
}

// Literals every match of the RE2 pattern must contain one of (compared with
// ASCII case folding), found by RE2's prefilter analysis: one literal every
// match holds when there is one, else a set of them.
LiteralPlan required_literals(const std::string& pattern, const RE2::Options& options, const MatcherConfig& config) {
  LiteralPlan plan;
  re2::FilteredRE2 filter(3);
  int id = 0;
  if (filter.Add(pattern, options, &id) != RE2::NoError) return plan;
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  if (atoms.empty()) return plan;
  std::string best;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const std::string& atom = atoms[i];
    if (!is_ascii(atom) || has_line_terminator_byte(atom, config)) continue;
    // An atom is required when the pattern cannot pass without it.
    std::vector<int> others;
    for (std::size_t j = 0; j < atoms.size(); ++j)
      if (j != i) others.push_back(static_cast<int>(j));
    std::vector<int> passing;
    filter.AllPotentials(others, &passing);
    if (!passing.empty()) continue;
    std::string piece = ascii_folding_safe_piece(atom, config.unicode);
    if (piece.size() > best.size()) best = std::move(piece);
  }
  if (best.size() >= 2) {
    plan.finder.emplace(best, true);
    return plan;
  }
  // Otherwise every match holds one atom or another when the pattern cannot
  // pass with none of them.
  if (atoms.size() > kMaxSetLiterals) return plan;
  std::vector<int> passing;
  filter.AllPotentials({}, &passing);
  if (!passing.empty()) return plan;
  std::vector<std::string> pieces;
  for (const std::string& atom : atoms) {
    if (!is_ascii(atom) || has_line_terminator_byte(atom, config)) return plan;
    std::string piece = ascii_folding_safe_piece(atom, config.unicode);
    if (piece.size() < 2) return plan;
    pieces.push_back(std::move(piece));
  }
  plan.set.emplace(std::move(pieces), true);
  return plan;
}

// ---------------------------------------------------------------------------
// RE2

class Re2Matcher final : public Matcher {
 public:
  Re2Matcher(std::unique_ptr<RE2> re, std::size_t offset, LiteralPlan literal, bool buffer_ok, bool line_local)
      : re_(std::move(re)),
        offset_(offset),
        literal_(std::move(literal)),
        buffer_ok_(buffer_ok && (line_local || !literal_.empty())),
        line_local_(line_local),
        groups_(static_cast<std::size_t>(re_->NumberOfCapturingGroups()) + 1) {
    for (const auto& [name, index] : re_->NamedCapturingGroups())
      if (static_cast<std::size_t>(index) > offset_)
        names_.emplace_back(name, static_cast<std::size_t>(index) - offset_);
  }

  Result<std::optional<Match>> find_at(std::string_view hay, std::size_t at) const override {
    if (at > hay.size()) return std::nullopt;
    re2::StringPiece sm[2];
    if (offset_ == 0) {
      if (!re_->Match(to_piece(hay), at, hay.size(), RE2::UNANCHORED, sm, 1)) return std::nullopt;
      return span(hay, sm[0]);
    }
    if (!word_search(hay, at, sm, 2)) return std::nullopt;
    return span(hay, sm[1]);
  }

  Result<bool> is_match(std::string_view hay) const override {
    return re_->Match(to_piece(hay), 0, hay.size(), RE2::UNANCHORED, nullptr, 0);
  }

  Result<bool> captures_at(std::string_view hay, std::size_t at, Captures& caps) const override {
    auto& out = caps.groups();
    out.assign(captures_len(), std::nullopt);
    if (at > hay.size()) return false;
    thread_local std::vector<re2::StringPiece> sm;
    sm.assign(groups_, re2::StringPiece());
    const int n = static_cast<int>(groups_);
    bool ok = offset_ == 0 ? re_->Match(to_piece(hay), at, hay.size(), RE2::UNANCHORED, sm.data(), n)
                           : word_search(hay, at, sm.data(), n);
    if (!ok) return false;
    out[0] = span(hay, sm[offset_]);
    for (std::size_t i = offset_ + 1; i < groups_; ++i)
      if (sm[i].data() != nullptr) out[i - offset_] = span(hay, sm[i]);
    return true;
  }

  std::size_t captures_len() const override { return groups_ - offset_; }

  std::optional<std::size_t> capture_index(std::string_view name) const override {
    for (const auto& [n, i] : names_)
      if (n == name) return i;
    return std::nullopt;
  }

  bool supports_buffer_search() const override { return buffer_ok_; }

  Result<std::optional<Candidate>> find_candidate(std::string_view buf, std::size_t at) const override {
    if (!literal_.empty()) return literal_.find(buf, at);
    // Only a pattern that cannot look past its line may run over the buffer.
    if (!line_local_) return Candidate{at, at, false};
    auto m = TRY(find_at(buf, at));
    if (!m) return std::nullopt;
    return Candidate{m->start, m->end, true};
  }

 private:
  static re2::StringPiece to_piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
  static Match span(std::string_view hay, const re2::StringPiece& p) {
    const auto start = static_cast<std::size_t>(p.data() - hay.data());
    return Match{start, start + p.size()};
  }

  // Whole-word search: the character before the word may sit just before
  // `at`, so the search starts one byte early and keeps only words that
  // begin at or after `at`.
  bool word_search(std::string_view hay, std::size_t at, re2::StringPiece* sm, int n) const {
    const re2::StringPiece text = to_piece(hay);
    if (at > 0) {
      if (!re_->Match(text, at - 1, hay.size(), RE2::UNANCHORED, sm, n)) return false;
      if (static_cast<std::size_t>(sm[1].data() - hay.data()) >= at) return true;
    }
    return re_->Match(text, at, hay.size(), RE2::UNANCHORED, sm, n);
  }

  std::unique_ptr<RE2> re_;
  std::size_t offset_;
  LiteralPlan literal_;  // an exact search, or literals every match holds
  bool buffer_ok_;
  bool line_local_;     // no match depends on bytes outside its line
  std::size_t groups_;  // RE2's groups including group 0 and the wrapping
  std::vector<std::pair<std::string, std::size_t>> names_;
};

// ---------------------------------------------------------------------------
// PCRE2

// Per-thread match data and just-in-time stack, so one matcher serves many
// threads without locking.
struct PcreScratch {
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;

  ~PcreScratch() {
    if (data) pcre2_match_data_free(data);
    if (context) pcre2_match_context_free(context);
    if (stack) pcre2_jit_stack_free(stack);
  }

  pcre2_match_data* match_data(std::uint32_t need) {
    if (!data || pairs < need) {
      if (data) pcre2_match_data_free(data);
      pairs = std::max<std::uint32_t>(need, 16);
      data = pcre2_match_data_create(pairs, nullptr);
    }
    return data;
  }

  pcre2_match_context* match_context() {
    if (!context) {
      context = pcre2_match_context_create(nullptr);
      stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
      if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    return context;
  }
};

thread_local PcreScratch pcre_scratch;

std::string pcre_error_text(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

class Pcre2Matcher final : public Matcher {
 public:
  Pcre2Matcher(pcre2_code* code, LiteralPlan literal, bool buffer_ok, bool line_local)
      : code_(code),
        literal_(std::move(literal)),
        buffer_ok_(buffer_ok && (line_local || !literal_.empty())),
        line_local_(line_local) {
    std::uint32_t count = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
    groups_ = count + 1;
  }
  ~Pcre2Matcher() override { pcre2_code_free(code_); }

  Result<std::optional<Match>> find_at(std::string_view hay, std::size_t at) const override {
    if (at > hay.size()) return std::nullopt;
    pcre2_match_data* md = pcre_scratch.match_data(static_cast<std::uint32_t>(groups_));
    const int rc = run(hay, at, md);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) return fail(pcre_error_text(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    return Match{std::min(ov[0], ov[1]), ov[1]};
  }

  Result<bool> captures_at(std::string_view hay, std::size_t at, Captures& caps) const override {
    auto& out = caps.groups();
    out.assign(groups_, std::nullopt);
    if (at > hay.size()) return false;
    pcre2_match_data* md = pcre_scratch.match_data(static_cast<std::uint32_t>(groups_));
    const int rc = run(hay, at, md);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) return fail(pcre_error_text(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    for (std::size_t i = 0; i < groups_ && i < static_cast<std::size_t>(rc); ++i) {
      if (ov[2 * i] == PCRE2_UNSET) continue;
      out[i] = Match{std::min(ov[2 * i], ov[2 * i + 1]), ov[2 * i + 1]};
    }
    return true;
  }

  std::size_t captures_len() const override { return groups_; }

  std::optional<std::size_t> capture_index(std::string_view name) const override {
    const std::string n(name);
    const int rc = pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    if (rc < 0) return std::nullopt;
    return static_cast<std::size_t>(rc);
  }

  bool supports_buffer_search() const override { return buffer_ok_; }

  Result<std::optional<Candidate>> find_candidate(std::string_view buf, std::size_t at) const override {
    if (!literal_.empty()) return literal_.find(buf, at);
    // Only a pattern that cannot look past its line may run over the buffer.
    if (!line_local_) return Candidate{at, at, false};
    auto m = TRY(find_at(buf, at));
    if (!m) return std::nullopt;
    return Candidate{m->start, m->end, true};
  }

 private:
  int run(std::string_view hay, std::size_t at, pcre2_match_data* md) const {
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(hay.data()), hay.size(), at, 0, md,
                       pcre_scratch.match_context());
  }

  pcre2_code* code_;
  LiteralPlan literal_;
  bool buffer_ok_;
  bool line_local_;  // no match depends on bytes outside its line
  std::size_t groups_ = 1;
};

// Whether the regex may run over a buffer of many lines with every line that
// matches alone still found: anchors at "\n" boundaries serve LF lines; with
// CRLF a "$" would not match before "\r", and NUL-terminated records have no
// anchors at their edges in a buffer.
bool buffer_search_ok(const std::vector<std::string>& patterns, const MatcherConfig& config) {
  if (config.multiline || config.null_data) return false;
  if (config.crlf && !config.fixed_strings)
    for (const auto& p : patterns)
      if (p.find('$') != std::string::npos) return false;
  return true;
}

// Whether every match of the patterns lies on one line and depends on that
// line alone, so that a match over a buffer of many lines is one on the line.
bool line_local(const std::vector<std::string>& patterns, const MatcherConfig& config) {
  if (config.fixed_strings) return true;
  return std::none_of(patterns.begin(), patterns.end(), [](const std::string& p) { return looks_beyond_line(p); });
}

// The PCRE2 matcher over the patterns, with `literal` as the search over a
// buffer of lines (none: PCRE2 runs over the buffer itself).
Result<std::unique_ptr<Matcher>> build_pcre2(const std::vector<std::string>& patterns, const MatcherConfig& config,
                                             LiteralPlan literal);

}  // namespace

std::string escape_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0) {
      out += "\\x00";
    } else if (u < 0x80 && !std::isalnum(u) && c != '_') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

bool patterns_have_uppercase(const std::vector<std::string>& patterns, bool fixed_strings) {
  std::string literal_text;
  for (const auto& p : patterns) {
    if (fixed_strings) {
      literal_text += p;
      continue;
    }
    const std::size_t n = p.size();
    std::size_t i = 0;
    bool in_class = false;
    while (i < n) {
      const char c = p[i];
      if (c == '\\') {
        if (i + 1 >= n) break;
        const char d = p[i + 1];
        if (d == 'Q') {  // quoted literal text up to \E
          const std::size_t end = p.find("\\E", i + 2);
          literal_text += p.substr(i + 2, end == std::string::npos ? std::string::npos : end - (i + 2));
          i = end == std::string::npos ? n : end + 2;
          continue;
        }
        if ((d == 'p' || d == 'P' || d == 'x' || d == 'k' || d == 'N' || d == 'g') && i + 2 < n &&
            (p[i + 2] == '{' || p[i + 2] == '<')) {
          const char close = p[i + 2] == '{' ? '}' : '>';
          const std::size_t end = p.find(close, i + 3);
          i = end == std::string::npos ? n : end + 1;
          continue;
        }
        i += (d == 'p' || d == 'P') ? 3 : 2;  // \pL names one letter
        continue;
      }
      if (in_class && c == '[' && i + 1 < n && p[i + 1] == ':') {  // [:alpha:]
        const std::size_t end = p.find(":]", i + 2);
        i = end == std::string::npos ? n : end + 2;
        continue;
      }
      if (c == '[') in_class = true;
      else if (c == ']') in_class = false;
      if (!in_class && c == '(' && i + 1 < n && p[i + 1] == '?') {
        std::size_t j = i + 2;
        if (j < n && p[j] == 'P') ++j;
        if (j < n && (p[j] == '<' || p[j] == '\'') && j + 1 < n && p[j + 1] != '=' && p[j + 1] != '!') {
          const char close = p[j] == '<' ? '>' : '\'';
          const std::size_t end = p.find(close, j + 1);
          i = end == std::string::npos ? n : end + 1;
          continue;
        }
        // Inline flags such as (?U) or (?i-s:...).
        while (j < n && (std::isalpha(static_cast<unsigned char>(p[j])) || p[j] == '-')) ++j;
        i = j;
        continue;
      }
      literal_text += c;
      ++i;
    }
  }
  static const RE2 upper("[\\p{Lu}\\p{Lt}]");
  return RE2::PartialMatch(literal_text, upper);
}

Result<std::unique_ptr<Matcher>> build_default_matcher(const std::vector<std::string>& patterns,
                                                       const MatcherConfig& config) {
  const bool ci = resolve_case_insensitive(patterns, config);
  const Assembled a = assemble(patterns, config, Engine::Re2);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRe2MaxMem);
  options.set_encoding(config.unicode ? RE2::Options::EncodingUTF8 : RE2::Options::EncodingLatin1);
  options.set_case_sensitive(!ci);
  options.set_dot_nl(config.multiline && config.dotall);
  // Records ended by NUL are matched one at a time, so "^" and "$" keep
  // their whole-text meaning there; otherwise they match at lines.
  const std::string written = (config.null_data ? "" : "(?m)") + a.core;
  // Describes an error in terms of the user's own pattern when it is there.
  const auto parse_error = [&](const RE2& re) {
    const RE2 plain(a.alt, options);
    return fail("regex parse error: {}", plain.ok() ? re.error() : plain.error());
  };
  // In Unicode mode the pattern is rewritten so that classes and "." mean
  // what they mean to PCRE2; what RE2 cannot say (Unicode word boundaries)
  // runs on PCRE2 itself, once RE2 has accepted the pattern as written.
  std::string pattern = written;
  if (config.unicode) {
    const bool dotall = config.multiline && config.dotall;
    auto rewritten = unicode_for_re2(written, dotall);
    if (!rewritten) {
      const RE2 as_written(written, options);
      if (!as_written.ok()) return parse_error(as_written);
      // PCRE2 scans every byte for where a match may start; the literals
      // every match must hold (which the boundaries do not change) let it
      // look only at the lines that hold them, as RE2 would.
      LiteralPlan literal = plan_literal(patterns, config, ci);
      if (literal.empty() && buffer_search_ok(patterns, config))
        if (auto ascii = unicode_for_re2(written, dotall, true)) literal = required_literals(*ascii, options, config);
      if (auto pcre = build_pcre2(patterns, config, std::move(literal))) return pcre;
      // PCRE2 refuses a few things RE2 takes (a repeated "\b"): RE2 then
      // runs the pattern with its ASCII word boundaries.
      rewritten = unicode_for_re2(written, dotall, true);
    }
    if (rewritten) pattern = std::move(*rewritten);
  }
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return parse_error(*re);
  LiteralPlan literal = plan_literal(patterns, config, ci);
  const bool buffer_ok = buffer_search_ok(patterns, config);
  if (literal.empty() && buffer_ok) literal = required_literals(pattern, options, config);
  return std::unique_ptr<Matcher>(std::make_unique<Re2Matcher>(std::move(re), a.group_offset, std::move(literal),
                                                               buffer_ok, line_local(patterns, config)));
}

namespace {

Result<std::unique_ptr<Matcher>> build_pcre2(const std::vector<std::string>& patterns, const MatcherConfig& config,
                                             LiteralPlan literal) {
  const bool ci = resolve_case_insensitive(patterns, config);
  const Assembled a = assemble(patterns, config, Engine::Pcre2);
  std::uint32_t options = PCRE2_DOLLAR_ENDONLY;
  if (!config.null_data || config.multiline) options |= PCRE2_MULTILINE;
  // With Unicode properties PCRE2 10.42 turns some optional items possessive
  // wrongly ("\S+\P{Lu}?\D" misses "AbC_" in "AbC_9"), so that optimisation
  // stays off.
  if (config.unicode) options |= PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_NO_AUTO_POSSESS;
  if (ci) options |= PCRE2_CASELESS;
  if (config.multiline && config.dotall) options |= PCRE2_DOTALL;

  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cctx,
                    config.null_data ? PCRE2_NEWLINE_NUL : (config.crlf ? PCRE2_NEWLINE_ANYCRLF : PCRE2_NEWLINE_LF));
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(a.core.data()), a.core.size(), options, &err, &offset,
                                   cctx);
  if (!code) {
    // Describe the error in terms of the user's own pattern when it is there.
    int plain_err = 0;
    PCRE2_SIZE plain_offset = 0;
    pcre2_code* plain = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(a.alt.data()), a.alt.size(), options, &plain_err,
                                      &plain_offset, cctx);
    pcre2_compile_context_free(cctx);
    if (plain) {
      pcre2_code_free(plain);
    } else {
      err = plain_err;
      offset = plain_offset;
    }
    return fail("PCRE2: error compiling pattern at offset {}: {}", offset, pcre_error_text(err));
  }
  pcre2_compile_context_free(cctx);
  // The interpreter stands in when just-in-time compilation is unavailable.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return std::unique_ptr<Matcher>(std::make_unique<Pcre2Matcher>(
      code, std::move(literal), buffer_search_ok(patterns, config), line_local(patterns, config)));
}

}  // namespace

Result<std::unique_ptr<Matcher>> build_pcre2_matcher(const std::vector<std::string>& patterns,
                                                     const MatcherConfig& config) {
  return build_pcre2(patterns, config, plan_literal(patterns, config, resolve_case_insensitive(patterns, config)));
}

}  // namespace ravlin::tovik::grep
