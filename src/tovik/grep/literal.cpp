/*
 * Finds a literal in a text by looking for its least common bytes and comparing the whole literal
 * only where they occur. The constructor ranks the needle's bytes by a fixed frequency table and
 * picks one position, or two for a case-folding search. find() then scans for the single byte or,
 * through find_pair(), for both bytes at their distance from each other. With SSE2 the scans work
 * on 16 bytes at a time, and plain loops handle the remainder or, without SSE2, the whole range.
 * Positions are offsets from the start of the text, and npos means no match.
 */
#include "tovik/grep/literal.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ravlin::tovik::grep {
namespace {

// Only ASCII letters change; bytes from 0x80 up pass through, so non-ASCII characters in UTF-8
// must match exactly.
unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
unsigned char ascii_upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

// A higher rank means a more common byte. Each byte first gets a coarse value, then letters and
// listed characters overwrite it: 'e' gets 100 + 127 = 227, 'E' gets 60 + 127 / 4 = 91.
std::array<int, 256> make_ranks() {
  std::array<int, 256> r{};
  for (int i = 0; i < 256; ++i) r[static_cast<std::size_t>(i)] = i < 0x20 ? 5 : (i >= 0x80 ? 20 : 60);
  // Letter frequencies of English text, per thousand letters.
  const char* letters = "etaoinshrdlcumwfgypbvkjxqz";
  const int freq[] = {127, 91, 82, 75, 70, 67, 63, 61, 60, 43, 40, 28, 28,
                      24,  24, 22, 20, 20, 19, 15, 10, 8,  2,  2,  1,  1};
  // Stops at the string's terminator, so freq needs one entry for each letter, in the same order.
  for (int i = 0; letters[i]; ++i) {
    const auto c = static_cast<unsigned char>(letters[i]);
    r[c] = 100 + freq[i];
    r[ascii_upper(c)] = 60 + freq[i] / 4;
  }
  const std::pair<char, int> others[] = {
      {' ', 255}, {'\t', 120}, {'\r', 100}, {'_', 120}, {'.', 120}, {',', 110}, {'(', 110}, {')', 110}, {';', 100},
      {'"', 100}, {'=', 100},  {'-', 100},  {'/', 95},  {':', 95},  {'\'', 90}, {'{', 90},  {'}', 90},  {'[', 85},
      {']', 85},  {'*', 80},   {'<', 80},   {'>', 80},  {'#', 70},  {'+', 70},  {'&', 60},  {'|', 60},  {'!', 60},
      {'\\', 60}, {'$', 50},   {'%', 50},   {'?', 50},  {'@', 40},  {'^', 30},  {'~', 30},  {'`', 30},  {'0', 110},
      {'1', 110}, {'2', 100},  {'3', 90},   {'4', 90},  {'5', 90},  {'6', 90},  {'7', 90},  {'8', 90},  {'9', 90}};
  for (auto [c, rank] : others) r[static_cast<unsigned char>(c)] = rank;
  return r;
}

}  // namespace

int byte_frequency_rank(unsigned char b) {
  static const std::array<int, 256> ranks = make_ranks();
  return ranks[b];
}

std::size_t count_byte(const char* data, std::size_t len, char byte) {
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Each equal byte subtracts -1 from its lane's counter; the lanes are
  // summed before a counter could pass 255 (no popcount instruction needed).
  const __m128i needle = _mm_set1_epi8(byte);
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= len) {
    __m128i acc = zero;
    // For 5000 bytes the first round takes 255 blocks (4080 bytes), the second 57 (912 bytes), and
    // the last 8 bytes go to the plain loop.
    const std::size_t blocks = std::min<std::size_t>((len - i) / 16, 255);
    for (std::size_t k = 0; k < blocks; ++k, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, needle));
    }
    // The sum of differences against zero adds up the eight counters of each half into a 64-bit
    // value; the two halves are then added.
    const __m128i sums = _mm_sad_epu8(acc, zero);
    n += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < len; ++i) n += data[i] == byte;
  return n;
}

std::size_t find_byte2(std::string_view hay, std::size_t at, char a, char b) {
  if (a == b) {
    // Without this check hay.size() - at would wrap around for a start beyond the end.
    if (at >= hay.size()) return npos;
    const void* p = std::memchr(hay.data() + at, a, hay.size() - at);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : npos;
  }
  std::size_t i = at;
  const std::size_t len = hay.size();
  const char* data = hay.data();
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  while (i + 16 <= len) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, va), _mm_cmpeq_epi8(chunk, vb)));
    // The lowest set bit is the earliest byte: mask 0b101000 gives i + 3. The count is undefined
    // for zero, hence the test on mask.
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  for (; i < len; ++i)
    if (data[i] == a || data[i] == b) return i;
  return npos;
}

LiteralFinder::LiteralFinder(std::string needle, bool ascii_case_insensitive)
    : needle_(std::move(needle)), ci_(ascii_case_insensitive) {
  // Folding the needle once here means matches_at() has to fold only the text.
  if (ci_)
    for (auto& c : needle_) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  rare_index_ = 0;
  int best = 1 << 30;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    const auto c = static_cast<unsigned char>(needle_[i]);
    int rank = byte_frequency_rank(c);
    // A folded letter is met in both cases, so both ranks count: 'z' costs 101 + 60 = 161, 'e' 227
    // + 91 = 318.
    if (ci_ && ascii_upper(c) != c) rank += byte_frequency_rank(ascii_upper(c));
    // The strict comparison keeps the earliest of equal ranks. In "quiz" both 'q' and 'z' rank
    // 101, so 'q' at index 0 is taken.
    if (rank < best) {
      best = rank;
      rare_index_ = i;
    }
  }
  const auto rare = static_cast<unsigned char>(needle_[rare_index_]);
  rare_a_ = static_cast<char>(rare);
  // When both bytes are equal, find_byte2() takes its memchr path.
  rare_b_ = static_cast<char>(ci_ ? ascii_upper(rare) : rare);
  // A second position, preferring another byte than the first, to scan with
  // it when the search folds case (one byte in either case is too common to
  // scan for alone).
  int best2 = 1 << 30;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (i == rare_index_) continue;
    const auto c = static_cast<unsigned char>(needle_[i]);
    int rank = byte_frequency_rank(c);
    if (ci_ && ascii_upper(c) != c) rank += byte_frequency_rank(ascii_upper(c));
    // The penalty exceeds any sum of two ranks, so a repeat of the first byte is chosen only when
    // the needle has no other byte, as in "aa".
    if (c == rare) rank += 1000;
    if (rank < best2) {
      best2 = rank;
      rare2_index_ = i;
    }
  }
  if (ci_ && needle_.size() >= 2) {
    const auto second = static_cast<unsigned char>(needle_[rare2_index_]);
    rare2_a_ = static_cast<char>(second);
    rare2_b_ = static_cast<char>(ascii_upper(second));
    pair_ = true;
  }
}

// Reads needle_.size() bytes from p, so the caller must make sure that many remain in the text.
bool LiteralFinder::matches_at(const char* p) const {
  if (!ci_) return std::memcmp(p, needle_.data(), needle_.size()) == 0;
  for (std::size_t i = 0; i < needle_.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(p[i])) != static_cast<unsigned char>(needle_[i])) return false;
  return true;
}

// Relies on find() having checked that the needle fits at or after the start; otherwise last_start
// would wrap around.
std::size_t LiteralFinder::find_pair(std::string_view hay, std::size_t at) const {
  const std::size_t n = needle_.size();
  const std::size_t last_start = hay.size() - n;
  const char* data = hay.data();
  std::size_t p = at;
#if defined(__SSE2__)
  const __m128i a1 = _mm_set1_epi8(rare_a_);
  const __m128i b1 = _mm_set1_epi8(rare_b_);
  const __m128i a2 = _mm_set1_epi8(rare2_a_);
  const __m128i b2 = _mm_set1_epi8(rare2_b_);
  // Each round tests the 16 starts p..p+15; both loads end inside the text.
  while (p <= last_start && last_start - p >= 15) {
    const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + rare_index_));
    const __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + rare2_index_));
    const __m128i m1 = _mm_or_si128(_mm_cmpeq_epi8(c1, a1), _mm_cmpeq_epi8(c1, b1));
    const __m128i m2 = _mm_or_si128(_mm_cmpeq_epi8(c2, a2), _mm_cmpeq_epi8(c2, b2));
    // Each load is shifted by its byte's index, so bit k is set when start p + k has both bytes in
    // place.
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(m1, m2)));
    while (mask != 0) {
      const std::size_t start = p + static_cast<std::size_t>(__builtin_ctz(mask));
      if (matches_at(data + start)) return start;
      // Clears the lowest set bit, so candidates are tried from left to right and the first match
      // is the leftmost.
      mask &= mask - 1;
    }
    p += 16;
  }
#endif
  for (; p <= last_start; ++p) {
    if (matches_at(data + p)) return p;
  }
  return npos;
}

std::size_t LiteralFinder::find(std::string_view hay, std::size_t at) const {
  const std::size_t n = needle_.size();
  // The size is compared first so that the subtraction cannot wrap around.
  if (hay.size() < n || at > hay.size() - n) return npos;
  if (pair_) return find_pair(hay, at);
  // Starting rare_index_ bytes in means hit - rare_index_ is never below at.
  std::size_t scan = at + rare_index_;
  const std::size_t last_start = hay.size() - n;
  while (true) {
    const std::size_t hit = find_byte2(hay, scan, rare_a_, rare_b_);
    if (hit == npos) return npos;
    const std::size_t start = hit - rare_index_;
    // Hits only move forward, so every later start would be too far as well; this also keeps
    // matches_at() inside the text.
    if (start > last_start) return npos;
    if (matches_at(hay.data() + start)) return start;
    // For "quiz" in "a quick quiz" the hit at 2 fails the comparison, the scan resumes at 3, and
    // the hit at 8 matches.
    scan = hit + 1;
  }
}

}  // namespace ravlin::tovik::grep
