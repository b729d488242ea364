/*
 * Wraps the managed observable that holds an optional change map, so that callers need not handle
 * it themselves; where none is managed, reading gives no map and changing does nothing.
 */
#include "state/change_map.hpp"

#include "observable/observable.hpp"

namespace ravlin::state::change_map {

namespace {
using Map = std::optional<shared_types::SemanticChangeMap>;
}

std::optional<shared_types::SemanticChangeMap> get(const platform::AppHandle& app) {
  auto obs = observable::managed<Map>(app);
  return obs ? obs->get() : Map{};
}

void clear(const platform::AppHandle& app) {
  if (auto obs = observable::managed<Map>(app)) obs->update_if_changed([](Map& m) { m.reset(); });
}

bool update(const platform::AppHandle& app, shared_types::SemanticChangeMap map) {
  auto obs = observable::managed<Map>(app);
  // False means either that an equal map was present or that no observable is managed.
  return obs && obs->update_if_changed([&](Map& m) { m = std::move(map); });
}

}  // namespace ravlin::state::change_map
