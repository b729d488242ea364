#include "secrets/secret_scanner.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <span>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "embedded/gitleaks_toml.hpp"
#include "logging/log.hpp"
#include "logging/timer.hpp"
#include "platform/executable.hpp"
#include "platform/resources.hpp"
#include "secrets/re2_ascii.hpp"
#include "secrets/regex_syntax.hpp"
#include "utils/files.hpp"
#include "utils/panic.hpp"
#include "utils/parallel.hpp"
#include "utils/text.hpp"

namespace ravlin::secrets::secret_scanner {

namespace {

constexpr std::string_view kTarget = "ravlin::secrets::secret_scanner";

// Start positions one probe covers, and the text it looks at beyond them.
constexpr std::size_t kProbeReach = 63;
constexpr std::size_t kProbeWindow = 1024;
// Failed probes in a row that pass over this share of the text ahead give
// way to a search of all of it.
constexpr std::size_t kProbeGiveUp = 64;
// The share of the text that probes of one rule may look at beyond their
// first window, where a match may be under way at its end.
constexpr std::size_t kProbeWidening = 16;

// The farthest a match's anchor may lie before its keyword for the rule to
// be tested at its keywords.
constexpr std::size_t kAnchorReach = 32;

// Rules whose patterns go through the ASCII rewrite before anything else.
constexpr std::array<std::string_view, 3> kRewriteFirst = {"pypi-upload-token", "vault-batch-token", "generic-api-key"};

// The part of a gitleaks rule file the scanner reads; other keys are ignored.
struct GitleaksRule {
  std::string id;
  std::optional<std::string> regex;
  std::optional<std::string> path;
};

Result<std::optional<std::string>> optional_string(const toml::table& t, std::string_view key, std::size_t index) {
  const toml::node* n = t.get(key);
  if (!n) return std::optional<std::string>{};
  if (!n->is_string()) return fail("invalid type for `{}` of rule {}: expected a string", key, index);
  return std::optional<std::string>{n->as_string()->get()};
}

Result<std::vector<GitleaksRule>> parse_config(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column);
  }
  const toml::node* rules = doc.get("rules");
  if (!rules) return fail("missing field `rules`");
  const toml::array* list = rules->as_array();
  if (!list) return fail("invalid type for `rules`: expected an array of tables");
  std::vector<GitleaksRule> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::table* t = (*list)[i].as_table();
    if (!t) return fail("invalid type for rule {}: expected a table", i);
    GitleaksRule rule;
    auto id = TRY(optional_string(*t, "id", i));
    if (!id) return fail("missing field `id` in rule {}", i);
    rule.id = std::move(*id);
    rule.regex = TRY(optional_string(*t, "regex", i));
    rule.path = TRY(optional_string(*t, "path", i));
    out.push_back(std::move(rule));
  }
  return out;
}

// Rules of this system's own, searched with those of every rule file that
// parses: secrets the default rule set lets through. Credentials in a URL
// ("postgres://app:password@db/..."): the password, up to the last "@"
// before the host.
struct OwnRule {
  std::string_view id;
  std::string_view regex;
};
constexpr OwnRule kOwnRules[] = {
    {"url-credentials", R"((?i)\b[a-z][a-z0-9+.-]*://[^\s/?#@:'"<>\x60]*:([^\s/?#'"<>\x60]+)@)"},
};

using CompiledRule = SecretScanner::Rule;

// Whether capture group 1 lies inside a repetition: it then holds only its
// last round ("([a-z0-9]{4}-){3}" keeps four characters of a longer token),
// so the whole match is the secret.
bool group1_repeats(const regex_syntax::Node& node, bool repeated) {
  if (node.kind == regex_syntax::Node::Kind::Group && node.capture == 1) return repeated;
  const bool inner = repeated || (node.kind == regex_syntax::Node::Kind::Repeat && (node.max < 0 || node.max > 1));
  return std::any_of(node.children.begin(), node.children.end(),
                     [&](const regex_syntax::Node& c) { return group1_repeats(c, inner); });
}

CompiledRule make_rule(const std::string& id, regex_engine::Regex regex) {
  bool group1 = regex.has_group1();
  if (group1) {
    auto tree = regex_syntax::parse(regex.pattern(), {.allow_lookaround = true});
    group1 = tree && !group1_repeats(*tree, false);
  }
  return CompiledRule{id, std::move(regex), group1};
}

// The outcome of compiling one rule: the rule, or nothing, and the log line
// that goes with it (written in rule order once every rule is compiled).
struct CompileOutcome {
  std::optional<CompiledRule> rule;
  enum class Note { None, Warn, Debug } note = Note::None;
  std::string message{};
};

CompileOutcome compile_rule_quietly(const GitleaksRule& rule) {
  using Note = CompileOutcome::Note;
  if (!rule.regex) {
    // A rule that only matches file paths has nothing to look for in text.
    if (!rule.path) return {std::nullopt, Note::Warn, fmt::format("Skipping gitleaks rule without regex: {}", rule.id)};
    return {};
  }
  const std::string& pattern = *rule.regex;
  if (std::find(kRewriteFirst.begin(), kRewriteFirst.end(), rule.id) != kRewriteFirst.end()) {
    if (auto rewritten = re2_ascii::ascii_rewrite(pattern)) {
      if (auto compiled = regex_engine::Regex::compile(*rewritten)) return {make_rule(rule.id, std::move(*compiled))};
    }
  }
  auto compiled = regex_engine::Regex::compile(pattern);
  if (compiled) return {make_rule(rule.id, std::move(*compiled))};
  const std::string e1 = compiled.error().full_message();
  auto rewritten = re2_ascii::ascii_rewrite(pattern);
  if (!rewritten) {
    return {std::nullopt, Note::Warn, fmt::format("Skipping gitleaks rule with invalid regex: {} ({})", rule.id, e1)};
  }
  auto second = regex_engine::Regex::compile(*rewritten);
  if (!second) {
    return {std::nullopt, Note::Warn,
            fmt::format("Skipping gitleaks rule with invalid regex: {} (original: {}, ascii rewrite: {})", rule.id, e1,
                        second.error())};
  }
  return {make_rule(rule.id, std::move(*second)), Note::Debug,
          fmt::format("Compiled ASCII rewrite for gitleaks rule: {} (original error: {})", rule.id, e1)};
}

std::optional<CompiledRule> take(CompileOutcome outcome) {
  switch (outcome.note) {
    case CompileOutcome::Note::Warn:
      logging::warn(kTarget, "{}", outcome.message);
      break;
    case CompileOutcome::Note::Debug:
      logging::debug(kTarget, "{}", outcome.message);
      break;
    case CompileOutcome::Note::None:
      break;
  }
  return std::move(outcome.rule);
}

std::optional<CompiledRule> compile_rule(const GitleaksRule& rule) { return take(compile_rule_quietly(rule)); }

// How far before an occurrence of one of the rule's keywords (those of its
// footprint `fp`) the anchor of every match lies at most (see
// Regex::anchor_pattern): the footprint's reach, or, where the anchor is not
// the match's start, the reach of the anchor pattern's own footprint when it
// has the same keywords. Nothing when unknown.
std::optional<std::size_t> anchor_reach(const regex_engine::Regex& regex, const keyword_prefilter::Footprint& fp) {
  if (fp.keywords.empty()) return std::nullopt;
  if (&regex.anchor_pattern() == &regex.pattern()) return fp.reach;
  const keyword_prefilter::Footprint anchored = keyword_prefilter::analyze(regex.anchor_pattern());
  if (anchored.keywords != fp.keywords) return std::nullopt;
  return anchored.reach;
}

// Texts shorter than this are redacted with memory of the call's own,
// kScratchBytes of it on the stack.
constexpr std::size_t kScratchText = 64 * 1024;
constexpr std::size_t kScratchBytes = 8 * 1024;

// Rules compile on their own: a rule file's are compiled on several threads.
constexpr std::size_t kParallelRules = 16;
// A text of at least this many bytes has its rules searched on several
// threads.
constexpr std::size_t kParallelText = 1 << 20;
// A rule's search by windows over at least this many bytes of a long text
// is shared among threads in pieces of about kSearchPiece bytes.
constexpr std::size_t kSplitSearch = 2 * kParallelText;
constexpr std::size_t kSearchPiece = kParallelText;
constexpr std::size_t kNoStop = std::numeric_limits<std::size_t>::max();

// How a search by windows ended: at its stop, where it joined another
// search's course, or with the engine giving up.
enum class WindowsEnd { Stopped, Joined, GaveUp };

// The bytes of a token of the entropy pass: A-Z a-z 0-9 + - / = _.
constexpr std::array<bool, 256> kTokenByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                     c == '+' || c == '-' || c == '/' || c == '=' || c == '_';
  return t;
}();
bool is_token_byte(unsigned char c) { return kTokenByte[c]; }

// c·log2(c) for the counts of short tokens, worked out once.
constexpr std::size_t kCountTable = 1024;
const std::array<double, kCountTable>& count_terms() {
  static const std::array<double, kCountTable> terms = [] {
    std::array<double, kCountTable> t{};
    for (std::size_t c = 1; c < kCountTable; ++c) t[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    return t;
  }();
  return terms;
}

double byte_entropy(std::string_view token) {
  std::array<std::uint32_t, 256> counts{};
  for (char c : token) ++counts[static_cast<unsigned char>(c)];
  const double n = static_cast<double>(token.size());
  double h = 0;
  for (std::uint32_t c : counts) {
    if (c == 0) continue;
    double p = c / n;
    h -= p * std::log2(p);
  }
  return h;
}

// Whether the token's byte entropy is above the threshold. The same sum
// rearranged, H = log2(n) - (1/n)·Σ c·log2(c), takes one table look-up per
// byte value instead of a logarithm; a value that close to the threshold
// that rounding could tip it is worked out the plain way.
bool entropy_above(std::string_view token, double threshold) {
  if (token.size() >= kCountTable) return byte_entropy(token) > threshold;
  std::array<std::uint32_t, 256> counts{};
  for (char c : token) ++counts[static_cast<unsigned char>(c)];
  const auto& terms = count_terms();
  double sum = 0;
  for (std::uint32_t c : counts) sum += terms[c];
  const double n = static_cast<double>(token.size());
  const double h = std::log2(n) - sum / n;
  if (std::abs(h - threshold) < 1e-9) return byte_entropy(token) > threshold;
  return h > threshold;
}

// A path's parent as the bundle layout needs it: none for an empty path or a
// root, the empty path for a lone relative name.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

// The application scanner, built once per process.
std::atomic<const SecretScanner*> SECRET_SCANNER{nullptr};
std::mutex g_build_mutex;

}  // namespace

std::string_view compiled_in_rules() { return embedded::gitleaks_toml(); }

SecretScanner compiled_in_scanner(std::string_view rules_text) {
  auto rules = SecretScanner::compile_rule_file(rules_text);
  if (!rules) panic(fmt::format("The secret-scanner rules compiled into this build do not parse: {}", rules.error()));
  if (rules->empty()) panic("The secret-scanner rules compiled into this build hold no usable rule");
  return SecretScanner::with_own_rules(std::move(*rules));
}

std::shared_ptr<const SecretScanner> builtin_scanner() {
  static const std::shared_ptr<const SecretScanner> scanner = std::make_shared<const SecretScanner>(
      compiled_in_scanner(compiled_in_rules()));
  return scanner;
}

SecretScanner::SecretScanner(std::vector<Rule> rules)
    : rules_(std::move(rules)), entropy_shortest_(shortest_entropy_token(entropy_threshold_)) {
  std::vector<keyword_prefilter::Footprint> footprints(rules_.size());
  utils::parallel_for(rules_.size(), {.name = "secret-rules", .min_items = kParallelRules}, [&](std::size_t i) {
    Rule& r = rules_[i];
    keyword_prefilter::Footprint fp = keyword_prefilter::analyze(r.regex.pattern());
    // Rules whose matches have no length bound are searched from where
    // they may start; a probe saves searching on from every such place.
    if (fp.reach && !fp.max_bytes && !fp.max_newlines) (void)r.regex.prepare_probe(kProbeReach);
    // Rules whose matches have their anchor close before a keyword are
    // tested at each keyword before ranges are laid around it.
    if (const auto reach = anchor_reach(r.regex, fp); reach && *reach <= kAnchorReach)
      (void)r.regex.prepare_anchor_test(*reach);
    footprints[i] = std::move(fp);
  });
  index_ = keyword_prefilter::KeywordIndex(std::move(footprints));
}

Result<std::vector<SecretScanner::Rule>> SecretScanner::compile_rule_file(std::string_view text) {
  auto config = TRY(parse_config(text));
  std::vector<CompileOutcome> outcomes(config.size());
  utils::parallel_for(config.size(), {.name = "secret-rules", .min_items = kParallelRules},
                      [&](std::size_t i) { outcomes[i] = compile_rule_quietly(config[i]); });
  std::vector<Rule> rules;
  for (CompileOutcome& outcome : outcomes) {
    if (auto compiled = take(std::move(outcome))) rules.push_back(std::move(*compiled));
  }
  return rules;
}

SecretScanner SecretScanner::with_own_rules(std::vector<Rule> rules) {
  for (const OwnRule& r : kOwnRules) {
    if (auto compiled = compile_rule({std::string(r.id), std::string(r.regex), std::nullopt}))
      rules.push_back(std::move(*compiled));
  }
  return SecretScanner(std::move(rules));
}

Result<SecretScanner> SecretScanner::try_from_toml(std::string_view text) {
  return with_own_rules(TRY(compile_rule_file(text)));
}

SecretScanner SecretScanner::from_toml(std::string_view text) {
  auto scanner = try_from_toml(text);
  if (scanner) return std::move(*scanner);
  logging::warn(kTarget, "Failed to parse gitleaks config: {}", scanner.error());
  // A rule file that does not parse adds nothing, but takes nothing away
  // either: the system's own rules still redact.
  return with_own_rules({});
}

std::vector<std::string> SecretScanner::rule_ids() const {
  std::vector<std::string> ids;
  for (const Rule& r : rules_) ids.push_back(r.id);
  return ids;
}

const regex_engine::Regex* SecretScanner::rule_regex(std::string_view id) const {
  for (const Rule& r : rules_)
    if (r.id == id) return &r.regex;
  return nullptr;
}

namespace {

// Sorts the spans and merges those that overlap (a group inside a
// look-around can give overlapping spans, and two rules can find parts of
// one secret). Spans that only touch stay apart: each is its own secret.
// `runs` holds where each rule's spans begin: a rule finds its spans in text
// order, so the runs are merged pairwise instead of sorting them all (a text
// of many secrets has hundreds of thousands).
void merge_overlapping(std::pmr::vector<regex_engine::Range>& spans, std::span<const std::size_t> runs) {
  regex_engine::sort_runs_by_begin(spans, runs);
  std::size_t out = 0;
  for (const regex_engine::Range& s : spans) {
    if (out > 0 && s.begin < spans[out - 1].end) {
      spans[out - 1].end = std::max(spans[out - 1].end, s.end);
      continue;
    }
    spans[out++] = s;
  }
  spans.resize(out);
}

}  // namespace

// n bytes hold at most log2(n) bits each: a token shorter than this cannot
// pass the threshold, so its counts need not be taken.
std::size_t SecretScanner::shortest_entropy_token(double threshold) {
  std::size_t shortest = 16;
  while (std::log2(static_cast<double>(shortest)) < threshold - 1e-9) ++shortest;
  return shortest;
}

namespace {

// Appends `text` to `out` with every high-entropy token replaced; returns
// whether one was. The ends of `text` end tokens; tokens shorter than
// `shortest` (see shortest_entropy_token) are never replaced.
bool append_entropy_redacted(std::string& out, std::string_view text, double threshold, std::size_t shortest) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  bool replaced = false;
  std::size_t copied = 0;  // text[0, copied) is already in `out`
  // A token of `shortest` bytes holds one of every `shortest` consecutive
  // positions: probing those finds every long token.
  std::size_t p = shortest - 1;
  while (p < n) {
    if (!is_token_byte(bytes[p])) {
      p += shortest;
      continue;
    }
    std::size_t start = p, end = p + 1;
    while (start > 0 && is_token_byte(bytes[start - 1])) --start;
    while (end < n && is_token_byte(bytes[end])) ++end;
    p = end + shortest;
    if (end - start < shortest) continue;
    const std::string_view token = text.substr(start, end - start);
    // A token of d distinct bytes holds at most log2(d) bits per byte.
    std::uint64_t seen[4] = {};
    for (unsigned char c : token) seen[c >> 6] |= std::uint64_t{1} << (c & 63);
    const int distinct = std::popcount(seen[0]) + std::popcount(seen[1]) + std::popcount(seen[2]) +
                         std::popcount(seen[3]);
    if (std::log2(static_cast<double>(distinct)) < threshold - 1e-9) continue;
    if (!entropy_above(token, threshold)) continue;
    out.append(text.substr(copied, start - copied));
    out += SecretScanner::kRedactedHighEntropy;
    copied = end;
    replaced = true;
  }
  out.append(text.substr(copied));
  return replaced;
}

}  // namespace

std::pmr::vector<regex_engine::Range> SecretScanner::secret_spans(std::string_view text,
                                                                  std::pmr::memory_resource* memory) const {
  using Mode = keyword_prefilter::SearchPlan::Mode;
  const keyword_prefilter::KeywordIndex::Scan scan = index_.scan(text, memory);
  const std::pmr::vector<std::size_t> candidates = scan.candidates();
  // Rule i's match `m`: its secret joins `spans`. Returns where the rule's
  // search goes on.
  const auto take_match = [&](std::size_t i, const regex_engine::Match& m,
                              std::pmr::vector<regex_engine::Range>& spans) {
    const regex_engine::Range t = m.group1 && rules_[i].secret_is_group1 ? *m.group1 : m.whole;
    const std::string_view target = text.substr(t.begin, t.end - t.begin);
    if (!target.empty() && target != kRedacted) spans.push_back(t);
    return m.whole.end > m.whole.begin ? m.whole.end : m.whole.end + 1;
  };
  // Rule i searched by a plan of windows (or everywhere) on from `pos`,
  // where its last match ended, for the matches that start before `stop`;
  // `pos` ends where the search goes on. With a stop, each find is confined
  // to where such a match can end, which finds what a search without it
  // finds. After each match `joined(pos)` may end the search early.
  // `regex` is the rule's own or a copy of it.
  const auto search_windows =
      [&](std::size_t i, const regex_engine::Regex& regex, const keyword_prefilter::SearchPlan& plan,
          std::pmr::vector<regex_engine::Range>& spans, std::size_t& pos, std::size_t stop, const auto& joined) {
        const std::size_t bound = stop == kNoStop ? kNoStop : scan.end_bound(i, stop);
        auto r = std::lower_bound(plan.ranges.begin(), plan.ranges.end(), pos,
                                  [](const regex_engine::Range& x, std::size_t p) { return x.end < p; });
        for (; r != plan.ranges.end() && r->begin < stop; ++r) {
          for (std::size_t from = std::max(r->begin, pos); from <= r->end && from < stop;) {
            auto found = regex.find(text, from, std::min(r->end, bound));
            if (!found) return WindowsEnd::GaveUp;
            if (!*found || (*found)->whole.begin >= stop) break;
            pos = take_match(i, **found, spans);
            if (joined(pos)) return WindowsEnd::Joined;
            from = pos;
          }
        }
        return WindowsEnd::Stopped;
      };
  // One rule's search by its plan, its finds added to `spans`.
  const auto search = [&](std::size_t i, const keyword_prefilter::SearchPlan& plan,
                          std::pmr::vector<regex_engine::Range>& spans) {
    const regex_engine::Regex& regex = rules_[i].regex;
    // One pass over the text per rule, going on after each match: a later
    // secret is still found.
    std::size_t pos = 0;
    if (plan.mode != Mode::Starts) {
      (void)search_windows(i, rules_[i].regex, plan, spans, pos, kNoStop, [](std::size_t) { return false; });
      return;
    }
    auto take = [&](const regex_engine::Match& m) { pos = take_match(i, m, spans); };
    // Only where a match starts is known. A probe tells from a short
    // stretch of text whether a match may start in a range; where one
    // may, the search runs on to the end of the text: its leftmost match
    // is the one a search of the whole text finds, and the text it passes
    // is never searched again. Without a probe every range is searched so.
    //
    // Probes pay where matches are few and far apart. Within a range they
    // are left out after a match that began within a probe's reach of
    // where its search did (the next one likely does too), and after
    // failed probes in a row that passed over a 64th of the text still
    // ahead: one search of all of it then costs no more than a bounded
    // multiple of what the probes have cost.
    const std::size_t step = regex.has_probe() ? regex.probe_reach() + 1 : text.size() + 1;
    // A probe whose window ends inside what may become a match (a line that
    // goes on, a quote not yet closed) cannot rule a match out: it looks
    // again at twice as much text before the search is left to run on, as
    // far as it must, to its next match or to the end of the text. What
    // probes look at so is bounded by a share of the text.
    std::size_t widening_left = text.size() / kProbeWidening;
    const auto may_start = [&](std::size_t from) {
      std::size_t window = kProbeWindow;
      while (regex.may_start_in(text, from, from + step + window)) {
        if (from + step + window >= text.size() || 2 * window > widening_left) return true;
        widening_left -= 2 * window;
        window *= 2;
      }
      return false;
    };
    bool done = false;
    for (const regex_engine::Range& r : plan.ranges) {
      bool close = false;       // the last match began close to its search's start
      std::size_t skipped = 0;  // start positions passed over by failed probes in a row
      for (std::size_t from = std::max(r.begin, pos); from <= r.end && !done;) {
        const bool probe = !close && skipped < (text.size() - from) / kProbeGiveUp;
        if (probe && !may_start(from)) {
          from += step;
          skipped += step;
          continue;
        }
        auto found = regex.find(text, from);
        // No match anywhere after `from`, or the engine gave up (which
        // ends this rule for this text; earlier finds stand).
        if (!found || !*found) {
          done = true;
          break;
        }
        close = (*found)->whole.begin - from < step;
        skipped = 0;
        take(**found);
        from = pos;
      }
      if (done) break;
    }
  };
  // A rule with an anchor test has its keywords tested before its ranges
  // are laid around them.
  const auto plan_of = [&](std::size_t i) {
    const regex_engine::Regex& regex = rules_[i].regex;
    if (!regex.has_anchor_test()) return scan.plan(i);
    return scan.plan(i, [&](std::size_t start) { return regex.may_anchor_near(text, start); });
  };
  std::pmr::vector<regex_engine::Range> spans(memory);
  std::pmr::vector<std::size_t> runs(1, 0, memory);  // where each rule's spans begin
  if (text.size() < kParallelText) {
    for (std::size_t i : candidates) {
      keyword_prefilter::SearchPlan plan = plan_of(i);
      if (plan.mode == Mode::Skip) continue;
      if (spans.size() > runs.back()) runs.push_back(spans.size());
      if (plan.mode == Mode::Everywhere) plan.ranges = {regex_engine::Range{0, text.size()}};
      search(i, plan, spans);
    }
  } else {
    // A long text's plans, then its searches, are shared among several
    // threads, the longest searches first; the finds are gathered in rule
    // order all the same.
    struct Search {
      std::size_t rule = 0;
      keyword_prefilter::SearchPlan plan;
      std::size_t bytes = 0;  // what the plan leaves to search
      std::pmr::vector<regex_engine::Range> spans{std::pmr::new_delete_resource()};
      std::size_t first_piece = 0, pieces = 0;  // a search done in pieces: which
    };
    // A piece of a search by windows: the matches that start in [begin,
    // end), searched as if the rule's search had come to `begin` with no
    // match under way. Where its search went on after each match is kept,
    // so that the rule's own course can join it there (a deterministic
    // search from one place finds the same from then on).
    struct Piece {
      std::size_t begin = 0, end = kNoStop;
      std::pmr::vector<regex_engine::Range> spans{std::pmr::new_delete_resource()};
      // (where the search went on, spans found before it): the start, then
      // one step for each match
      std::vector<std::pair<std::size_t, std::size_t>> steps;
      std::size_t pos = 0;  // where it ended
      WindowsEnd how = WindowsEnd::Stopped;
    };
    std::vector<Search> searches(candidates.size());
    scan.prepare_plans(candidates);
    utils::parallel_for(candidates.size(), {.name = "secret-search", .min_items = 2}, [&](std::size_t k) {
      Search& s = searches[k];
      s.rule = candidates[k];
      s.plan = plan_of(s.rule);
      if (s.plan.mode == Mode::Everywhere) s.plan.ranges = {regex_engine::Range{0, text.size()}};
      for (const regex_engine::Range& r : s.plan.ranges) s.bytes += r.end - r.begin;
    });
    std::erase_if(searches, [](const Search& s) { return s.plan.mode == Mode::Skip; });
    // A long search by windows of an engine that never gives up (so that
    // where it stops cannot depend on how far a find looks) is cut into
    // pieces of equal shares of its windows.
    std::vector<Piece> pieces;
    const auto add_piece = [&](std::size_t begin) { pieces.emplace_back().begin = begin; };
    for (std::size_t k = 0; k < searches.size(); ++k) {
      Search& s = searches[k];
      if (s.plan.mode != Mode::Windows || s.bytes < kSplitSearch ||
          rules_[s.rule].regex.backend() != regex_engine::Backend::Re2) {
        continue;
      }
      const std::size_t count = std::min<std::size_t>(utils::kMaxWorkers, s.bytes / kSearchPiece);
      const std::size_t share = s.bytes / count;
      s.first_piece = pieces.size();
      s.pieces = count;
      add_piece(0);
      // `seen` bytes of the windows lie before r; the next piece starts
      // `next` bytes in.
      std::size_t seen = 0, next = share;
      for (const regex_engine::Range& r : s.plan.ranges) {
        for (; pieces.size() - s.first_piece < count && next < seen + (r.end - r.begin); next += share) {
          const std::size_t at = r.begin + (next - seen);
          pieces.back().end = at;
          add_piece(at);
        }
        seen += r.end - r.begin;
      }
    }
    // Whole searches and pieces, the most bytes first. A search from where
    // matches may start can read on from its first range to the end of the
    // text (a match that runs on for megabytes, a probe that lets it
    // through), and counts so.
    struct Work {
      std::size_t bytes;
      std::size_t search;
      std::size_t piece;  // kNoStop: the whole search
    };
    std::vector<Work> work;
    for (std::size_t k = 0; k < searches.size(); ++k) {
      const Search& s = searches[k];
      if (s.pieces == 0)
        work.push_back({s.plan.mode == Mode::Starts ? text.size() - s.plan.ranges.front().begin : s.bytes, k, kNoStop});
      for (std::size_t j = 0; j < s.pieces; ++j) work.push_back({s.bytes / s.pieces, k, s.first_piece + j});
    }
    std::stable_sort(work.begin(), work.end(), [](const Work& x, const Work& y) { return x.bytes > y.bytes; });
    utils::parallel_for(work.size(), {.name = "secret-search", .min_items = 2}, [&](std::size_t k) {
      Search& s = searches[work[k].search];
      if (work[k].piece == kNoStop) return search(s.rule, s.plan, s.spans);
      Piece& p = pieces[work[k].piece];
      p.pos = p.begin;
      p.steps.emplace_back(p.begin, 0);
      // Threads that search with one RE2 program at once wait on its lock
      // at every find: each piece searches with a copy of its own.
      const Result<regex_engine::Regex> copy = regex_engine::Regex::compile(rules_[s.rule].regex.pattern());
      p.how = search_windows(s.rule, copy ? *copy : rules_[s.rule].regex, s.plan, p.spans, p.pos, p.end,
                             [&](std::size_t at) {
                               p.steps.emplace_back(at, p.spans.size());
                               return false;
                             });
    });
    // Each search done in pieces is put together along the rule's own
    // course: a piece's finds are taken from where that course joins the
    // piece's, which it does at the piece's start when it comes there with
    // no match under way; otherwise the course is followed on from where it
    // stands until it joins or leaves the piece.
    for (Search& s : searches) {
      std::size_t pos = 0;
      for (std::size_t j = 0; j < s.pieces; ++j) {
        const Piece& p = pieces[s.first_piece + j];
        auto step = p.steps.begin();
        if (pos > p.begin) {
          step = std::lower_bound(p.steps.begin(), p.steps.end(), std::pair{pos, std::size_t{0}});
          if (step == p.steps.end() || step->first != pos) {
            step = p.steps.begin();
            const WindowsEnd how = search_windows(s.rule, rules_[s.rule].regex, s.plan, s.spans, pos, p.end,
                                                  [&](std::size_t at) {
                                                    while (step != p.steps.end() && step->first < at) ++step;
                                                    return step != p.steps.end() && step->first == at;
                                                  });
            if (how == WindowsEnd::GaveUp) break;
            if (how == WindowsEnd::Stopped) continue;
          }
        }
        s.spans.insert(s.spans.end(), p.spans.begin() + static_cast<std::ptrdiff_t>(step->second), p.spans.end());
        pos = p.pos;
        if (p.how == WindowsEnd::GaveUp) break;
      }
    }
    for (Search& s : searches) {
      if (spans.size() > runs.back()) runs.push_back(spans.size());
      spans.insert(spans.end(), s.spans.begin(), s.spans.end());
    }
  }
  merge_overlapping(spans, runs);
  return spans;
}

std::pair<std::string, bool> SecretScanner::redact_string(std::string_view text) const {
  // What the scan and the plans of a short text hold fits on the stack;
  // that of a long one, whose plans are made on several threads, comes from
  // the heap.
  std::array<std::byte, kScratchBytes> scratch;
  std::pmr::monotonic_buffer_resource short_text(scratch.data(), scratch.size(), std::pmr::new_delete_resource());
  std::pmr::memory_resource* const memory = text.size() < kScratchText ? &short_text : std::pmr::new_delete_resource();
  const std::pmr::vector<regex_engine::Range> spans = secret_spans(text, memory);
  // text[from, to) with the secrets of spans[first, last) replaced, and the
  // entropy pass run over what lies between them.
  const auto redact_part = [&](std::size_t from, std::size_t to, std::size_t first, std::size_t last,
                               std::string& out) {
    out.reserve(to - from + (last - first) * kRedacted.size());
    bool replaced = false;
    std::size_t at = from;
    for (std::size_t k = first; k < last; ++k) {
      const regex_engine::Range& s = spans[k];
      replaced |= append_entropy_redacted(out, text.substr(at, s.begin - at), entropy_threshold_, entropy_shortest_);
      out += kRedacted;
      at = s.end;
    }
    replaced |= append_entropy_redacted(out, text.substr(at, to - at), entropy_threshold_, entropy_shortest_);
    return replaced;
  };
  const auto in_one_piece = [&] {
    std::string out;
    const bool replaced = redact_part(0, text.size(), 0, spans.size(), out);
    return std::pair<std::string, bool>{std::move(out), replaced || !spans.empty()};
  };
  if (text.size() < 2 * kParallelText) return in_one_piece();
  // A long text is cut into parts redacted on several threads, each cut
  // outside every secret and between two bytes that are not both of one
  // token, so that each part gives what its stretch of a copy made in one
  // piece would hold.
  std::vector<std::size_t> cuts{0};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t wanted = std::min<std::size_t>(utils::kMaxWorkers, text.size() / kParallelText);
  std::size_t next_span = 0;
  for (std::size_t j = 1; j < wanted; ++j) {
    std::size_t c = std::max(cuts.back() + 1, j * (text.size() / wanted));
    const std::size_t give_up = std::min(text.size(), c + kParallelText / 4);
    for (; c < give_up; ++c) {
      while (next_span < spans.size() && spans[next_span].end <= c) ++next_span;
      if (next_span < spans.size() && spans[next_span].begin < c) {
        c = spans[next_span].end - 1;  // past the secret
        continue;
      }
      if (!is_token_byte(bytes[c - 1]) || !is_token_byte(bytes[c])) break;
    }
    if (c < give_up) cuts.push_back(c);
  }
  cuts.push_back(text.size());
  if (cuts.size() == 2) return in_one_piece();
  const std::size_t parts = cuts.size() - 1;
  std::vector<std::size_t> first_span(parts + 1, spans.size());
  for (std::size_t j = 0, k = 0; j < parts; ++j) {
    while (k < spans.size() && spans[k].begin < cuts[j]) ++k;
    first_span[j] = k;
  }
  std::vector<std::string> outs(parts);
  std::vector<std::uint8_t> replaced(parts, 0);
  utils::parallel_for(parts, {.name = "secret-redact", .min_items = 2}, [&](std::size_t j) {
    replaced[j] = redact_part(cuts[j], cuts[j + 1], first_span[j], first_span[j + 1], outs[j]);
  });
  // The parts are put together on the same threads: copying a long text
  // on one took longer than redacting it on several.
  std::vector<std::size_t> offsets(parts + 1, 0);
  for (std::size_t j = 0; j < parts; ++j) offsets[j + 1] = offsets[j] + outs[j].size();
  std::string out;
  out.resize_and_overwrite(offsets[parts], [&](char* buffer, std::size_t size) {
    utils::parallel_for(parts, {.name = "secret-redact", .min_items = 2},
                        [&](std::size_t j) { std::memcpy(buffer + offsets[j], outs[j].data(), outs[j].size()); });
    return size;
  });
  const bool any = !spans.empty() || std::find(replaced.begin(), replaced.end(), 1) != replaced.end();
  return {std::move(out), any};
}

void SecretScanner::recursive_redact(nlohmann::json& value, bool& changed) const {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      std::string& s = value.get_ref<std::string&>();
      auto [text, redacted] = redact_string(s);
      if (redacted) {
        s = std::move(text);
        changed = true;
      }
      return;
    }
    case nlohmann::json::value_t::array:
      for (auto& element : value) recursive_redact(element, changed);
      return;
    case nlohmann::json::value_t::object:
      for (auto& [key, member] : value.items()) recursive_redact(member, changed);
      return;
    default:
      return;  // null, booleans and numbers are never secrets here
  }
}

std::pair<std::string, bool> SecretScanner::redact_high_entropy_tokens(std::string_view text, double threshold) {
  std::string out;
  out.reserve(text.size());
  const bool replaced = append_entropy_redacted(out, text, threshold, shortest_entropy_token(threshold));
  return {std::move(out), replaced};
}

Result<std::filesystem::path> application_resource_dir(const std::optional<std::filesystem::path>& shell_resource_dir,
                                                       const Result<std::filesystem::path>& executable) {
  if (shell_resource_dir) return *shell_resource_dir;
  if (!executable) return fail("Failed to get resource directory");
  auto macos_dir = parent_of(*executable);
  if (!macos_dir) return fail("binary has a parent directory (Contents/MacOS)");
  auto contents_dir = parent_of(*macos_dir);
  if (!contents_dir) return fail("binary grandparent directory (Contents)");
  return *contents_dir / "Resources";
}

Result<SecretScanner> load_application_scanner(const std::filesystem::path& resource_dir) {
  const std::filesystem::path file = resource_dir / "resources" / "gitleaks.toml";
  const auto text = utils::read_file(file);
  if (!text || !utils::is_valid_utf8(*text)) return fail("Could not read gitleaks.toml from bundle");
  logging::info(kTarget, "[secret_scanner] initialized secrets scanner");
  // What this scanner guards is sent off the machine: a rule file that
  // leaves it without rules must stop the sending, not let text through
  // unredacted.
  auto rules = SecretScanner::compile_rule_file(*text);
  if (!rules) {
    logging::warn(kTarget, "Failed to parse gitleaks config: {}", rules.error());
    return fail(rephrased(rules.error(), "Failed to parse gitleaks config: {}", rules.error().message()));
  }
  if (rules->empty()) {
    logging::warn(kTarget, "gitleaks.toml holds no usable rule");
    return fail("gitleaks.toml holds no usable rule");
  }
  return SecretScanner::with_own_rules(std::move(*rules));
}

Result<const SecretScanner*> SecretScanner::global(const std::optional<std::filesystem::path>& shell_resource_dir) {
  if (const SecretScanner* built = SECRET_SCANNER.load(std::memory_order_acquire)) return built;
  // Concurrent first users wait here for the one build.
  std::lock_guard lock(g_build_mutex);
  if (const SecretScanner* built = SECRET_SCANNER.load(std::memory_order_acquire)) return built;
  logging::TimerGuard timer("SecretScanner::global");
  std::filesystem::path dir = TRY(application_resource_dir(shell_resource_dir, platform::current_executable()));
  SecretScanner scanner = TRY(load_application_scanner(dir));
  // Kept for the life of the process.
  const SecretScanner* built = new SecretScanner(std::move(scanner));
  SECRET_SCANNER.store(built, std::memory_order_release);
  return built;
}

Result<const SecretScanner*> SecretScanner::global(const platform::AppHandle& app) {
  if (auto given = app.try_state<platform::ResourceDirectory>()) return global(given->path);
  return global(std::nullopt);
}

}  // namespace ravlin::secrets::secret_scanner
