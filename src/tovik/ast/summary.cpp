#include "tovik/ast/summary.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "utils/lines.hpp"
#include "utils/text.hpp"

namespace ravlin::tovik::ast::summary {
namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate(std::uint64_t value) { return value > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(value); }

// Line numbers are 1-based rows; every sum saturates instead of wrapping.
std::uint32_t line_of_row(std::uint32_t row) { return saturate(std::uint64_t{row} + 1); }

std::uint32_t span_of(std::uint32_t start_line, std::uint32_t end_line) {
  return end_line < start_line ? 0 : saturate(std::uint64_t{end_line} - start_line + 1);
}

enum KindFlag : std::uint8_t { kComment = 1, kGrouped = 2, kElidable = 4 };

// Per grammar symbol, whether its kind is the language's comment, grouped or
// elidable kind. Several symbols can share one kind text, so the table is
// built from the names. Built once per language; read-only afterwards.
const std::vector<std::uint8_t>& kind_flags(SupportLang lang, const TSLanguage* grammar) {
  static std::array<std::once_flag, SupportLang::count> once;
  static std::array<std::vector<std::uint8_t>, SupportLang::count> tables;
  std::call_once(once[lang.index()], [&] {
    std::optional<std::string_view> comment = comment_kind(lang);
    std::span<const std::string_view> grouped = grouped_kinds(lang);
    std::vector<std::uint8_t>& flags = tables[lang.index()];
    flags.assign(ts_language_symbol_count(grammar), 0);
    for (std::uint32_t symbol = 0; symbol < flags.size(); ++symbol) {
      const char* name = ts_language_symbol_name(grammar, static_cast<TSSymbol>(symbol));
      if (name == nullptr) continue;
      std::string_view kind(name);
      if (comment && kind == *comment) flags[symbol] |= kComment;
      if (std::ranges::find(grouped, kind) != grouped.end()) flags[symbol] |= kGrouped;
      if (is_elidable_kind(lang, kind)) flags[symbol] |= kElidable;
    }
  });
  return tables[lang.index()];
}

struct Limits {
  std::uint32_t min_body_lines;
  std::uint32_t min_comment_lines;
};

// Turns a finished run of grouped statements into a candidate: everything
// strictly between its first and its last member.
void flush_groupable_run(const std::optional<TSNode>& first, const std::optional<TSNode>& last, std::size_t count,
                         std::uint32_t min_body_lines, ElidableForest& forest, std::optional<std::size_t> parent) {
  if (count < 2 || !first || !last) return;
  TSPoint first_end = ts_node_end_point(*first);
  std::uint32_t run_start = line_of_row(ts_node_start_point(*first).row);
  std::uint32_t run_end = line_of_row(ts_node_end_point(*last).row);
  if (span_of(run_start, run_end) < min_body_lines) return;
  // A member that ends at column 0 ends with the line before (its newline).
  std::uint64_t a = first_end.column == 0 && first_end.row > 0 ? first_end.row : line_of_row(first_end.row);
  std::uint64_t b = std::uint64_t{line_of_row(ts_node_start_point(*last).row)} - 1;
  if (a < b) forest.push(parent, saturate(a + 1), saturate(b));
}

class ForestCollector {
 public:
  // With `outermost_only`, only candidates outside every other are
  // collected (all an outline without unfolding shows): below a candidate
  // nothing more is looked at.
  ForestCollector(SupportLang lang, const std::vector<std::uint8_t>& flags, Limits limits, ElidableForest& forest,
                  TSNode root, bool outermost_only)
      : flags_(flags),
        limits_(limits),
        forest_(forest),
        has_grouped_(!grouped_kinds(lang).empty()),
        outermost_only_(outermost_only),
        children_(ts_tree_cursor_new(root)) {}
  ~ForestCollector() { ts_tree_cursor_delete(&children_); }
  ForestCollector(const ForestCollector&) = delete;
  ForestCollector& operator=(const ForestCollector&) = delete;

  // Fills the forest for `root` and everything below it. The walk is a
  // preorder with an explicit stack, so deeply nested input cannot exhaust
  // the call stack; candidates are pushed in the same order a recursive walk
  // would push them.
  void collect_elidable_tree(TSNode root) {
    TSTreeCursor cursor = ts_tree_cursor_new(root);
    std::vector<std::optional<std::size_t>> parents;  // for the children of each open node
    Visit visit = visit_node(root, std::nullopt);
    while (true) {
      if (visit.descend && ts_tree_cursor_goto_first_child(&cursor)) {
        parents.push_back(visit.parent_for_children);
      } else {
        bool moved = false;
        while (!(moved = ts_tree_cursor_goto_next_sibling(&cursor))) {
          if (parents.empty() || !ts_tree_cursor_goto_parent(&cursor)) break;
          parents.pop_back();
        }
        if (!moved || parents.empty()) break;
      }
      visit = visit_node(ts_tree_cursor_current_node(&cursor), parents.back());
    }
    ts_tree_cursor_delete(&cursor);
  }

 private:
  struct Visit {
    bool descend;
    std::optional<std::size_t> parent_for_children;
  };

  std::uint8_t flags_of(TSNode node) const {
    TSSymbol symbol = ts_node_symbol(node);
    return symbol < flags_.size() ? flags_[symbol] : 0;
  }

  Visit visit_node(TSNode node, std::optional<std::size_t> parent) {
    std::uint32_t start = line_of_row(ts_node_start_point(node).row);
    std::uint32_t end = line_of_row(ts_node_end_point(node).row);
    std::uint32_t span = span_of(start, end);
    std::uint8_t flags = flags_of(node);

    // A long comment keeps its first two lines and its last one; nothing
    // inside a comment is looked at.
    if (flags & kComment) {
      if (span >= limits_.min_comment_lines && std::uint64_t{start} + 2 <= std::uint64_t{end} - 1) {
        forest_.push(parent, start + 2, end - 1);
      }
      return {false, parent};
    }

    // A long body keeps its first and last line and holds what is found inside.
    if ((flags & kElidable) && span >= limits_.min_body_lines && std::uint64_t{start} + 1 <= std::uint64_t{end} - 1) {
      parent = forest_.push(parent, start + 1, end - 1);
      if (outermost_only_) return {false, parent};
    }

    if (has_grouped_) collect_runs(node, parent);
    return {true, parent};
  }

  // Runs of grouped statements among the direct children, named or not; any
  // other child (a comment, a punctuation token) ends a run.
  void collect_runs(TSNode node, std::optional<std::size_t> parent) {
    ts_tree_cursor_reset(&children_, node);
    if (!ts_tree_cursor_goto_first_child(&children_)) return;
    std::optional<TSNode> first;
    std::optional<TSNode> last;
    std::size_t count = 0;
    do {
      TSNode child = ts_tree_cursor_current_node(&children_);
      if (flags_of(child) & kGrouped) {
        if (!first) first = child;
        last = child;
        ++count;
      } else {
        flush_groupable_run(first, last, count, limits_.min_body_lines, forest_, parent);
        first.reset();
        last.reset();
        count = 0;
      }
    } while (ts_tree_cursor_goto_next_sibling(&children_));
    flush_groupable_run(first, last, count, limits_.min_body_lines, forest_, parent);
  }

  const std::vector<std::uint8_t>& flags_;
  Limits limits_;
  ElidableForest& forest_;
  bool has_grouped_;
  bool outermost_only_;
  TSTreeCursor children_;
};

// Opens left-out regions from the outside in, breadth first, while fewer than
// `target_lines` lines show and no opening pushes the outline past `max_lines`.
void unfold(const ElidableForest& forest, std::vector<bool>& chosen, std::uint32_t total_lines,
            std::uint32_t target_lines, std::uint32_t max_lines) {
  auto node_span = [&](std::size_t i) { return span_of(forest.nodes[i].start_line, forest.nodes[i].end_line); };
  std::uint64_t hidden = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (chosen[i]) hidden += node_span(i);
  }
  std::uint32_t shown = total_lines > hidden ? static_cast<std::uint32_t>(total_lines - hidden) : 0;

  std::deque<std::size_t> queue(forest.roots.begin(), forest.roots.end());
  while (shown < target_lines && !queue.empty()) {
    std::size_t i = queue.front();
    queue.pop_front();
    if (!chosen[i]) continue;
    std::uint64_t children_span = 0;
    for (std::size_t c : forest.nodes[i].children) children_span += node_span(c);
    std::uint64_t gain = node_span(i) > children_span ? node_span(i) - children_span : 0;
    std::uint32_t opened = saturate(shown + gain);
    if (opened > max_lines) continue;
    chosen[i] = false;
    for (std::size_t c : forest.nodes[i].children) {
      chosen[c] = true;
      queue.push_back(c);
    }
    shown = opened;
  }
}

struct LineRange {
  std::uint32_t start;
  std::uint32_t end;
};

// The chosen ranges cut to the text, sorted, with overlapping and touching
// ranges merged.
std::vector<LineRange> merged_ranges(const ElidableForest& forest, const std::vector<bool>& chosen,
                                     std::uint32_t total_lines) {
  std::vector<LineRange> ranges;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (!chosen[i]) continue;
    const ElidableNode& node = forest.nodes[i];
    if (node.start_line > node.end_line || node.start_line > total_lines) continue;
    ranges.push_back({node.start_line, std::min(node.end_line, total_lines)});
  }
  std::ranges::sort(ranges, [](const LineRange& a, const LineRange& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  std::vector<LineRange> merged;
  for (const LineRange& r : ranges) {
    if (!merged.empty() && std::uint64_t{r.start} <= std::uint64_t{merged.back().end} + 1) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

void push_segment(std::vector<SummarySegment>& segments, std::string_view kind, std::uint32_t start_line,
                  std::uint32_t end_line, std::span<const std::string_view> lines) {
  SummarySegment segment{
      .kind = std::string(kind), .text = std::nullopt, .start_line = start_line, .end_line = end_line};
  if (kind == kKept) {
    std::size_t size = lines.empty() ? 0 : lines.size() - 1;
    for (std::string_view line : lines) size += line.size();
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text.append(lines[i]);
    }
    segment.text = std::move(text);
  }
  segments.push_back(std::move(segment));
}

// Cuts lines 1..total_lines into alternating kept and elided runs.
std::vector<SummarySegment> build_segments(const std::vector<std::string_view>& lines, std::uint32_t total_lines,
                                           const std::vector<LineRange>& elided) {
  std::vector<SummarySegment> segments;
  auto kept_lines = [&](std::uint32_t from, std::uint32_t to) {
    std::size_t begin = std::min<std::size_t>(from - 1, lines.size());
    std::size_t end = std::min<std::size_t>(to, lines.size());
    return std::span<const std::string_view>(lines.data() + begin, end - begin);
  };
  std::uint32_t next = 1;  // first line not yet in a segment
  for (const LineRange& r : elided) {
    std::uint32_t start = std::max<std::uint32_t>(r.start, next);
    if (start > r.end) continue;
    if (start > next) push_segment(segments, kKept, next, start - 1, kept_lines(next, start - 1));
    push_segment(segments, kElided, start, r.end, {});
    if (r.end == total_lines) return segments;
    next = r.end + 1;
  }
  push_segment(segments, kKept, next, total_lines, kept_lines(next, total_lines));
  return segments;
}

Result<const TSLanguage*> loadable_grammar(SupportLang lang) {
  const TSLanguage* grammar = lang.grammar();
  if (grammar == nullptr) {
    return fail("no tree-sitter grammar for {} ({}) is part of this build", lang.canonical_name(),
                lang.grammar_entry());
  }
  return grammar;
}

}  // namespace

std::size_t ElidableForest::push(std::optional<std::size_t> parent, std::uint32_t start_line, std::uint32_t end_line) {
  std::size_t index = nodes.size();
  nodes.push_back(ElidableNode{.children = {}, .start_line = start_line, .end_line = end_line});
  if (parent) {
    nodes[*parent].children.push_back(index);
  } else {
    roots.push_back(index);
  }
  return index;
}

SummaryResult unparsed_result(std::string_view source, std::uint32_t total_lines) {
  SummaryResult result;
  result.total_lines = total_lines;
  if (!source.empty()) {
    result.segments.push_back(SummarySegment{
        .kind = std::string(kKept), .text = std::string(source), .start_line = 1, .end_line = total_lines});
  }
  return result;
}

Result<SummaryResult> summarize_code(const SummaryRequest& request) {
  std::string_view source = request.source;
  if (source.empty()) return unparsed_result(source, 0);

  std::vector<std::string_view> lines = utils::split_lines(source, utils::CarriageReturn::BeforeLineFeed);
  std::uint32_t total_lines = saturate(lines.size());

  std::optional<SupportLang> lang;
  std::string_view explicit_language = request.language ? utils::trim_unicode(*request.language) : "";
  std::string_view path = request.path ? utils::trim_unicode(*request.path) : "";
  if (!explicit_language.empty()) {
    lang = SupportLang::from_alias(explicit_language);
  } else if (!path.empty()) {
    lang = language::from_extension(path);
  }
  // The parser takes 32-bit lengths; a larger text is shown whole.
  if (!lang || source.size() > kMaxU32) return unparsed_result(source, total_lines);

  const TSLanguage* grammar = TRY(loadable_grammar(*lang));
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), &ts_parser_delete);
  if (!ts_parser_set_language(parser.get(), grammar)) {
    return fail("Incompatible language version {}. Expected minimum {}, maximum {}", ts_language_abi_version(grammar),
                TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION, TREE_SITTER_LANGUAGE_VERSION);
  }
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
      ts_parser_parse_string_encoding(parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size()),
                                      TSInputEncodingUTF8),
      &ts_tree_delete);
  if (!tree) return unparsed_result(source, total_lines);
  TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) return unparsed_result(source, total_lines);

  Limits limits{
      .min_body_lines = std::max<std::uint32_t>(request.min_body_lines.value_or(4), 2),
      .min_comment_lines = std::max<std::uint32_t>(request.min_comment_lines.value_or(6), 4),
  };
  std::uint32_t target_lines = request.target_lines.value_or(0);
  std::uint32_t max_lines = request.max_lines.value_or(saturate(std::uint64_t{target_lines} * 2));

  ElidableForest forest;
  {
    // Without unfolding only the outermost candidates are ever chosen.
    const bool outermost_only = target_lines == 0;
    ForestCollector collector(*lang, kind_flags(*lang, grammar), limits, forest, root, outermost_only);
    collector.collect_elidable_tree(root);
  }

  std::vector<bool> chosen(forest.nodes.size(), false);
  for (std::size_t root_index : forest.roots) chosen[root_index] = true;
  if (target_lines > 0 && !forest.roots.empty()) unfold(forest, chosen, total_lines, target_lines, max_lines);

  std::vector<LineRange> elided = merged_ranges(forest, chosen, total_lines);
  SummaryResult result;
  result.segments = build_segments(lines, total_lines, elided);
  result.language = std::string(lang->canonical_name());
  result.total_lines = total_lines;
  result.parsed = true;
  result.elided = !elided.empty();
  return result;
}

}  // namespace ravlin::tovik::ast::summary
