#include "evolve/search_docs/index_slot.hpp"

#include "logging/log.hpp"
#include "logging/timer.hpp"

namespace ravlin::evolve::search_docs {

using docs::docs_system::DocsIndex;
using docs::docs_system::DocsSource;

detail::DocsSlot& detail::slot_of(const platform::AppHandle& app) { return *app.state_or_emplace<detail::DocsSlot>(); }

namespace {

// Swaps the index in (when the slot is empty, if `only_into_empty`) and logs
// it; the replaced index is freed after the lock. Whether it went in.
bool install(const platform::AppHandle& app, DocsIndex index, std::string_view label, bool only_into_empty) {
  const std::size_t nix_darwin = index.count(DocsSource::NixDarwin);
  const std::size_t home_manager = index.count(DocsSource::HomeManager);
  const std::size_t total = index.entries.size();
  std::optional<DocsIndex> old;
  {
    detail::DocsSlot& slot = detail::slot_of(app);
    std::unique_lock guard(slot.lock);
    if (only_into_empty && slot.index) return false;
    old = std::exchange(slot.index, std::move(index));
  }
  old.reset();
  logging::info(kLogTarget,
                "[search_docs] build docs index from {} with {} nix-darwin + {} home-manager = {} total entries", label,
                nix_darwin, home_manager, total);
  return true;
}

}  // namespace

void install_docs_index(const platform::AppHandle& app, DocsIndex index, std::string_view label) {
  install(app, std::move(index), label, false);
}

bool docs_index_initialized(const platform::AppHandle& app) {
  return with_docs_index(app, [](const DocsIndex* index) { return index != nullptr; });
}

void install_static_docs_index_if_needed(const platform::AppHandle& app) {
  if (docs_index_initialized(app)) return;
  detail::DocsSlot& slot = detail::slot_of(app);
  std::lock_guard build(slot.static_build);
  // A caller that waited here finds the index the first one installed.
  if (docs_index_initialized(app)) return;
  logging::TimerGuard timer("install_static_docs_index_if_needed");
  auto index = docs::docs_system::initialize_docs_index_from_strs(
      docs::docs_system::embedded_snapshot(DocsSource::NixDarwin),
      docs::docs_system::embedded_snapshot(DocsSource::HomeManager));
  if (!index) {
    logging::error(kLogTarget, "[search_docs] failed to initialize static docs index: {}", index.error());
    return;
  }
  // An index installed while this one was built (the generated one) wins.
  install(app, std::move(*index), "static docs", true);
}

bool generated_docs_refresh_started(const platform::AppHandle& app) {
  return detail::slot_of(app).refresh_started.load();
}

}  // namespace ravlin::evolve::search_docs
