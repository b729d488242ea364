/*
 * Serves lookups over a copy of the command table's rows, made once on first use. The search by
 * name is binary and so depends on the table keeping its byte order.
 */
#include "commands/index.hpp"

#include <algorithm>
#include <vector>

#include "commands/frame.hpp"

namespace ravlin::commands {

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Async:
      return "async";
    case Mode::AsyncNoArgs:
      return "async with no arguments";
    case Mode::Sync:
      return "sync";
  }
  return "async";
}

std::span<const IndexEntry> command_index() {
  // The rows of the command table, which keeps them in byte order of the names.
  static const std::vector<IndexEntry> index(command_table().entries().begin(), command_table().entries().end());
  // The static vector does not change once built, so spans and entry pointers handed out stay
  // valid.
  return index;
}

const IndexEntry* find_in_index(std::string_view name) {
  const auto index = command_index();
  const auto it = std::lower_bound(index.begin(), index.end(), name,
                                   [](const IndexEntry& e, std::string_view n) { return e.name < n; });
  // The lower bound is the first name not below the one sought, possibly a longer one: "nix" can
  // land on "nix_check", which is no match.
  if (it == index.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace ravlin::commands
