#pragma once
// The secret scanner's keyword prefilter. Running every rule over every text
// is far too slow, so each rule's pattern is analysed once for keywords that
// every one of its matches must contain and for how far a match can reach.
// One scan of a text for all keywords then tells, for each rule, where a
// match can lie: a rule whose keywords do not occur is skipped, and the
// others search only around their keywords. The analysis is conservative: a
// rule it cannot reason about is searched everywhere, so the prefilter never
// changes what is found.
//
// A keyword is a literal text, compared in ASCII lower case, or a run of at
// least some number of bytes from an ASCII byte set (a pattern such as
// [a-f0-9]{40} needs one).

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "secrets/regex_engine.hpp"

namespace ravlin::secrets::keyword_prefilter {

struct Keyword {
  std::string text;            // lower case; empty for a run
  std::bitset<256> run_bytes;  // a run: its bytes
  std::size_t min_run = 0;     // a run: its least length

  bool is_run() const { return min_run > 0; }
  bool operator==(const Keyword&) const = default;
};

// What the matches of one pattern must hold and how far they can reach.
struct Footprint {
  // Every match contains at least one of these; the search is laid around
  // their occurrences. Empty when no such set is known.
  std::vector<Keyword> keywords;
  // The most bytes from a match's start to the start of that keyword
  // occurrence; nothing when unbounded.
  std::optional<std::size_t> reach;
  // Further keyword sets a match needs, each in the same sense: a text that
  // lacks every member of one of them cannot match at all.
  std::vector<std::vector<Keyword>> required;
  std::optional<std::size_t> max_bytes;     // nothing: unbounded
  std::optional<std::size_t> max_newlines;  // nothing: unbounded
};

// Analyses a pattern of the scanner's engine (RE2 syntax, look-around
// allowed). A pattern the analysis cannot parse gets the empty footprint.
Footprint analyze(std::string_view pattern);

// How one rule is to be searched in one text.
struct SearchPlan {
  enum class Mode {
    Skip,        // the rule cannot match
    Everywhere,  // search the whole text
    Windows,     // every match lies inside one of `ranges`
    Starts,      // every match starts inside one of `ranges` (bounds inclusive)
  };
  Mode mode = Mode::Everywhere;
  std::pmr::vector<regex_engine::Range> ranges;  // sorted and disjoint
};

// Whether the rule may match through the keyword occurrence that starts at
// a position: false only where no match holds the rule's keyword there. It
// refers to the caller's function, which must outlive the plan() it is
// given to (a temporary in the call does); a plan asks it once per
// occurrence, without the indirections of std::function.
class KeywordTest {
 public:
  KeywordTest() = default;
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, KeywordTest> && std::is_invocable_r_v<bool, const F&, std::size_t>)
      KeywordTest(const F& test)  // NOLINT: converts like a function
      : test_(&test),
        call_([](const void* t, std::size_t start) -> bool { return (*static_cast<const F*>(t))(start); }) {}
  explicit operator bool() const { return call_ != nullptr; }
  bool operator()(std::size_t start) const { return call_(test_, start); }

 private:
  const void* test_ = nullptr;
  bool (*call_)(const void*, std::size_t) = nullptr;
};

// The keyword automaton over the footprints of a rule list.
class KeywordIndex {
 public:
  // Whether each byte belongs to a set.
  using ByteTable = std::array<bool, 256>;

  KeywordIndex() = default;
  explicit KeywordIndex(std::vector<Footprint> rules);

  // The result of scanning one text. What it and the plans made from it
  // hold is taken from the memory given to scan(), which must outlive them
  // (and be safe to share where plans are made on several threads).
  class Scan {
   public:
    // The rules that may match (every other rule's plan is Skip), in
    // ascending order.
    std::pmr::vector<std::size_t> candidates() const;
    // With a test, an occurrence known to start at one position is left
    // out where the test says no; occurrences that may start at several
    // (joined, runs, through folded characters) are always kept.
    SearchPlan plan(std::size_t rule, const KeywordTest& test = {}) const;
    // Works out what the plans of these rules find on first use and share
    // (runs of bytes, line feeds), so that plan() may then be called for
    // them from several threads at once.
    void prepare_plans(std::span<const std::size_t> rules) const;
    // For a rule whose plan is Windows: no match of it that starts before
    // `at` ends after the bound returned (at most the text's size). Safe to
    // call from several threads once prepare_plans() has seen the rule.
    std::size_t end_bound(std::size_t rule, std::size_t at) const;
    // How many bytes were walked a second time with the characters that
    // fold to k and s replaced by those letters (only around them).
    std::size_t refolded_bytes() const { return refolded_bytes_; }

   private:
    friend class KeywordIndex;
    struct Occurrence {
      std::size_t first;  // earliest start of the keyword occurrence
      std::size_t last;   // latest start (a run offers several)
      std::size_t length;
    };
    // Occurrences of one keyword starting from `first` to `last`, each
    // within kJoin bytes of the next, taken as if the keyword started at
    // every position between: the ranges around them would be searched as
    // one anyway (a dense keyword, as "aaaa" in a text of a's, or "key" in
    // "key=key=...", makes one hit).
    static constexpr std::uint32_t kJoin = 64;
    struct Hit {
      std::uint32_t id;
      std::uint32_t first;
      std::uint32_t last;
      bool operator==(const Hit&) const = default;
    };
    // Hits in text order, each keyword's overlapping ones joined.
    class HitList {
     public:
      // With no keyword count, hits are kept as they come (for short texts).
      explicit HitList(std::pmr::memory_resource* memory, std::size_t keywords = 0)
          : latest_(keywords, kNone, memory), hits_(memory) {}
      [[gnu::always_inline]] void add(std::uint32_t id, std::uint32_t start, std::size_t length) {
        if (latest_.empty()) {
          hits_.push_back({id, start, start});
          return;
        }
        std::uint32_t& at = latest_[id];
        if (at != kNone && start <= hits_[at].last + std::max<std::size_t>(length, kJoin)) {
          hits_[at].last = start;
          return;
        }
        at = static_cast<std::uint32_t>(hits_.size());
        hits_.push_back({id, start, start});
      }
      // The keyword's latest hit reaches on to `start`, as adding each start
      // up to it one after the other would make it (a list with a keyword
      // count, after an add of the keyword).
      void extend(std::uint32_t id, std::uint32_t start) { hits_[latest_[id]].last = start; }
      bool merges() const { return !latest_.empty(); }
      std::pmr::vector<Hit>& hits() { return hits_; }

     private:
      static constexpr std::uint32_t kNone = ~std::uint32_t{0};
      std::pmr::vector<std::uint32_t> latest_;  // per keyword: its latest hit
      std::pmr::vector<Hit> hits_;
    };
    explicit Scan(std::pmr::memory_resource* memory)
        : memory_(memory), hazards_(memory), hits_(memory), present_(memory), present_ids_(memory), runs_(memory) {}
    std::pmr::memory_resource* memory_;
    const KeywordIndex* index_ = nullptr;
    std::string_view text_;
    bool everywhere_ = false;                      // the text defeats the prefilter
    bool folds_exact_ = false;                     // text keywords were also looked for with hazards folded
    std::size_t refolded_bytes_ = 0;               // bytes walked for that
    std::pmr::vector<std::uint32_t> hazards_;      // where characters that fold to k or s start
    std::pmr::vector<Hit> hits_;                   // where positioned text keywords start, sorted
    std::pmr::vector<std::uint64_t> present_;      // bit per text keyword: it occurs (kept when unsure)
    std::pmr::vector<std::uint32_t> present_ids_;  // the text keywords that occur
    mutable std::pmr::vector<std::optional<std::pmr::vector<Occurrence>>> runs_;  // per run slot, on demand
    mutable std::optional<std::pmr::vector<regex_engine::Range>> union_runs_;     // runs of all run keywords' bytes
    mutable std::size_t union_longest_ = 0;                                       // the longest of them
    mutable std::optional<std::pmr::vector<std::size_t>> newlines_;               // line feeds, on demand

    const std::pmr::vector<std::size_t>& newlines() const;
    const std::pmr::vector<Occurrence>& runs(std::size_t run_id) const;
    // Appends the runs of one run keyword to `out`.
    template <typename Out>
    void find_keyword_runs(std::uint32_t id, Out& out) const;
    // Works out the runs of the run keywords among `ids` not known yet, a
    // long text's on several threads (the call's own, joined before it
    // returns).
    void find_runs_of(std::span<const std::uint32_t> ids) const;
    // The longest run of the bytes of all run keywords (0 when none is as
    // long as the shortest of them).
    std::size_t longest_union_run() const;
    bool occurs(std::uint32_t keyword) const;
    bool present(std::uint32_t keyword) const { return (present_[keyword / 64] >> (keyword % 64)) & 1; }
    // Whether a text keyword may occur through a folded character.
    bool folds_through_hazard(std::uint32_t keyword) const;
    void mark_present(std::uint32_t keyword) {
      std::uint64_t& word = present_[keyword / 64];
      const std::uint64_t bit = std::uint64_t{1} << (keyword % 64);
      if (word & bit) return;
      word |= bit;
      present_ids_.push_back(keyword);
    }
    template <typename Visit>
    void for_each_occurrence(std::uint32_t keyword, Visit&& visit) const;
  };

  Scan scan(std::string_view text, std::pmr::memory_resource* memory = std::pmr::get_default_resource()) const;

  std::size_t rule_count() const { return rules_.size(); }
  const Footprint& footprint(std::size_t rule) const { return rules_.at(rule).footprint; }

 private:
  struct RuleEntry {
    Footprint footprint;
    std::vector<std::uint32_t> keyword_ids;                // empty: searched everywhere
    std::vector<std::vector<std::uint32_t>> required_ids;  // each set must occur
  };
  std::uint32_t intern(const Keyword& k, bool positioned);
  // Runs the automaton over text[from, to) from its start state and hands
  // each keyword and fold hazard that ends at or after `accept` to
  // `hit(id, start)`.
  // Looks for the text keywords again in a copy of the text with every
  // fold hazard replaced by the letter it folds to; their hits go to `found`
  // at the positions of the text.
  void scan_folded(std::string_view text, Scan& scan, std::pmr::vector<Scan::Hit>& found) const;
  template <typename Hit>
  void run_automaton(const unsigned char* text, std::size_t from, std::size_t accept, std::size_t to, Hit&& hit) const;
  // The length of a text keyword or fold hazard.
  std::size_t text_length(std::uint32_t id) const;

  std::vector<RuleEntry> rules_;
  std::vector<Keyword> keywords_;                        // keyword id -> keyword
  std::vector<std::uint8_t> positioned_;                 // keyword id -> whether its positions are needed
  std::vector<std::uint32_t> run_slot_;                  // keyword id -> its slot among the run keywords
  std::vector<std::uint32_t> run_ids_;                   // the run keywords
  std::vector<std::vector<std::uint32_t>> searched_by_;  // keyword id -> rules searched from it
  std::vector<std::uint32_t> keywordless_;               // rules without keywords
  std::vector<std::uint8_t> fold_sensitive_;         // keyword id -> it holds k or s, which other characters fold to
  std::vector<std::uint32_t> fold_sensitive_texts_;  // the text keywords among them
  std::size_t run_count_ = 0;
  // Per run slot, and for all runs together: the run's bytes, without [0]
  // and with [1] those of the characters that fold to k and s.
  std::vector<std::array<ByteTable, 2>> run_tables_;
  std::array<ByteTable, 2> union_table_{};
  std::size_t union_shortest_ = 0;  // the shortest run keyword

  // Aho-Corasick automaton over byte classes for the text keywords, as a
  // full transition table.
  std::uint16_t byte_class_[256] = {};
  std::size_t class_count_ = 1;
  std::vector<std::uint32_t> next_;  // row offset + class -> row offset of the next state
  std::uint32_t start_offset_ = 0;
  std::uint32_t first_output_offset_ = 0;    // rows from here on report keywords
  std::vector<std::uint32_t> output_begin_;  // (row - first output row) -> range in output_ids_
  std::vector<std::uint32_t> output_ids_;    // keyword ids ending at a state (suffixes included)
  std::vector<std::uint8_t> depth_;          // row -> bytes of the keyword prefix the state stands for
  std::uint32_t row_shift_ = 0;              // a row offset's row: (offset >> row_shift_) * row_inverse_
  std::uint32_t row_inverse_ = 1;
  std::uint32_t first_output_row_ = 0;  // the row of first_output_offset_
  std::uint32_t row_of(std::uint32_t offset) const { return (offset >> row_shift_) * row_inverse_; }
  std::uint32_t depth_at(std::uint32_t offset) const { return depth_[row_of(offset)]; }
  // A state that reports keywords (one at or after first_output_offset_):
  // its index in output_begin_.
  std::uint32_t output_row(std::uint32_t offset) const { return row_of(offset) - first_output_row_; }
  std::uint32_t fold_hazard_id_ = 0;  // ids from here on mark fold hazards (one per character)
  std::size_t longest_text_ = 0;      // longest text in the automaton
};

}  // namespace ravlin::secrets::keyword_prefilter
