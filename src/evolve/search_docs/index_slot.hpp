#pragma once
// The application's option-documentation index: empty at first, then the
// index built from the shipped snapshots ("static docs"), from the generated
// cache ("generated docs cache") or from a fresh generation ("generated
// docs"), whichever was installed last. It never goes back to empty.
//
// Searches hold the read lock for their whole run, so an index installed
// meanwhile is seen by the next search; installing takes the write lock for
// the swap only (indexes are built before, without it).

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "docs/docs_system.hpp"
#include "platform/app.hpp"

namespace ravlin::evolve::search_docs {

inline constexpr std::string_view kLogTarget = "ravlin::evolve::search_docs";

namespace detail {
// The slot, kept as the application's managed state.
struct DocsSlot {
  std::shared_mutex lock;
  std::optional<docs::docs_system::DocsIndex> index;
  // Held while the shipped snapshots are built, so that callers that come at
  // once build them once.
  std::mutex static_build;
  // Set while a background refresh of the generated cache runs.
  std::atomic<bool> refresh_started{false};
};
DocsSlot& slot_of(const platform::AppHandle& app);
}  // namespace detail

// Replaces the installed index (the old one is dropped) and logs the label
// with the counts of both sets.
void install_docs_index(const platform::AppHandle& app, docs::docs_system::DocsIndex index, std::string_view label);

// Whether an index is installed.
bool docs_index_initialized(const platform::AppHandle& app);

// Makes sure an index is installed: when none is, builds the one of the
// shipped snapshots and installs it as "static docs", unless another index
// was installed while it was built. Callers that come at once wait for the
// one build. A failure to build is logged and leaves the slot empty.
void install_static_docs_index_if_needed(const platform::AppHandle& app);

// Runs `read` with the installed index (null when there is none), holding
// the read lock until it returns; gives what `read` returns.
template <typename Read>
decltype(auto) with_docs_index(const platform::AppHandle& app, Read&& read) {
  detail::DocsSlot& slot = detail::slot_of(app);
  std::shared_lock guard(slot.lock);
  return std::forward<Read>(read)(slot.index ? &*slot.index : nullptr);
}

// Whether a background refresh of the generated cache has been started and
// has not given up.
bool generated_docs_refresh_started(const platform::AppHandle& app);

}  // namespace ravlin::evolve::search_docs
