/*
 * Formats doc text, computes type numbers and stores named types by id, where an empty entry marks
 * a definition still being built.
 */
#include "wire/types.hpp"

#include <algorithm>

namespace ravlin::wire {

std::string doc_text(std::string_view plain) {
  if (plain.empty()) return {};
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = plain.find('\n', start);
    const std::string_view line = plain.substr(start,
                                               nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Empty lines get no blank but keep their newline, so "a\n\nb" becomes " a\n\n b".
    if (!line.empty()) {
      out += ' ';
      out += line;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// Fills the placeholder left by reserve, or replaces an earlier definition with the same id.
void TypeCollection::define(NamedType type) {
  const TypeId id = type.id;
  types_[id] = std::move(type);
}

// Null also for a reserved but unfinished type, although contains is true for it.
const NamedType* TypeCollection::find(const TypeId& id) const {
  auto it = types_.find(id);
  if (it == types_.end() || !it->second) return nullptr;
  return &*it->second;
}

// If finished types share a name, the one with the lowest number wins, as the map orders ids by
// name, then number.
const NamedType* TypeCollection::find(std::string_view name) const {
  for (const auto& [id, type] : types_) {
    if (id.name == name && type) return &*type;
  }
  return nullptr;
}

std::vector<const NamedType*> TypeCollection::definitions() const {
  std::vector<const NamedType*> out;
  for (const auto& [id, type] : types_) {
    if (type) out.push_back(&*type);
  }
  std::stable_sort(out.begin(), out.end(), [](const NamedType* a, const NamedType* b) { return a->id < b->id; });
  return out;
}

std::uint64_t type_number(std::string_view name, std::string_view location) {
  // FNV-1a over the name, a separator and the place of definition.
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(name);
  // The explicit length keeps the NUL byte, which separates "ab", "c" from "a", "bc".
  mix(std::string_view("\0", 1));
  mix(location);
  return h;
}

}  // namespace ravlin::wire
