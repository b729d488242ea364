#include "tovik/grep/literal.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

namespace ravlin::tovik::grep {
namespace {

// The first start at or after `at` where `needle` is found, comparing ASCII
// letters without case when asked: the plain definition the finder must meet.
std::size_t naive_find(std::string_view hay, std::string_view needle, std::size_t at, bool ci) {
  const auto fold = [&](char c) { return ci ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c; };
  for (std::size_t p = at; p + needle.size() <= hay.size(); ++p) {
    bool same = true;
    for (std::size_t i = 0; i < needle.size() && same; ++i) same = fold(hay[p + i]) == fold(needle[i]);
    if (same) return p;
  }
  return npos;
}

// Random texts over a small alphabet (so that partial matches abound) with
// needles of every length up to 9, every start position, both case modes:
// the SIMD scans must agree with the plain search at every buffer edge.
TEST(LiteralFinder, AgreesWithAPlainSearchEverywhere) {
  std::mt19937 rng(7);
  const std::string alphabet = "aAbBzZ.\xC3\xA9";
  const auto pick = [&](std::size_t len) {
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string needle = pick(1 + rng() % 9);
    const std::string hay = pick(rng() % 80);
    for (bool ci : {false, true}) {
      const LiteralFinder finder(needle, ci);
      for (std::size_t at = 0; at <= hay.size() + 1; ++at) {
        ASSERT_EQ(finder.find(hay, at), naive_find(hay, needle, at, ci))
            << "needle '" << needle << "' in '" << hay << "' from " << at << (ci ? " ignoring case" : "");
      }
    }
  }
}

TEST(LiteralFinder, FindsAtTheVeryEndOfALongText) {
  std::string hay(1000, 'x');
  hay += "Sherlock";
  const LiteralFinder finder("sherLOCK", true);
  EXPECT_EQ(finder.find(hay, 0), 1000u);
  EXPECT_EQ(finder.find(hay, 1001), npos);
  EXPECT_EQ(finder.find(hay.substr(0, hay.size() - 1), 0), npos);
}

}  // namespace
}  // namespace ravlin::tovik::grep
