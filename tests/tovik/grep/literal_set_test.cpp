#include "tovik/grep/literal_set.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

namespace ravlin::tovik::grep {
namespace {

using Scan = LiteralSetFinder::Scan;

bool same_at(std::string_view hay, std::size_t p, std::string_view needle, bool ci) {
  if (needle.size() > hay.size() - p) return false;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    const auto a = static_cast<unsigned char>(hay[p + i]);
    const auto b = static_cast<unsigned char>(needle[i]);
    if (ci ? std::tolower(a) != std::tolower(b) : a != b) return false;
  }
  return true;
}

// The plain definition the finder must meet: the smallest start at or after
// `at` where some needle is found, and of the needles found there the first.
std::optional<LiteralSetFinder::Hit> naive_find(std::string_view hay, const std::vector<std::string>& needles,
                                                std::size_t at, bool ci) {
  for (std::size_t p = at; p < hay.size(); ++p)
    for (const auto& n : needles)
      if (same_at(hay, p, n, ci)) return LiteralSetFinder::Hit{p, p + n.size()};
  return std::nullopt;
}

std::string describe(const std::optional<LiteralSetFinder::Hit>& h) {
  return h ? std::to_string(h->start) + ".." + std::to_string(h->end) : "none";
}

// Random texts over a small alphabet (partial matches abound) and sets of one
// to twenty needles (more than the eight buckets, so that buckets are shared)
// of every length up to 7, every start position, both case modes and every
// scan width: the vector scans must agree with the plain search at every
// edge of their blocks and of the text.
TEST(LiteralSetFinder, AgreesWithAPlainSearchEverywhere) {
  std::mt19937 rng(11);
  const std::string alphabet = "aAbBzZ.\xC3\xA9";
  const auto pick = [&](std::size_t len) {
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::string> needles(1 + rng() % 20);
    for (auto& n : needles) n = pick(1 + rng() % 7);
    const std::string hay = pick(rng() % 200);
    for (bool ci : {false, true}) {
      for (Scan scan : {Scan::Scalar, Scan::Ssse3, Scan::Avx2}) {
        const LiteralSetFinder finder(needles, ci, scan);
        for (std::size_t at = 0; at <= hay.size() + 1; ++at) {
          const auto want = naive_find(hay, needles, at, ci);
          const auto got = finder.find(hay, at);
          ASSERT_EQ(describe(got), describe(want))
              << needles.size() << " needles, first '" << needles[0] << "', in '" << hay << "' from " << at
              << (ci ? " ignoring case" : "") << " scan " << static_cast<int>(finder.scan());
        }
      }
    }
  }
}

// Needles that differ only beyond the bytes a position is screened by, and a
// hit in the last bytes of a text longer than several vector blocks.
TEST(LiteralSetFinder, ConfirmsWholeNeedlesUpToTheLastByte) {
  const std::vector<std::string> needles{"Holmes", "Holmesian", "Watson", "Mycroft", "Lestrade", "Moriarty"};
  for (Scan scan : {Scan::Scalar, Scan::Ssse3, Scan::Avx2}) {
    const LiteralSetFinder finder(needles, false, scan);
    std::string hay(1000, 'x');
    hay += "Holmez Watsoo Moriarty";
    const auto hit = finder.find(hay, 0);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->start, 1014u);
    EXPECT_EQ(hit->end, hay.size());
    EXPECT_FALSE(finder.find(hay.substr(0, hay.size() - 1), 0).has_value());
    EXPECT_FALSE(finder.find(hay, 1015).has_value());
  }
}

}  // namespace
}  // namespace ravlin::tovik::grep
