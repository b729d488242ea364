#pragma once
// Finds the first place where any of several literals occurs: the search for
// an alternation of words, or for several fixed strings, that a regular
// expression engine would otherwise walk byte by byte.
//
// Each literal falls into one of eight buckets. A position is a candidate
// when its first (up to) three bytes could begin a literal of some bucket;
// the test takes two table look-ups per byte, one by its low and one by its
// high half, and runs over 16 or 32 positions at once where the processor
// has byte shuffles (SSSE3, AVX2; chosen when the finder is built). Only the
// literals of a candidate's buckets are then compared in full.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::tovik::grep {

class LiteralSetFinder {
 public:
  struct Hit {
    std::size_t start = 0;
    std::size_t end = 0;
  };

  // The widest scan a finder may use (the processor may offer less).
  enum class Scan { Scalar, Ssse3, Avx2 };

  // `needles` must not be empty, nor hold an empty needle. With
  // ascii_case_insensitive, ASCII letters match either case and every other
  // byte matches itself.
  LiteralSetFinder(std::vector<std::string> needles, bool ascii_case_insensitive, Scan widest = Scan::Avx2);

  // The occurrence with the smallest start at or after `at` (of the needles
  // found there, the first one given), or nothing.
  std::optional<Hit> find(std::string_view hay, std::size_t at) const;

  std::size_t size() const { return needles_.size(); }
  Scan scan() const { return scan_; }

  // Masks of one fingerprint position, by the low and the high half of a
  // byte: bit b is set when a needle of bucket b may have that half there.
  struct Masks {
    alignas(16) std::array<std::uint8_t, 16> lo{};
    alignas(16) std::array<std::uint8_t, 16> hi{};
  };

  // Used by the vector scans: the buckets a start position may belong to.
  std::uint8_t buckets_at(const char* p) const;
  // The first needle of the buckets in `bits` found at `start`.
  std::optional<Hit> confirm(std::string_view hay, std::size_t start, unsigned bits) const;

  const std::array<Masks, 3>& masks() const { return masks_; }
  std::size_t fingerprint() const { return fingerprint_; }

 private:
  std::optional<Hit> find_scalar(std::string_view hay, std::size_t at) const;
  bool matches_at(const char* p, const std::string& needle) const;

  std::vector<std::string> needles_;  // lower-cased when case-insensitive
  bool ci_;
  std::size_t min_len_;
  std::size_t fingerprint_;                            // bytes tested per position: 1 to 3
  std::array<std::vector<std::uint32_t>, 8> buckets_;  // needle indices, in order
  std::array<Masks, 3> masks_{};
  Scan scan_ = Scan::Scalar;
};

}  // namespace ravlin::tovik::grep
