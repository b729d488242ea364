// List edits: appending values to the list at a path and taking them out.

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "evolve/nix_file_editor/edits.hpp"
#include "evolve/nix_file_editor/locate.hpp"
#include "logging/log.hpp"
#include "nix_syntax/syntax.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::nix_file_editor {

namespace {

// Values are Nix source and are joined as they are, with no quoting; an item that is a string must
// bring its own quotes.
std::string join(const std::vector<std::string>& values, std::string_view separator) {
  return fmt::format("{}", fmt::join(values, separator));
}

// ["a", "b"]: the values as log lines show them.
std::string debug_list(const std::vector<std::string>& values) { return fmt::format("{}", values); }

// Compares source text exactly, so git and pkgs.git count as different values.
bool contains(const std::vector<std::string>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Inserts the values before the list's closing bracket, in the list's own
// layout: on the same line for a one-line list, as lines of their own at the
// items' indentation for a multi-line one.
Result<std::string> append_to_list(std::string_view text, const Node& list, const std::vector<std::string>& values) {
  if (!is_char_boundary(text, list.start()) || !is_char_boundary(text, list.end())) {
    return fail("List text range was out of bounds");
  }
  std::string_view list_text = text.substr(list.start(), list.end() - list.start());
  std::size_t bracket = list_text.rfind(']');
  if (bracket == std::string_view::npos) return fail("Existing list node had no closing ']' token");

  if (list_text.find('\n') == std::string_view::npos) {
    // The new items go right behind the last non-blank, and the blank before the bracket is reused
    // or supplied: [ a ] becomes [ a b ], and [] becomes [ b ], since the opening bracket counts
    // as that non-blank.
    std::size_t after = list_text.substr(0, bracket).find_last_not_of(" \t\r\n\v\f");
    after = after == std::string_view::npos ? 0 : after + 1;
    bool space_before_bracket = after < bracket;
    std::string insertion = " " + join(values, " ");
    if (!space_before_bracket) insertion += ' ';
    std::size_t at = list.start() + after;
    return splice(text, at, at, insertion);
  }

  std::size_t closing_start = list_text.substr(0, bracket).rfind('\n') + 1;
  std::string_view closing_line = list_text.substr(closing_start, bracket - closing_start);
  std::string_view closing_indent = leading_whitespace(closing_line);

  // Two spaces deeper than the closing bracket is the fallback; if some line is neither blank nor
  // a lone bracket, the last such line sets the indentation, copied as it stands, tabs included.
  std::string item_indent = std::string(closing_indent) + "  ";
  auto item_line = nix_syntax::last_line_where(list_text.substr(0, bracket), [](std::string_view line) {
    std::string_view trimmed = utils::trim_unicode(line);
    return !trimmed.empty() && trimmed != "[";
  });
  if (item_line) item_indent = std::string(leading_whitespace(*item_line));

  std::string lines;
  for (const std::string& value : values) lines += item_indent + value + "\n";
  // With nothing but blanks before the bracket, whole lines go in at the start of its line and the
  // bracket keeps its indentation: below an item a indented by 4, b gets its own line, also
  // indented by 4.
  if (utils::trim_unicode(closing_line).empty()) {
    std::size_t at = list.start() + closing_start;
    return splice(text, at, at, lines);
  }
  // The bracket shares its line with other text, so that line is broken first and the bracket
  // moves to a line of its own behind the new items.
  std::size_t at = list.start() + bracket;
  return splice(text, at, at, "\n" + lines + std::string(closing_indent));
}

}  // namespace

Result<std::string> add(std::string_view text, std::string_view path, const std::vector<std::string>& values) {
  if (values.empty()) {
    logging::info(kLogTarget, "No values provided for add at {}; no-op", path);
    return std::string(text);
  }
  SyntaxTree tree = SyntaxTree::parse(text);
  if (auto error = tree.first_error()) {
    return fail(Error(std::move(*error)).add_context("Failed to parse Nix content when adding values"));
  }
  Node root = tree.root();
  // Two lookups, because each finds lists the other misses. For x = with pkgs; [ a ]; the value
  // bound to x is the with expression, but the text scan still finds the list inside it. For a.b.c
  // in a = { b = { c = [ ]; }; }; the scan sees only one enclosing set, and the tree lookup
  // supplies the list.
  auto value_node = find_attrpath_value_node(root, text, path);
  auto list = find_list_for_attrpath(root, text, path);

  if (!list) {
    if (!value_node) {
      auto end = find_top_level_attrset_end(root);
      if (!end) return fail("Cannot find top-level attribute set to insert new attr");
      std::string insertion = fmt::format("\n  {} = [ {} ];", path, join(values, " "));
      logging::info(kLogTarget, "{} not found; inserting '{}' at {}", path, insertion, *end);
      return splice(text, *end, *end, insertion);
    }
    // A bound value that is no list, with none found under this path, is left alone; a second
    // binding for the path would be a duplicate definition to Nix.
    if (!value_node->is_list())
      return fail("Cannot add list values to '{}': it already exists and is not a list", path);
    list = value_node;
  }

  logging::debug(kLogTarget, "Found existing list for {}", path);
  std::vector<std::string> items = TRY(extract_package_list(*list));
  std::vector<std::string> accepted;
  for (const std::string& value : values) {
    // Checking `accepted` too keeps a value given twice from being added twice: adding git, git
    // and vim to [ vim ] accepts one git.
    if (contains(items, value) || contains(accepted, value)) {
      logging::info(kLogTarget, "Value {} already present at {}; skipping", value, path);
    } else {
      accepted.push_back(value);
    }
  }
  if (accepted.empty()) {
    logging::info(kLogTarget, "All values already present at {}; no-op", path);
    return std::string(text);
  }
  logging::info(kLogTarget, "Appending values {} to existing list at {}", debug_list(accepted), path);
  return append_to_list(text, *list, accepted);
}

Result<std::string> remove(std::string_view text, std::string_view path, const std::vector<std::string>& values) {
  if (values.empty()) {
    logging::info(kLogTarget, "No values provided for remove at {}; no-op", path);
    return std::string(text);
  }
  SyntaxTree tree = SyntaxTree::parse(text);
  if (auto error = tree.first_error()) {
    return fail(Error(std::move(*error)).add_context("Failed to parse Nix content when removing values"));
  }
  auto list = find_list_for_attrpath(tree.root(), text, path);
  if (!list) {
    logging::info(kLogTarget, "No list found for {} to remove {}; no-op", path, debug_list(values));
    return std::string(text);
  }
  logging::debug(kLogTarget, "Found existing list for removal at {}", path);
  std::vector<std::string> items = TRY(extract_package_list(*list));
  std::vector<std::string> kept;
  for (const std::string& item : items) {
    if (!contains(values, item)) kept.push_back(item);
  }
  // Equal sizes mean that no item matched; returning here spares the list the rewriting below.
  if (kept.size() == items.size()) {
    logging::info(kLogTarget, "None of the requested values were present at {}; no-op", path);
    return std::string(text);
  }
  // Built from the items alone, so a multi-line list becomes one line and comments inside it are
  // dropped. With no items left only blanks stand between the brackets, still a valid empty list.
  std::string replacement = fmt::format("[ {} ]", join(kept, " "));
  logging::info(kLogTarget, "Replacing list at {}..{} with {}", list->start(), list->end(), replacement);
  return splice(text, list->start(), list->end(), replacement);
}

}  // namespace ravlin::evolve::nix_file_editor
