/*
 * Keeps procedures in a map for lookup and their keys in a separate list for registration order;
 * add is the one place that fills both, and nest goes through it. It also holds the check that a
 * call without input carries null.
 */
#include "orpc/router.hpp"

#include <fmt/format.h>

#include "utils/panic.hpp"

namespace ravlin::orpc {

namespace {

wire::ReadResult<void> read_null(wire::Reader& in) {
  auto found = TRY(in.scalar());
  if (found.kind != wire::Scalar::Kind::Null) return std::unexpected(in.error_here(wire::invalid_type(found, "unit")));
  return {};
}

}  // namespace

Result<void, std::string> CallInput::read_nothing() const {
  if (const auto* json = std::get_if<std::string_view>(&source_)) {
    // finish refuses text left after the value: "null 1" passes read_null and fails there.
    wire::TextReader reader(*json);
    if (auto r = read_null(reader); !r) return std::unexpected(reader.locate(std::move(r).error()).message);
    if (auto end = reader.finish(); !end) return std::unexpected(std::move(end).error().message);
    return {};
  }
  wire::ValueReader reader(std::get<Changed>(source_).json);
  if (auto r = read_null(reader); !r) return std::unexpected(std::move(r).error().message);
  return {};
}

Router& Router::add(std::string key, Procedure procedure) {
  if (entries_.contains(key)) ravlin::panic(fmt::format("duplicate procedure key: \"{}\"", key));
  // The key is copied here first, because the next line moves it into the map.
  order_.push_back(key);
  entries_.emplace(std::move(key), std::move(procedure));
  return *this;
}

Router& Router::nest(std::string_view prefix, Router group) {
  for (const auto& name : group.order_) {
    // Extracting moves the entry out without copying its handler; "evolve" under the prefix
    // "darwin" becomes "darwin.evolve".
    auto entry = group.entries_.extract(name);
    add(fmt::format("{}.{}", prefix, name), std::move(entry.mapped()));
  }
  return *this;
}

// Gives null for an unknown key. The pointer stays valid while further procedures are added, since
// map entries do not move.
const Procedure* Router::find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace ravlin::orpc
