#pragma once
// Fast byte and literal search used by the line searcher: counting line
// terminators, finding one of two bytes, and finding a literal by its rarest
// byte (memchr-speed scanning, then a comparison at the aligned position).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ravlin::tovik::grep {

inline constexpr std::size_t npos = std::string_view::npos;

// Number of bytes equal to `byte` in [data, data + len).
std::size_t count_byte(const char* data, std::size_t len, char byte);

// Position of the first byte equal to a or b in hay[at..], or npos.
std::size_t find_byte2(std::string_view hay, std::size_t at, char a, char b);

// Finds one literal, case-sensitively or with ASCII case folding.
class LiteralFinder {
 public:
  // `needle` must not be empty. With ascii_case_insensitive, ASCII letters
  // match either case and every other byte matches itself.
  LiteralFinder(std::string needle, bool ascii_case_insensitive);

  // Start of the first occurrence at or after `at`, or npos.
  std::size_t find(std::string_view hay, std::size_t at) const;

  std::size_t size() const { return needle_.size(); }
  const std::string& needle() const { return needle_; }
  bool case_insensitive() const { return ci_; }

 private:
  bool matches_at(const char* p) const;

  // Scans for the two rare bytes at once (both cases of each when
  // case-insensitive), so that few positions are compared in full.
  std::size_t find_pair(std::string_view hay, std::size_t at) const;

  std::string needle_;  // lower-cased when case-insensitive
  bool ci_;
  std::size_t rare_index_;
  char rare_a_;
  char rare_b_;
  // The second rarest position, when the needle has two bytes or more.
  std::size_t rare2_index_ = 0;
  char rare2_a_ = 0;
  char rare2_b_ = 0;
  bool pair_ = false;
};

// Rough frequency rank of a byte in source code and prose (higher is more
// common); used to pick the byte a literal search scans for.
int byte_frequency_rank(unsigned char b);

}  // namespace ravlin::tovik::grep
