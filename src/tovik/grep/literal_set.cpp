/*
 * Rules out most start positions with table look-ups and compares whole needles only at the
 * survivors. The constructor fills the buckets and nibble tables and picks the scan, and searching
 * afterwards only reads them. find runs the chosen vector loop over whole blocks, which advances a
 * position passed by reference, and find_scalar continues from that position through the tail too
 * short for a block. Both paths pass candidate starts to confirm in rising order, so the first
 * confirmed hit has the smallest start.
 */
#include "tovik/grep/literal_set.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RAVLIN_LITERAL_SET_X86 1
#endif

namespace ravlin::tovik::grep {
namespace {

unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
unsigned char ascii_upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

using Hit = LiteralSetFinder::Hit;

#if defined(RAVLIN_LITERAL_SET_X86)

// The first confirmed hit among the start positions p + k for the set bits
// k of `mask`; bits[k] holds the fingerprint of the literals that may start
// at p + k.
inline std::optional<Hit> confirm_marked(const LiteralSetFinder& f, std::string_view hay, std::size_t p,
                                         std::uint32_t mask, const std::uint8_t* bits) {
  while (mask != 0) {
    // The lowest set bit is the earliest start, so a mask of 0b0110 tries p + 1 before p + 2;
    // going in another order could return a later occurrence.
    const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
    if (auto hit = f.confirm(hay, p + k, bits[k])) return hit;
    mask &= mask - 1;
  }
  return std::nullopt;
}

// The vector scans test the start positions [p, p + width) per round while
// every fingerprint byte of them lies inside the text, leave `p` at the
// first start they did not test and return the first confirmed hit.

template <std::size_t M>
__attribute__((target("ssse3"))) std::optional<Hit> scan_ssse3(const LiteralSetFinder& f, std::string_view hay,
                                                               std::size_t& p) {
  const auto& masks = f.masks();
  __m128i lo[M], hi[M];
  for (std::size_t j = 0; j < M; ++j) {
    // The aligned load faults on an unaligned address; the alignas(16) on both arrays of Masks is
    // what permits it.
    lo[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[j].lo.data()));
    hi[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[j].hi.data()));
  }
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i zero = _mm_setzero_si128();
  const char* data = hay.data();
  const std::size_t n = hay.size();
  // A round reads up to byte p + (M - 1) + 15, so M + 15 bytes must remain. With M = 3 and n = 20
  // the last allowed p is 2 and the last byte read is 19. Testing n first keeps the unsigned
  // subtraction from wrapping.
  while (n >= M + 15 && p <= n - (M + 15)) {
    __m128i acc = _mm_set1_epi8(static_cast<char>(0xff));
    for (std::size_t j = 0; j < M; ++j) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + j));
      // The shuffle yields zero for an index with its top bit set, so without the nibble mask
      // bytes from 0x80 up would never be candidates.
      const __m128i l = _mm_shuffle_epi8(lo[j], _mm_and_si128(v, nibble));
      // The shift works on 16-bit units and drags in bits of the neighbouring byte, which the mask
      // removes.
      const __m128i h = _mm_shuffle_epi8(hi[j], _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
      acc = _mm_and_si128(acc, _mm_and_si128(l, h));
    }
    // A zero byte in acc means no bucket fits that start. Inverting leaves 1 for the survivors,
    // and the final mask drops the upper 16 bits that the inversion also set.
    auto mask = static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(acc, zero))) & 0xffffu;
    if (mask != 0) {
      alignas(16) std::uint8_t bits[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(bits), acc);
      if (auto hit = confirm_marked(f, hay, p, mask, bits)) return hit;
    }
    p += 16;
  }
  return std::nullopt;
}

template <std::size_t M>
__attribute__((target("avx2"))) std::optional<Hit> scan_avx2(const LiteralSetFinder& f, std::string_view hay,
                                                             std::size_t& p) {
  const auto& masks = f.masks();
  __m256i lo[M], hi[M];
  for (std::size_t j = 0; j < M; ++j) {
    // The 256-bit shuffle looks up within each 128-bit half separately, so both halves need a copy
    // of the table.
    lo[j] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(masks[j].lo.data())));
    hi[j] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(masks[j].hi.data())));
  }
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  const char* data = hay.data();
  const std::size_t n = hay.size();
  while (n >= M + 31 && p <= n - (M + 31)) {
    __m256i acc = _mm256_set1_epi8(static_cast<char>(0xff));
    for (std::size_t j = 0; j < M; ++j) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + p + j));
      const __m256i l = _mm256_shuffle_epi8(lo[j], _mm256_and_si256(v, nibble));
      const __m256i h = _mm256_shuffle_epi8(hi[j], _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
      acc = _mm256_and_si256(acc, _mm256_and_si256(l, h));
    }
    // All 32 bits stand for start positions here, so the inverted mask needs no trimming.
    auto mask = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(acc, zero)));
    if (mask != 0) {
      alignas(32) std::uint8_t bits[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(bits), acc);
      if (auto hit = confirm_marked(f, hay, p, mask, bits)) return hit;
    }
    p += 32;
  }
  return std::nullopt;
}

#endif

}  // namespace

LiteralSetFinder::LiteralSetFinder(std::vector<std::string> needles, bool ascii_case_insensitive, Scan widest)
    : needles_(std::move(needles)), ci_(ascii_case_insensitive) {
  if (ci_)
    for (auto& n : needles_)
      for (auto& c : n) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  min_len_ = needles_.front().size();
  for (const auto& n : needles_) min_len_ = std::min(min_len_, n.size());
  // Bounded by the shortest needle, so every needle has a byte at each fingerprint position.
  fingerprint_ = std::min<std::size_t>(3, min_len_);

  // Needles in byte order share buckets with their neighbours, so that a
  // bucket's fingerprint stays narrow when there are more than eight.
  std::vector<std::uint32_t> order(needles_.size());
  std::iota(order.begin(), order.end(), 0u);
  if (needles_.size() > buckets_.size())
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return needles_[a] < needles_[b]; });
  // Rounded up so that the bucket index stays below eight. Twenty needles give three per bucket:
  // six full buckets, one of two and one empty.
  const std::size_t per_bucket = (needles_.size() + buckets_.size() - 1) / buckets_.size();
  for (std::size_t k = 0; k < order.size(); ++k) buckets_[k / per_bucket].push_back(order[k]);
  // Back to ascending needle index after the byte-order sort; confirm stops early on the strength
  // of this order.
  for (auto& b : buckets_) std::sort(b.begin(), b.end());

  for (std::size_t b = 0; b < buckets_.size(); ++b) {
    const auto bit = static_cast<std::uint8_t>(1u << b);
    for (const std::uint32_t i : buckets_[b]) {
      for (std::size_t j = 0; j < fingerprint_; ++j) {
        const auto c = static_cast<unsigned char>(needles_[i][j]);
        for (const unsigned char v : {c, ci_ ? ascii_upper(c) : c}) {
          // The halves are recorded separately, so a bucket can admit bytes no needle has: 'a'
          // (0x61) and 'r' (0x72) together also let 'q' (0x71) and 'b' (0x62) through. That costs
          // a comparison but never loses a match.
          masks_[j].lo[v & 0x0f] |= bit;
          masks_[j].hi[v >> 4] |= bit;
        }
      }
    }
  }
  // Unused fingerprint positions let every byte through.
  for (std::size_t j = fingerprint_; j < masks_.size(); ++j) {
    masks_[j].lo.fill(0xff);
    masks_[j].hi.fill(0xff);
  }
#if defined(RAVLIN_LITERAL_SET_X86)
  __builtin_cpu_init();
  // The vector functions use instructions the processor may lack, so scan_ names one only after
  // this check. A request for Avx2 can fall back to Ssse3, and without either it stays Scalar.
  if (widest == Scan::Avx2 && __builtin_cpu_supports("avx2")) scan_ = Scan::Avx2;
  else if (widest != Scan::Scalar && __builtin_cpu_supports("ssse3")) scan_ = Scan::Ssse3;
#else
  (void)widest;
#endif
}

bool LiteralSetFinder::matches_at(const char* p, const std::string& needle) const {
  if (!ci_) return std::memcmp(p, needle.data(), needle.size()) == 0;
  // Only the text is folded, because the constructor already lower-cased the needle. The caller
  // must have checked that needle.size() bytes are readable at p.
  for (std::size_t i = 0; i < needle.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(p[i])) != static_cast<unsigned char>(needle[i])) return false;
  return true;
}

std::uint8_t LiteralSetFinder::buckets_at(const char* p) const {
  std::uint8_t bits = 0xff;
  for (std::size_t j = 0; j < fingerprint_; ++j) {
    const auto c = static_cast<unsigned char>(p[j]);
    // A bucket survives only if both halves of every fingerprint byte allow it. This reads
    // fingerprint_ bytes from p, which must lie inside the text.
    bits &= static_cast<std::uint8_t>(masks_[j].lo[c & 0x0f] & masks_[j].hi[c >> 4]);
  }
  return bits;
}

std::optional<LiteralSetFinder::Hit> LiteralSetFinder::confirm(std::string_view hay, std::size_t start,
                                                               unsigned bits) const {
  std::optional<std::uint32_t> best;
  for (unsigned rest = bits & 0xffu; rest != 0; rest &= rest - 1) {
    for (const std::uint32_t i : buckets_[static_cast<std::size_t>(__builtin_ctz(rest))]) {
      // Indices rise within a bucket, so nothing further in it can beat the needle already found
      // in another bucket.
      if (best && i >= *best) break;
      const std::string& n = needles_[i];
      // Fingerprints cover only the shortest needle's length at most, so a longer needle may still
      // run past the end of the text. start must not exceed hay.size(), or the subtraction wraps.
      if (n.size() <= hay.size() - start && matches_at(hay.data() + start, n)) {
        best = i;
        break;
      }
    }
  }
  if (!best) return std::nullopt;
  // The earliest given needle wins, not the longest: "ab" before "abc" yields a hit of length 2 on
  // "abcd", the reverse order one of length 3.
  return Hit{start, start + needles_[*best].size()};
}

std::optional<LiteralSetFinder::Hit> LiteralSetFinder::find_scalar(std::string_view hay, std::size_t at) const {
  if (hay.size() < min_len_) return std::nullopt;
  const std::size_t last = hay.size() - min_len_;
  // The vector loop may have passed `last` already: 32 bytes with one-byte needles leave `at` at
  // 32 and `last` at 31, so nothing is tested twice.
  for (std::size_t s = at; s <= last; ++s) {
    const std::uint8_t bits = buckets_at(hay.data() + s);
    if (bits == 0) continue;
    if (auto hit = confirm(hay, s, bits)) return hit;
  }
  return std::nullopt;
}

std::optional<LiteralSetFinder::Hit> LiteralSetFinder::find(std::string_view hay, std::size_t at) const {
  // The first test protects the subtraction in the second from wrapping.
  if (at > hay.size() || hay.size() - at < min_len_) return std::nullopt;
  std::size_t p = at;
#if defined(RAVLIN_LITERAL_SET_X86)
  std::optional<Hit> hit;
  if (scan_ == Scan::Avx2) {
    switch (fingerprint_) {
      case 1:
        hit = scan_avx2<1>(*this, hay, p);
        break;
      case 2:
        hit = scan_avx2<2>(*this, hay, p);
        break;
      default:
        hit = scan_avx2<3>(*this, hay, p);
        break;
    }
  } else if (scan_ == Scan::Ssse3) {
    switch (fingerprint_) {
      case 1:
        hit = scan_ssse3<1>(*this, hay, p);
        break;
      case 2:
        hit = scan_ssse3<2>(*this, hay, p);
        break;
      default:
        hit = scan_ssse3<3>(*this, hay, p);
        break;
    }
  }
  if (hit) return hit;
#endif
  // Starts before p have been ruled out by now; with the scalar scan p is still `at`, so this
  // covers the whole search.
  return find_scalar(hay, p);
}

}  // namespace ravlin::tovik::grep
