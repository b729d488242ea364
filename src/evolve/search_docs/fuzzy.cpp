#include "evolve/search_docs/fuzzy.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "os/sys.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::search_docs::fuzzy {

namespace {

constexpr int kNone = INT_MIN / 4;
// The alignment search links across gaps through (score + position).
static_assert(kGapExtension == -1);

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_word(char c) {
  return is_lower(c) || is_upper(c) || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
}

// Where a greedy scan of hay[from..] finds the characters of `term` one after
// the other: the position of the last one, or npos when the text ends first.
// Sixteen bytes are compared at once; each block is searched for as many of
// the term's characters as it holds.
std::size_t greedy_end(std::string_view hay, std::size_t from, std::string_view term) {
  const char* data = hay.data();
  const std::size_t size = hay.size();
  std::size_t j = 0;
  std::size_t i = from;
#if defined(__SSE2__)
  while (i + 16 <= size) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(term[j]))));
    while (mask != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
      if (++j == term.size()) return i + at;
      mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(term[j])))) &
             (0xFFFFu << (at + 1));
    }
    i += 16;
  }
#endif
  for (; i < size; ++i) {
    if (data[i] == term[j] && ++j == term.size()) return i;
  }
  return std::string_view::npos;
}

static_assert(kMaxAlignedSpan <= 64, "an aligned span is searched as one 64-bit mask per character");

// The places in hay[base, base + n) (n <= 64) that hold `c`, as bits.
std::uint64_t places_of(std::string_view hay, std::size_t base, std::size_t n, char c) {
  std::uint64_t mask = 0;
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(c);
  for (; k + 16 <= n || (k < n && base + k + 16 <= hay.size()); k += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + base + k));
    mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, wanted)))) << k;
  }
#endif
  for (; k < n; ++k) mask |= static_cast<std::uint64_t>(hay[base + k] == c) << k;
  return n == 64 ? mask : mask & ((std::uint64_t{1} << n) - 1);
}

class Matcher {
 public:
  Matcher(std::string_view text, std::string_view hay, std::string_view term, bool ignore_case)
      : text_(text), hay_(hay), term_(term), ignore_case_(ignore_case) {}

  std::optional<int> score() const {
    const std::size_t m = term_.size();
    if (m == 0) return 0;
    const std::size_t start = hay_.find(term_[0]);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t first_end = m == 1 ? start : greedy_end(hay_, start + 1, term_.substr(1));
    if (first_end == std::string_view::npos) return std::nullopt;
    // The best alignment is searched when the term can only end within the
    // span from its first possible start.
    const std::size_t span_end = std::min(hay_.size(), start + kMaxAlignedSpan);
    if (hay_.find(term_[m - 1], span_end) == std::string_view::npos) {
      return best_alignment(start, last_of(term_[m - 1], span_end) - start + 1);
    }
    return tightest_alignment(first_end);
  }

 private:
  int position_bonus(std::size_t i) const {
    if (i == 0) return kBonusHead;
    const char prev = text_[i - 1];
    const char cur = text_[i];
    if (!is_word(prev) && is_word(cur)) return kBonusBreak;
    if (is_lower(prev) && is_upper(cur)) return kBonusCamel;
    return 0;
  }

  int match_score(std::size_t i, std::size_t j) const {
    int score = kScoreMatch + position_bonus(i) * (j == 0 ? kFirstCharMultiplier : 1);
    if (ignore_case_ && text_[i] != term_[j]) score -= kPenaltyCaseMismatch;
    return score;
  }

  static int link_score(std::size_t from, std::size_t to) {
    if (to == from + 1) return kBonusConsecutive;
    return kGapStart + static_cast<int>(to - from - 2) * kGapExtension;
  }

  // The last position before `end` holding `c` (there is one: callers found
  // it scanning forward).
  std::size_t last_of(char c, std::size_t end) const {
    const void* found = os::find_last_byte(hay_.data(), static_cast<unsigned char>(c), end);
    return static_cast<std::size_t>(static_cast<const char*>(found) - hay_.data());
  }

  // The best alignment inside hay_[base, base + n). Row j holds, for every
  // place where the term's character j occurs, the best score with that
  // character matched there. Since a gap costs one point per skipped
  // character beyond the first, the best link from row j - 1 across a gap
  // is the best (score + position) seen two or more places back.
  int best_alignment(std::size_t base, std::size_t n) const {
    struct Cell {
      std::size_t pos;
      int score;
    };
    std::array<Cell, kMaxAlignedSpan> rows[2];
    Cell* previous = rows[0].data();
    Cell* current = rows[1].data();
    std::size_t previous_size = 0;
    for (std::uint64_t bits = places_of(hay_, base, n, term_[0]); bits != 0; bits &= bits - 1) {
      const std::size_t i = base + static_cast<std::size_t>(__builtin_ctzll(bits));
      previous[previous_size++] = Cell{i, match_score(i, 0)};
    }
    for (std::size_t j = 1; j < term_.size(); ++j) {
      std::size_t current_size = 0;
      std::size_t k = 0;
      long long gap_base = LLONG_MIN;  // best score + position at least two places back
      for (std::uint64_t bits = places_of(hay_, base, n, term_[j]); bits != 0; bits &= bits - 1) {
        const std::size_t i = base + static_cast<std::size_t>(__builtin_ctzll(bits));
        while (k < previous_size && previous[k].pos + 2 <= i) {
          gap_base = std::max(gap_base,
                              static_cast<long long>(previous[k].score) + static_cast<long long>(previous[k].pos));
          ++k;
        }
        long long linked = LLONG_MIN;
        if (gap_base != LLONG_MIN) {
          linked = gap_base - static_cast<long long>(i) + kGapStart - 2 * kGapExtension;
        }
        if (k < previous_size && previous[k].pos + 1 == i) {
          linked = std::max(linked, static_cast<long long>(previous[k].score) + kBonusConsecutive);
        }
        if (linked == LLONG_MIN) continue;
        current[current_size++] = Cell{i, static_cast<int>(linked) + match_score(i, j)};
      }
      std::swap(previous, current);
      previous_size = current_size;
    }
    int best = kNone;
    for (std::size_t i = 0; i < previous_size; ++i) best = std::max(best, previous[i].score);
    return best;
  }

  // The alignment that ends where the term first appears whole and starts as
  // late as possible.
  int tightest_alignment(std::size_t end) const {
    const std::size_t m = term_.size();
    std::size_t next = end;
    int score = match_score(end, m - 1);
    for (std::size_t j = m - 1; j-- > 0;) {
      std::size_t at = next - 1;
      while (hay_[at] != term_[j]) --at;  // there is one: the forward scan found it
      score += match_score(at, j) + link_score(at, next);
      next = at;
    }
    return score;
  }

  std::string_view text_;
  std::string_view hay_;
  std::string_view term_;
  bool ignore_case_;
};

}  // namespace

Pattern::Pattern(std::string_view term) : term_(term), ignore_case_(std::none_of(term.begin(), term.end(), is_upper)) {}

std::optional<int> Pattern::score(std::string_view text, std::string_view text_lower) const {
  return Matcher(text, ignore_case_ ? text_lower : text, term_, ignore_case_).score();
}

// Only the first character can sit at the start; a later one earns at most
// the separator bonus.
static_assert(kBonusHead >= kBonusBreak && kBonusBreak >= kBonusCamel && kBonusCamel >= 0);

int Pattern::max_score() const {
  if (term_.empty()) return 0;
  return kScoreMatch + kBonusHead * kFirstCharMultiplier +
         static_cast<int>(term_.size() - 1) * (kScoreMatch + kBonusBreak + kBonusConsecutive);
}

std::optional<int> Pattern::score(std::string_view text) const {
  if (!ignore_case_) return Matcher(text, text, term_, false).score();
  const std::string lower = utils::ascii_lowercase(text);
  return Matcher(text, lower, term_, true).score();
}

}  // namespace ravlin::evolve::search_docs::fuzzy
