#pragma once
// Structural outline of a source file: its lines in order, with the inside of
// long bodies, long comments and long runs of imports left out, so a reader
// sees signatures and the first and last line of every body.
//
// The outline is pure: it reads only its input, parses with a parser of its
// own on every call, and may run on any number of threads at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/ast/language.hpp"
#include "utils/error.hpp"

namespace ravlin::tovik::ast::summary {

using language::SupportLang;

inline constexpr std::string_view kKept = "kept";
inline constexpr std::string_view kElided = "elided";

struct SummaryRequest {
  std::string source{};
  // An explicit language name, looked up as an alias.
  std::optional<std::string> language{};
  // Used to find the language when no usable `language` is given.
  std::optional<std::string> path{};
  // Smallest line span of a body or of a run of imports that is left out
  // (absent: 4; below 2 counts as 2).
  std::optional<std::uint32_t> min_body_lines{};
  // Smallest line span of a comment that is shortened (absent: 6; below 4
  // counts as 4).
  std::optional<std::uint32_t> min_comment_lines{};
  // Shown lines to aim for by opening left-out regions; 0 opens none.
  std::optional<std::uint32_t> target_lines{};
  // Upper bound of shown lines while opening (absent: twice target_lines).
  std::optional<std::uint32_t> max_lines{};
};

struct SummarySegment {
  std::string kind;  // kKept or kElided
  // Kept lines joined with "\n", line terminators removed; absent when elided.
  std::optional<std::string> text;
  std::uint32_t start_line = 0;  // 1-based
  std::uint32_t end_line = 0;    // inclusive

  bool operator==(const SummarySegment&) const = default;
};

struct SummaryResult {
  // Runs of lines covering 1..total_lines without gap or overlap; two
  // neighbours never share a kind.
  std::vector<SummarySegment> segments;
  // Canonical name of the language; only in parsed results.
  std::optional<std::string> language;
  std::uint32_t total_lines = 0;
  bool parsed = false;
  bool elided = false;
};

// Outlines the text. Fails only when the language's grammar cannot be loaded
// (not part of this build, or of an ABI version the runtime refuses); no
// language, a syntax error anywhere or an empty text give an unparsed result.
Result<SummaryResult> summarize_code(const SummaryRequest& request);

// The answer when nothing is outlined: the whole source as one kept segment
// (no segment for an empty source).
SummaryResult unparsed_result(std::string_view source, std::uint32_t total_lines);

// Line ranges that may be left out, nested as the syntax nodes that produced
// them. Nodes are numbered in the order they are pushed.
struct ElidableNode {
  std::vector<std::size_t> children;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
};

struct ElidableForest {
  std::vector<ElidableNode> nodes;
  std::vector<std::size_t> roots;

  // Appends a childless node under `parent` (a root without one) and returns
  // its index.
  std::size_t push(std::optional<std::size_t> parent, std::uint32_t start_line, std::uint32_t end_line);
};

// Node kinds of each language that the outline treats specially; a kind is
// compared exactly with the syntax node's kind text.
std::optional<std::string_view> comment_kind(SupportLang lang);
std::span<const std::string_view> grouped_kinds(SupportLang lang);
std::span<const std::string_view> elidable_kinds(SupportLang lang);
bool is_elidable_kind(SupportLang lang, std::string_view kind);

}  // namespace ravlin::tovik::ast::summary
