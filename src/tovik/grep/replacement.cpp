/*
 * Parses replacement text once into literal and reference pieces, then replays them for each
 * match. Names and numbers are resolved to group indexes against the matcher at construction, so
 * the captures given later must come from a matcher with the same groups.
 */
#include "tovik/grep/replacement.hpp"

#include "tovik/grep/args.hpp"

namespace ravlin::tovik::grep {
namespace {

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

Replacement::Replacement(std::string_view text, const Matcher& matcher) {
  std::string literal;
  // Stores the literal text gathered so far before the reference, which keeps the pieces in order.
  // The clear is needed because a moved-from string has no specified content.
  auto add_reference = [&](std::string_view name) {
    pieces_.push_back(Piece{std::move(literal), std::nullopt, false});
    literal.clear();
    Piece ref;
    ref.reference = true;
    const bool numeric = !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
    if (numeric) {
      auto n = args::parse_unsigned(name);
      // A number that does not parse or is too high leaves the group unset: with three groups,
      // "$3" yields nothing.
      if (auto* v = std::get_if<std::uint64_t>(&n); v && *v < matcher.captures_len())
        ref.group = static_cast<std::size_t>(*v);
    } else {
      ref.group = matcher.capture_index(name);
    }
    pieces_.push_back(std::move(ref));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '$' || i + 1 >= text.size()) {
      literal += c;
      ++i;
      continue;
    }
    const char d = text[i + 1];
    if (d == '$') {
      literal += '$';
      i += 2;
      continue;
    }
    if (d == '{') {
      const std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        literal += '$';
        ++i;
        continue;
      }
      add_reference(text.substr(i + 2, close - (i + 2)));
      i = close + 1;
      continue;
    }
    // Takes the longest name, so "$1a" asks for a group named "1a", while "${1}a" is group 1
    // followed by "a".
    std::size_t j = i + 1;
    while (j < text.size() && is_name_byte(text[j])) ++j;
    if (j == i + 1) {
      literal += '$';
      ++i;
      continue;
    }
    add_reference(text.substr(i + 1, j - (i + 1)));
    i = j;
  }
  if (!literal.empty()) pieces_.push_back(Piece{std::move(literal), std::nullopt, false});
}

// The haystack must be the text the captures were taken from, as their offsets index into it.
void Replacement::append_to(std::string& out, std::string_view haystack, const Captures& caps) const {
  for (const auto& p : pieces_) {
    if (!p.reference) {
      out += p.literal;
      continue;
    }
    if (!p.group) continue;
    if (auto m = caps.get(*p.group)) out.append(haystack.substr(m->start, m->end - m->start));
  }
}

}  // namespace ravlin::tovik::grep
