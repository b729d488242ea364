#include "secrets/regex_engine.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "secrets/regex_syntax.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace ravlin::secrets::regex_engine {

namespace {

// PCRE2 options that give RE2's meaning: UTF-8 patterns and subjects (invalid
// bytes in a subject match nothing instead of failing the search), ASCII
// \d \w \b (no UCP), "$" only at the very end, "^" in multi-line mode also
// after a final line feed, no single-byte \C; the offset limit confines a
// search to a window.
constexpr std::uint32_t kPcreOptions = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY |
                                       PCRE2_ALT_CIRCUMFLEX | PCRE2_NEVER_BACKSLASH_C | PCRE2_USE_OFFSET_LIMIT;

constexpr std::size_t kMaxProbePattern = 64 * 1024;

// The bytes of one character at most, in UTF-8.
constexpr std::size_t kMaxCharBytes = 4;

// Heads of a pattern's rest tried in turn before the rest is searched for.
constexpr int kHeadTries = 32;

bool is_one_character(const regex_syntax::Node& n) {
  using Kind = regex_syntax::Node::Kind;
  return n.kind == Kind::Literal || n.kind == Kind::AnyChar || n.kind == Kind::AnyByte || n.kind == Kind::Class ||
         n.kind == Kind::Perl || n.kind == Kind::Unicode;
}

// A pattern that begins with a lazy run of at most `max` characters of one
// set, none required ("[\w.-]{0,50}?rest", flags before it allowed): the
// pattern without that run, how many characters and bytes the run may take,
// and the pattern of one character of the run (with those flags).
struct LeadIn {
  std::string rest;
  std::size_t chars = 0;
  std::size_t bytes = 0;
  std::string one_char;
  // The first part of the rest, where it takes at least one character and
  // more follows (with the flags): every match of the rest starts with one
  // of it. Empty otherwise.
  std::string head;
};

// The fewest characters a node takes (assertions none).
std::size_t min_chars(const regex_syntax::Node& n) {
  using Kind = regex_syntax::Node::Kind;
  if (is_one_character(n)) return 1;
  switch (n.kind) {
    case Kind::Group:
      return n.children.empty() ? 0 : min_chars(n.children.front());
    case Kind::Repeat:
      return n.children.empty() ? 0 : static_cast<std::size_t>(n.min) * min_chars(n.children.front());
    case Kind::Concat: {
      std::size_t sum = 0;
      for (const regex_syntax::Node& c : n.children) sum += min_chars(c);
      return sum;
    }
    case Kind::Alternation: {
      std::size_t least = n.children.empty() ? 0 : min_chars(n.children.front());
      for (const regex_syntax::Node& c : n.children) least = std::min(least, min_chars(c));
      return least;
    }
    default:
      return 0;
  }
}

std::optional<LeadIn> lead_in(std::string_view pattern) {
  auto tree = regex_syntax::parse(pattern);
  if (!tree || tree->kind != regex_syntax::Node::Kind::Concat || tree->children.size() < 2) return std::nullopt;
  const regex_syntax::Node& run = tree->children.front();
  if (run.kind != regex_syntax::Node::Kind::Repeat || run.greedy || run.min != 0 || run.max <= 0 ||
      run.children.size() != 1 || !is_one_character(run.children.front())) {
    return std::nullopt;
  }
  // Only flag settings such as "(?i)" stand before the run: they are no
  // node of the tree and stay in the pattern.
  const std::string flags(pattern.substr(0, run.span.begin));
  const regex_syntax::Span one = run.children.front().span;
  LeadIn lead{flags + std::string(pattern.substr(run.span.end)), static_cast<std::size_t>(run.max),
              static_cast<std::size_t>(run.max) * kMaxCharBytes,
              flags + "(?:" + std::string(pattern.substr(one.begin, one.end - one.begin)) + ")", ""};
  // (Right after the run, so that no flag setting stands between.)
  const regex_syntax::Node& first = tree->children[1];
  if (tree->children.size() > 2 && first.span.begin == run.span.end && min_chars(first) > 0)
    lead.head = flags + "(?:" + std::string(pattern.substr(first.span.begin, first.span.end - first.span.begin)) + ")";
  return lead;
}

// The ASCII characters a one-character pattern matches, as RE2 decides.
std::optional<std::array<bool, 128>> ascii_members(const std::string& one_char, const RE2::Options& options) {
  const RE2 re(one_char, options);
  if (!re.ok()) return std::nullopt;
  std::array<bool, 128> in{};
  for (std::size_t c = 0; c < in.size(); ++c) in[c] = RE2::FullMatch(std::string(1, static_cast<char>(c)), re);
  return in;
}

std::string pcre_error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "unknown PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Per-thread PCRE2 search state: the JIT stack, a match context and the
// match data of the thread's searches, grown to the most groups asked for
// (a rule's matches come one after another, each needing it).
struct PcreThreadState {
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;
  PcreThreadState() {
    stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~PcreThreadState() {
    if (data) pcre2_match_data_free(data);
    if (context) pcre2_match_context_free(context);
    if (stack) pcre2_jit_stack_free(stack);
  }
  PcreThreadState(const PcreThreadState&) = delete;
  PcreThreadState& operator=(const PcreThreadState&) = delete;

  // Match data with room for every group of `code` and the whole match;
  // none when out of memory.
  pcre2_match_data* match_data_for(const pcre2_code* code) {
    std::uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    if (data == nullptr || pairs < groups + 1) {
      if (data) pcre2_match_data_free(data);
      pairs = std::max<std::uint32_t>(groups + 1, 16);
      data = pcre2_match_data_create(pairs, nullptr);
      if (data == nullptr) pairs = 0;
    }
    return data;
  }
};

PcreThreadState& pcre_thread_state() {
  // The library is loaded with the program, never opened later: its
  // thread-local state can sit in the static block, which spares each use
  // a call into the dynamic loader (a search per match in a text dense with
  // secrets).
  thread_local PcreThreadState state [[gnu::tls_model("initial-exec")]];
  return state;
}

// Work done once, on first use, by whichever thread gets there first. Each
// std::call_once goes through thread-local state even when the work is
// done; a flag read first spares that on the calls after (one per match).
class Once {
 public:
  template <typename Work>
  void operator()(Work&& work) {
    if (done_.load(std::memory_order_acquire)) return;
    std::call_once(flag_, [&] {
      work();
      done_.store(true, std::memory_order_release);
    });
  }

 private:
  std::once_flag flag_;
  std::atomic<bool> done_{false};
};

}  // namespace

// A PCRE2 program kept beside an RE2 one to find group 1 inside a match RE2
// found: RE2 works out submatches with a program whose counted repetitions
// are spelled out, which for the longer rules costs several microseconds per
// match; PCRE2's JIT walks the few bytes of the match directly. Compiled on
// first use.
struct GroupFinder {
  Once once;
  pcre2_code* code = nullptr;
  bool jit = false;
  ~GroupFinder() {
    if (code) pcre2_code_free(code);
  }
};

struct Regex::Impl {
  std::string pattern;
  Backend backend = Backend::Re2;
  std::unique_ptr<RE2> re2;
  std::unique_ptr<GroupFinder> group_finder;  // RE2 patterns with a group
  // For a pattern that begins with a lazy run of optional characters of one
  // set ("[\w.-]{0,50}?rest"), the pattern without the run, and the most
  // bytes the run can take. A match of the whole pattern starts at most
  // that many bytes before the match of the rest inside it: a search for the
  // rest, then one of the whole pattern in those few bytes, finds what a
  // search of the whole pattern finds, without the many automaton states
  // the run brings (building them made a new scanner's first texts slow).
  std::unique_ptr<RE2> after_lead_in;
  std::string rest_pattern;  // the pattern of after_lead_in
  // The first part of the rest (LeadIn::head): where a text holds many
  // places where the rest may start, one search of the rest follows them
  // all at once through states of its automaton that hardly ever repeat.
  // Searching for the head, and for the rest only anchored where a head
  // starts, keeps each search's states few.
  std::unique_ptr<RE2> rest_head;
  std::size_t lead_in_bytes = 0;
  // The run's characters in ASCII and how many it takes at most: where the
  // text before the rest is ASCII, the run's start is found by stepping
  // back over them, without a second search.
  std::array<bool, 128> lead_in_ascii{};
  std::size_t lead_in_chars = 0;
  // "\C{0,reach}?(?:pattern|prefixes\z)" over a cut-off text: a start in
  // the range where a match lies in the text, or where the text ends in the
  // middle of one.
  std::unique_ptr<RE2> probe;
  std::size_t probe_reach = 0;
  // "\C{0,reach}?(?:anchor pattern)", anchored: whether a match may have
  // its anchor within `reach` bytes after where it is run. Such a search
  // ends where the text rules out every match it still follows, which for
  // a keyword that does not go on as the pattern wants is a few bytes on.
  // Compiled on first use (most rules' keywords are rare); nothing when
  // that fails.
  struct AnchorTest {
    std::size_t reach = 0;
    Once once;
    std::unique_ptr<RE2> program;
  };
  std::unique_ptr<AnchorTest> anchor_test;
  pcre2_code* pcre = nullptr;
  bool jit = false;
  int groups = 0;

  ~Impl() {
    if (pcre) pcre2_code_free(pcre);
  }
};

void sort_runs_by_begin(std::span<Range> ranges, std::span<const std::size_t> run_starts) {
  const auto by_begin = [](const Range& x, const Range& y) { return x.begin < y.begin; };
  if (std::is_sorted(ranges.begin(), ranges.end(), by_begin)) return;
  // A few are sorted in place.
  if (ranges.size() <= 64) {
    std::sort(ranges.begin(), ranges.end(), by_begin);
    return;
  }
  std::vector<std::size_t> runs(run_starts.begin(), run_starts.end());
  runs.push_back(ranges.size());
  while (runs.size() > 2) {
    std::vector<std::size_t> next{runs.front()};
    for (std::size_t k = 0; k + 2 < runs.size(); k += 2) {
      std::inplace_merge(ranges.begin() + static_cast<std::ptrdiff_t>(runs[k]),
                         ranges.begin() + static_cast<std::ptrdiff_t>(runs[k + 1]),
                         ranges.begin() + static_cast<std::ptrdiff_t>(runs[k + 2]), by_begin);
      next.push_back(runs[k + 2]);
    }
    if (runs.size() % 2 == 0) next.push_back(runs.back());
    runs = std::move(next);
  }
  // Should a run be out of order after all, what merging left is sorted.
  if (!std::is_sorted(ranges.begin(), ranges.end(), by_begin)) std::sort(ranges.begin(), ranges.end(), by_begin);
}

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool Regex::group1_by_pcre(std::string_view text, Match& match) const {
  GroupFinder& g = *impl_->group_finder;
  g.once([&] {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // Anchored when compiled: the JIT ignores anchoring asked for at match
    // time.
    g.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(impl_->pattern.data()), impl_->pattern.size(),
                           (kPcreOptions & ~PCRE2_USE_OFFSET_LIMIT) | PCRE2_ANCHORED, &code, &offset, nullptr);
    if (g.code) g.jit = pcre2_jit_compile(g.code, PCRE2_JIT_COMPLETE) == 0;
  });
  if (!g.code) return false;
  PcreThreadState& state = pcre_thread_state();
  pcre2_match_data* data = state.match_data_for(g.code);
  if (!data || !state.context) return false;
  // The thread's context may hold the window of a look-around search.
  pcre2_set_offset_limit(state.context, PCRE2_UNSET);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const int rc = g.jit ? pcre2_jit_match(g.code, subject, text.size(), match.whole.begin, 0, data, state.context)
                       : pcre2_match(g.code, subject, text.size(), match.whole.begin, 0, data, state.context);
  if (rc <= 0) return false;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  // Only the match RE2 found: any other tells nothing about its group.
  if (ov[0] != match.whole.begin || ov[1] != match.whole.end) return false;
  if (rc >= 2 && ov[2] != PCRE2_UNSET && ov[2] <= ov[3]) match.group1 = Range{ov[2], ov[3]};
  return true;
}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

bool Regex::has_group1() const { return impl_->groups >= 1; }
bool Regex::has_probe() const { return impl_->probe != nullptr; }
std::size_t Regex::probe_reach() const { return impl_->probe_reach; }

Result<void> Regex::prepare_probe(std::size_t reach) {
  if (impl_->backend != Backend::Re2) return fail("only RE2 patterns are probed");
  auto tree = regex_syntax::parse(impl_->pattern);
  if (!tree) return fail(tree.error());
  auto prefixes = regex_syntax::prefix_pattern(*tree, impl_->pattern);
  if (!prefixes) return fail("no prefix pattern");
  // Deeply nested patterns give long prefix patterns; such a rule is
  // searched without a probe.
  if (prefixes->size() > kMaxProbePattern) return fail("prefix pattern too long");
  RE2::Options options;
  options.set_log_errors(false);
  // The probe meets new states of its automaton far into long texts; with
  // the budget of the searches it rebuilt them over and over from about a
  // hundred megabytes on. The memory is taken only as states are made.
  options.set_max_mem(64 << 20);
  const std::string derived = "\\C{0," + std::to_string(reach) + "}?(?:(?:" + impl_->pattern + ")|(?:" + *prefixes +
                              ")\\z)";
  auto probe = std::make_unique<RE2>(derived, options);
  if (!probe->ok()) return fail(probe->error());
  impl_->probe = std::move(probe);
  impl_->probe_reach = reach;
  return {};
}

bool Regex::may_start_in(std::string_view text, std::size_t from, std::size_t end) const {
  const Impl& m = *impl_;
  if (!m.probe) return true;
  end = std::min(end, text.size());
  // Cut between characters: the prefixes are of whole characters.
  while (end > from && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  if (from > end) return true;
  // The text ends at `end` for the probe: "\z" there means a match may
  // run on past it.
  return m.probe->Match(re2::StringPiece(text.data(), end), from, end, RE2::ANCHOR_START, nullptr, 0);
}
const std::string& Regex::anchor_pattern() const { return impl_->after_lead_in ? impl_->rest_pattern : impl_->pattern; }

bool Regex::has_anchor_test() const { return impl_->anchor_test != nullptr; }

Result<void> Regex::prepare_anchor_test(std::size_t reach) {
  if (impl_->backend != Backend::Re2) return fail("only RE2 patterns have an anchor test");
  impl_->anchor_test = std::make_unique<Impl::AnchorTest>();
  impl_->anchor_test->reach = reach;
  return {};
}

bool Regex::may_anchor_near(std::string_view text, std::size_t at) const {
  Impl::AnchorTest* test = impl_->anchor_test.get();
  if (!test || at > text.size()) return true;
  test->once([&] {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(16 << 20);
    const std::string derived = "\\C{0," + std::to_string(test->reach) + "}?(?:" + anchor_pattern() + ")";
    auto program = std::make_unique<RE2>(derived, options);
    if (program->ok()) test->program = std::move(program);
  });
  if (!test->program) return true;
  const std::size_t from = at - std::min(at, test->reach);
  return test->program->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::ANCHOR_START, nullptr,
                              0);
}

Backend Regex::backend() const { return impl_->backend; }
const std::string& Regex::pattern() const { return impl_->pattern; }

Result<Regex> Regex::compile(std::string_view pattern) {
  auto impl = std::make_unique<Impl>();
  impl->pattern = std::string(pattern);

  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(16 << 20);
  auto re2 = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (re2->ok()) {
    impl->groups = re2->NumberOfCapturingGroups();
    impl->re2 = std::move(re2);
    if (impl->groups >= 1) impl->group_finder = std::make_unique<GroupFinder>();
    if (auto lead = lead_in(pattern)) {
      auto rest = std::make_unique<RE2>(lead->rest, options);
      auto members = ascii_members(lead->one_char, options);
      // The run holds no group: the rest has the same ones.
      if (rest->ok() && rest->NumberOfCapturingGroups() == impl->groups && members) {
        impl->after_lead_in = std::move(rest);
        impl->rest_pattern = lead->rest;
        if (!lead->head.empty()) {
          auto head = std::make_unique<RE2>(lead->head, options);
          if (head->ok()) impl->rest_head = std::move(head);
        }
        impl->lead_in_bytes = lead->bytes;
        impl->lead_in_ascii = *members;
        impl->lead_in_chars = lead->chars;
      }
    }
    return Regex(std::move(impl));
  }

  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* pcre = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kPcreOptions, &code,
                                   &offset, nullptr);
  if (!pcre) {
    // RE2's message names the fault in RE2 syntax; only when RE2 stopped at a
    // construct it lacks (such as look-around) is PCRE2's message the one
    // that explains the failure.
    if (re2->error_code() == RE2::ErrorBadPerlOp) return fail("{} at offset {}", pcre_error_text(code), offset);
    return fail(re2->error());
  }
  impl->backend = Backend::Pcre2;
  impl->jit = pcre2_jit_compile(pcre, PCRE2_JIT_COMPLETE) == 0;
  std::uint32_t count = 0;
  pcre2_pattern_info(pcre, PCRE2_INFO_CAPTURECOUNT, &count);
  impl->groups = static_cast<int>(count);
  impl->pcre = pcre;
  return Regex(std::move(impl));
}

Result<std::optional<Match>> Regex::find(std::string_view text, std::size_t from, std::size_t to) const {
  if (from > text.size()) return std::optional<Match>{};
  if (to > text.size()) to = text.size();
  if (to < from) to = from;
  const Impl& m = *impl_;

  if (m.backend == Backend::Re2) {
    re2::StringPiece sub[2];
    const re2::StringPiece whole(text.data(), text.size());
    // RE2 sees the whole text as context, so anchors and word boundaries at
    // the window's edges keep their meaning.
    auto range = [&](const re2::StringPiece& s) {
      std::size_t b = static_cast<std::size_t>(s.data() - text.data());
      return Range{b, b + s.size()};
    };
    std::optional<Range> found;
    std::size_t begin = from, end = to;
    // The leftmost match of the rest in [lo, hi): at the first place where a
    // head starts and the rest matches anchored. After a few heads where it
    // does not (each such try may read far on), the rest is searched for
    // from there on in one pass.
    const auto rest_match = [&](const re2::StringPiece& context, std::size_t lo, std::size_t hi,
                                re2::StringPiece& match) {
      std::size_t at = lo;
      for (int tries = 0; m.rest_head && tries < kHeadTries && at <= hi; ++tries) {
        re2::StringPiece head;
        if (!m.rest_head->Match(context, at, hi, RE2::UNANCHORED, &head, 1)) return false;
        const auto q = static_cast<std::size_t>(head.data() - context.data());
        if (m.after_lead_in->Match(context, q, hi, RE2::ANCHOR_START, &match, 1)) return true;
        at = q + 1;
      }
      return at <= hi && m.after_lead_in->Match(context, at, hi, RE2::UNANCHORED, &match, 1);
    };
    if (m.after_lead_in) {
      // The leftmost match of the rest starts at k and ends at e: the whole
      // pattern matches there with an empty run, no match of it starts
      // before k - lead_in_bytes (its rest would start before k), and the
      // one starting first takes the shortest run, so ends at e too.
      if (!rest_match(whole, from, to, sub[0])) return std::optional<Match>{};
      const auto k = static_cast<std::size_t>(sub[0].data() - text.data());
      begin = k - std::min(k - from, m.lead_in_bytes);
      end = k + sub[0].size();
      // The run starting first reaches back over as many of its characters
      // as it may take, not before `from`. Only a character outside ASCII
      // there leaves the start to the search.
      std::size_t start = k;
      const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
      while (start > from && k - start < m.lead_in_chars && at(start - 1) < 0x80 && m.lead_in_ascii[at(start - 1)])
        --start;
      if (start == from || k - start == m.lead_in_chars || at(start - 1) < 0x80) found = Range{start, end};
    }
    // (Should the few bytes hold no match, against the reasoning above, the
    // whole window is searched as without the rest.)
    if (!found) {
      if (!m.re2->Match(whole, begin, end, RE2::UNANCHORED, sub, 1) &&
          (m.after_lead_in == nullptr || !m.re2->Match(whole, from, to, RE2::UNANCHORED, sub, 1))) {
        return std::optional<Match>{};
      }
      found = range(sub[0]);
    }
    Match match{*found, std::nullopt};
    if (m.groups >= 1) {
      if (!group1_by_pcre(text, match)) {
        // RE2's own submatches of the match it found: the same search
        // confined to the match's bytes.
        if (m.re2->Match(whole, match.whole.begin, match.whole.end, RE2::ANCHOR_BOTH, sub, 2) &&
            sub[1].data() != nullptr) {
          match.group1 = range(sub[1]);
        }
      }
    }
    return std::optional<Match>{match};
  }

  PcreThreadState& state = pcre_thread_state();
  pcre2_match_data* data = state.match_data_for(m.pcre);
  if (!data || !state.context) return fail("out of memory for a regular-expression search");
  // A match may start anywhere in the window and run past its end, as in a
  // search of the whole text.
  pcre2_set_offset_limit(state.context, to);
  int rc = m.jit ? pcre2_jit_match(m.pcre, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data,
                                   state.context)
                 : pcre2_match(m.pcre, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data,
                               state.context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>{};
  if (rc < 0) return fail(pcre_error_text(rc));
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  // \K can put a match's start after its end; such a match has no span.
  if (ov[0] > ov[1]) return fail("match start after its end");
  Match match{Range{ov[0], ov[1]}, std::nullopt};
  if (m.groups >= 1 && rc >= 2 && ov[2] != PCRE2_UNSET) match.group1 = Range{ov[2], ov[3]};
  return std::optional<Match>{match};
}

}  // namespace ravlin::secrets::regex_engine
