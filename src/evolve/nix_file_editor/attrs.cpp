// Attribute edits: one value at a path (set_value) and several keys of the
// set at a path (set_attrs).

#include <fmt/format.h>

#include "evolve/nix_file_editor/edits.hpp"
#include "evolve/nix_file_editor/locate.hpp"
#include "evolve/nix_file_editor/render.hpp"
#include "logging/log.hpp"
#include "nix_syntax/syntax.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::nix_file_editor {

namespace {

constexpr std::string_view kNixSourceAsString =
    "The value is Nix source serialized as a string; inserting it would produce a quoted string literal, not the "
    "expression you intend. Pass structured JSON instead: objects become attrsets and arrays become lists.";

// Values may hold anything a user or a model typed, secrets included: log
// lines name their size, never their text.
std::string for_log(std::string_view rendered) { return fmt::format("<{} bytes>", rendered.size()); }

// A string that holds a complete Nix list or set is almost certainly meant
// as that list or set, not as text.
bool is_nix_source_string(const wire::Value& value) {
  if (!value.is_string()) return false;
  std::string_view text = utils::trim_unicode(value.get_ref<const std::string&>());
  if (text.empty()) return false;
  bool list = text.front() == '[' && text.back() == ']';
  bool set = text.front() == '{' && text.back() == '}';
  // Brackets alone do not decide it: {name} has the braces but is no complete Nix expression, so
  // it stays ordinary text, while [ 1 2 ] parses and is refused by set_value.
  return (list || set) && nix_syntax::parse_nix(text).has_value();
}

// Splits at each '.' but, unlike canonical_segments, keeps quotes, blanks and empty pieces,
// because joined turns the pieces back into source to be written. Even an empty path gives one
// piece, so set_value can subtract one from the count. The views point into `path`, which must
// outlive them.
std::vector<std::string_view> raw_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    segments.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return segments;
    start = dot + 1;
  }
}

std::string joined(std::span<const std::string_view> segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '.';
    out += segments[i];
  }
  return out;
}

// Adds `remainder = rendered;` just before the closing brace of an existing
// set literal.
Result<std::string> insert_into_set(std::string_view text, const Node& set, std::string_view prefix,
                                    std::string_view remainder, std::string_view rendered) {
  if (!is_char_boundary(text, set.start()) || !is_char_boundary(text, set.end())) {
    return fail("Attrset text range was out of bounds");
  }
  std::string_view set_text = text.substr(set.start(), set.end() - set.start());
  std::size_t brace = set_text.rfind('}');
  if (brace == std::string_view::npos) return fail("Existing attrset literal had no closing '}' token");
  std::string insertion;
  // On one line the new binding goes right before the brace with a blank behind it: { a = 1; }
  // becomes { a = 1; b = 2; }.
  if (set_text.find('\n') == std::string_view::npos) {
    insertion = fmt::format("{} = {}; ", remainder, rendered);
  } else {
    // The blanks before the brace stay and now indent the new key, so the insertion adds just two
    // more, then a newline and the same indentation for the brace. With a brace indented by 2, the
    // key gets 4 and the brace is back at 2.
    std::size_t line_start = set_text.substr(0, brace).rfind('\n') + 1;
    std::string_view indent = leading_whitespace(set_text.substr(line_start, brace - line_start));
    insertion = fmt::format("  {} = {};\n{}", remainder, rendered, indent);
  }
  logging::info(kLogTarget, "Inserting '{} = {}' inside existing attrset '{}'", remainder, for_log(rendered), prefix);
  std::size_t at = set.start() + brace;
  return splice(text, at, at, insertion);
}

// The indentation for a key added to a set literal: that of its first
// indented line that is not blank and not just a brace; four spaces if none.
std::string key_indentation(std::string_view set_text) {
  for (const std::string_view line : utils::lines(set_text, utils::CarriageReturn::AtEveryLineEnd)) {
    std::string_view trimmed = utils::trim_unicode(line);
    bool skip = trimmed.empty() || trimmed == "{" || trimmed.starts_with('}');
    std::string_view indent = leading_whitespace(line);
    if (!skip && !indent.empty()) return std::string(indent.size(), ' ');
  }
  return std::string(4, ' ');
}

}  // namespace

// Lets the parser judge the path: it is set into a tiny probe text, and the tree must come out as
// exactly the one binding the probe was meant to hold. A path that closes the binding or opens
// another changes that shape and is refused.
Result<void> check_attribute_path(std::string_view path) {
  auto invalid = [&] {
    return fail(
        "Invalid attribute path '{}': write names separated by '.', each an identifier or a double-quoted string "
        "without interpolation",
        path);
  };
  std::string_view trimmed = utils::trim_unicode(path);
  if (trimmed.empty()) return invalid();
  std::string probe = fmt::format("{{ {} = null; }}", path);
  SyntaxTree tree = SyntaxTree::parse(probe);
  if (tree.first_error()) return invalid();
  std::vector<Node> top = tree.root().children();
  if (top.size() != 1 || !top[0].is_attrset() || top[0].kind() != "attrset_expression" || top[0].start() != 0 ||
      top[0].end() != probe.size()) {
    return invalid();
  }
  std::vector<Node> bindings = top[0].bindings();
  // A path such as a = 1; b would parse, but as two bindings.
  if (bindings.size() != 1 || !bindings[0].is_binding()) return invalid();
  auto attrpath = bindings[0].field("attrpath");
  auto value = bindings[0].binding_value();
  if (!attrpath || attrpath->text() != trimmed || !value || value->text() != "null") return invalid();
  // Names computed by ${...}, alone or inside a string, parse as well; they are refused because
  // what they name is known only when Nix evaluates them.
  for (const Node& attr : attrpath->children()) {
    if (attr.kind() == "identifier") continue;
    if (attr.kind() != "string_expression") return invalid();
    for (const Node& part : attr.children()) {
      if (part.kind() == "interpolation") return invalid();
    }
  }
  return {};
}

// Tries four places, and the first that fits decides: a binding written with the whole path, the
// value reached through nested sets, the nearest enclosing set, the end of the main set. The first
// two replace and the last two add, so this order keeps an existing definition from being doubled.
Result<std::string> set_value(std::string_view text, std::string_view path, const wire::Value& value) {
  if (is_nix_source_string(value)) return fail(std::string(kNixSourceAsString));
  std::string rendered = TRY(render_nix_value(value));

  // This scan runs before the parse and returns at once, so a flat binding can be replaced even in
  // a text with a syntax error elsewhere.
  if (auto flat = find_assignment_value_range(text, path)) {
    logging::info(kLogTarget, "Replacing scalar assignment for {} at {}..{} with {}", path, flat->start, flat->end,
                  for_log(rendered));
    return splice(text, flat->start, flat->end, rendered);
  }

  SyntaxTree tree = SyntaxTree::parse(text);
  if (auto error = tree.first_error()) {
    return fail(Error(std::move(*error)).add_context("Failed to parse Nix content when setting value"));
  }
  Node root = tree.root();
  if (auto node = find_attrpath_value_node(root, text, path)) {
    logging::info(kLogTarget, "Replacing nested value for {} at {}..{} with {}", path, node->start(), node->end(),
                  for_log(rendered));
    return splice(text, node->start(), node->end(), rendered);
  }

  std::vector<std::string_view> segments = raw_segments(path);
  // Shortens the path from the right, so the innermost existing set wins. For a.b.c in a file with
  // a = { }; the prefix a.b is unbound, then a is found and b.c = ...; goes into its set. A path
  // of one segment skips the loop.
  for (std::size_t n = segments.size() - 1; n >= 1 && segments.size() >= 2; --n) {
    std::string prefix = joined(std::span(segments).first(n));
    auto bound = find_attrpath_value_node(root, text, prefix);
    if (!bound) continue;
    // Nix rejects a.b next to a = cfg; as a second definition, so a prefix bound to anything but a
    // set ends the edit here instead of reaching the append below.
    if (!bound->is_attrset()) {
      return fail(
          "Cannot set '{}': '{}' is already defined and is not an attrset literal. Edit the value of '{}' directly "
          "instead.",
          path, prefix, prefix);
    }
    return insert_into_set(text, *bound, prefix, joined(std::span(segments).subspan(n)), rendered);
  }

  auto end = find_top_level_attrset_end(root);
  if (!end) return fail("Cannot find top-level attribute set to insert scalar attr");
  logging::info(kLogTarget, "{} not found; inserting scalar assignment '{} = {}' at {}", path, path, for_log(rendered),
                *end);
  return splice(text, *end, *end, fmt::format("\n  {} = {};", path, rendered));
}

Result<std::string> set_attrs(std::string_view text, std::string_view path,
                              const std::map<std::string, wire::Value>& attrs) {
  if (attrs.empty()) {
    logging::info(kLogTarget, "No attrs provided for set_attrs at {}; no-op", path);
    return std::string(text);
  }

  // Works in two passes over `current`: keys already written flat as path.key are updated first,
  // and the rest is collected for the set itself. Without the first pass such a key would be
  // written a second time inside the set. `pending` points into `attrs`, which must stay unchanged
  // until the end.
  std::string current(text);
  std::vector<std::pair<std::string, const wire::Value*>> pending;
  for (const auto& [key, value] : attrs) {
    std::string flat_path = fmt::format("{}.{}", path, key);
    if (find_assignment_value_range(current, flat_path)) {
      logging::info(kLogTarget, "Updating flat assignment {} for set_attrs", flat_path);
      current = TRY(set_value(current, flat_path, value));
    } else {
      pending.emplace_back(key, &value);
    }
  }
  if (pending.empty()) return current;

  auto bound = find_assignment_value_range(current, path);
  bool update = bound && utils::trim_unicode(std::string_view(current).substr(bound->start)).starts_with('{');
  if (!update) {
    SyntaxTree tree = SyntaxTree::parse(current);
    if (auto error = tree.first_error()) {
      return fail(Error(std::move(*error)).add_context("Failed to parse Nix content when creating attrset"));
    }
    auto end = find_top_level_attrset_end(tree.root());
    if (!end) return fail("Cannot find top-level attrset end for set_attrs insertion");
    std::string lines;
    for (const auto& [key, value] : pending) {
      if (!lines.empty()) lines += '\n';
      lines += fmt::format("    {} = {};", render_nix_attr_key(key), TRY(render_nix_value(*value)));
    }
    logging::info(kLogTarget, "Creating new attrset for {} at position {}", path, *end);
    return splice(current, *end, *end, fmt::format("\n  {} = {{\n{}\n  }};", path, lines));
  }

  for (const auto& [key, value] : pending) {
    std::string rendered = TRY(render_nix_value(*value));
    // Each splice moves the end of the set, so the range is looked up anew for every key.
    auto range = find_assignment_value_range(current, path);
    if (!range) return fail("set_attrs: lost attrset range during update");
    std::string_view set_text = std::string_view(current).substr(range->start, range->end - range->start);
    if (auto inner = find_assignment_value_range(set_text, key)) {
      // `inner` counts from the start of the set's text: with the set at 10 and the value at 5..6
      // in it, the bytes to replace are 15..16.
      std::size_t start = range->start + inner->start;
      std::size_t end = range->start + inner->end;
      logging::info(kLogTarget, "Updating key {} inside attrset {} at {}..{}", key, path, start, end);
      current = splice(current, start, end, rendered);
      continue;
    }
    std::size_t brace = set_text.rfind('}');
    if (brace == std::string_view::npos) return fail("set_attrs: malformed attrset \u2013 no closing brace");
    std::string insertion = fmt::format("{}{} = {};\n", key_indentation(set_text), render_nix_attr_key(key), rendered);
    std::size_t at = range->start + brace;
    logging::info(kLogTarget, "Inserting key {} into attrset {} at {}", key, path, at);
    current = splice(current, at, at, insertion);
  }
  return current;
}

}  // namespace ravlin::evolve::nix_file_editor
