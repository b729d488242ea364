/*
 * Parses a pattern into a tree, walks the tree to gather replacement texts for Perl classes and
 * word boundaries, then splices them into a copy of the pattern. The walkers only append to one
 * shared vector, with spans measured in the original pattern. Text outside those spans, such as
 * quantifiers and group syntax, passes through unchanged.
 */
#include "secrets/re2_ascii.hpp"

#include <algorithm>

namespace ravlin::secrets::re2_ascii {

namespace {

using regex_syntax::AssertionKind;
using regex_syntax::ClassItem;
using regex_syntax::Node;
using regex_syntax::PerlClass;

// The first branch holds where a word starts, the second where one ends. The outer (?:...) keeps
// the alternation from splitting the surrounding pattern and adds no capturing group, so group
// numbers stay the same.
constexpr std::string_view kWordBoundary = "(?:(?<![0-9A-Za-z_])(?=[0-9A-Za-z_])|(?<=[0-9A-Za-z_])(?![0-9A-Za-z_]))";
constexpr std::string_view kNotWordBoundary = "(?:(?<=[0-9A-Za-z_])(?=[0-9A-Za-z_])|(?<![0-9A-Za-z_])(?![0-9A-Za-z_]))";

// The ranges of a Perl class as they stand inside brackets. \s is RE2's: tab,
// line feed, form feed, carriage return and space, without vertical tab.
std::string_view range_text(PerlClass perl, bool negated) {
  // Negated classes are spelled out as complements because the text may join other items in one
  // bracket, where a leading ^ would negate them all. For \D the gap from \x2f to \x3a leaves out
  // exactly 0-9.
  switch (perl) {
    case PerlClass::Digit:
      return negated ? "\\x00-\\x2f\\x3a-\\x{10FFFF}" : "0-9";
    case PerlClass::Space:
      return negated ? "\\x00-\\x08\\x0b\\x0e-\\x1f\\x21-\\x{10FFFF}" : "\\t\\n\\x0c\\r\\x20";
    case PerlClass::Word:
      return negated ? "\\x00-\\x2f\\x3a-\\x40\\x5b-\\x5e\\x60\\x7b-\\x{10FFFF}" : "0-9A-Za-z_";
  }
  return {};
}

}  // namespace

// The item already stands inside brackets, so bare ranges go in: [\w.-] becomes [0-9A-Za-z_.-].
void collect_class_item(const ClassItem& item, std::vector<Replacement>& out) {
  // Literals, ranges, POSIX names and Unicode classes keep their meaning.
  if (item.kind == ClassItem::Kind::Perl) out.emplace_back(item.span, std::string(range_text(item.perl, item.negated)));
}

void collect_class_set(const std::vector<ClassItem>& items, std::vector<Replacement>& out) {
  for (const ClassItem& item : items) collect_class_item(item, out);
}

void collect_ascii_replacements(const Node& node, std::vector<Replacement>& out) {
  switch (node.kind) {
    case Node::Kind::Assertion:
      if (node.assertion == AssertionKind::WordBoundary) out.emplace_back(node.span, std::string(kWordBoundary));
      else if (node.assertion == AssertionKind::NotWordBoundary)
        out.emplace_back(node.span, std::string(kNotWordBoundary));
      return;  // the anchors of line and text stay
    case Node::Kind::Perl:
      // Outside a class the ranges need brackets of their own: \d+ becomes [0-9]+.
      out.emplace_back(node.span, "[" + std::string(range_text(node.perl, node.negated)) + "]");
      return;
    case Node::Kind::Class:
      collect_class_set(node.items, out);
      return;
    case Node::Kind::Group:
    case Node::Kind::LookAround:
    case Node::Kind::Repeat:
    case Node::Kind::Concat:
    case Node::Kind::Alternation:
      for (const Node& child : node.children) collect_ascii_replacements(child, out);
      return;
    case Node::Kind::Empty:
    case Node::Kind::Literal:
    case Node::Kind::AnyChar:
    case Node::Kind::AnyByte:
    case Node::Kind::Unicode:
      return;
  }
}

std::optional<std::string> ascii_rewrite(std::string_view pattern) {
  auto tree = regex_syntax::parse(pattern);
  if (!tree) return std::nullopt;
  std::vector<Replacement> replacements;
  collect_ascii_replacements(*tree, replacements);
  if (replacements.empty()) return std::nullopt;
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) { return a.first.begin < b.first.begin; });
  // Back to front, so the byte offsets of earlier spans stay valid.
  std::string out(pattern);
  // In \d-\w, replacing [3, 5) first leaves [0, 2) valid. This relies on spans that don't overlap.
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it)
    out.replace(it->first.begin, it->first.end - it->first.begin, it->second);
  return out;
}

}  // namespace ravlin::secrets::re2_ascii
