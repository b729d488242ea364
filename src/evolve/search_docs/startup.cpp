/*
 * Gives a starting application a docs index to search and later swaps in a generated one when
 * needed. A usable cache ends the work at once; otherwise the shipped snapshots go in first, so
 * that searches have an index while a second task generates. Both tasks capture the application
 * weakly and do nothing once it is gone. The slot's refresh_started flag, shared by the
 * initializer and the refresh, keeps a second refresh from starting beside the first.
 */
#include "evolve/search_docs/startup.hpp"

#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "docs/generated_docs.hpp"
#include "env/env.hpp"
#include "evolve/search_docs/index_slot.hpp"
#include "logging/log.hpp"
#include "logging/timer.hpp"

namespace ravlin::evolve::search_docs {

using docs::docs_system::DocsIndex;
using docs::generated_docs::GeneratedDocsIndexLoader;

namespace {

// One more than the waits: three waits make four attempts. The last attempt returns before the
// wait array is read, so the index into it stays within 0 to 2.
constexpr int kRefreshAttempts = static_cast<int>(std::size(kRefreshRetrySeconds)) + 1;

Result<DocsIndex> load_complete_cache(const platform::AppHandle& app) {
  const auto dir = TRY(env::app_data_dir(app));
  if (!GeneratedDocsIndexLoader::has_cached_docs(dir, app.clock())) {
    return fail("generated docs cache is incomplete under {}", dir.string());
  }
  return GeneratedDocsIndexLoader::load_cached_files(dir);
}

Result<DocsIndex> refresh_attempt(const platform::AppHandle& app, std::stop_token stop) {
  const auto dir = TRY(env::app_data_dir(app));
  GeneratedDocsIndexLoader loader(dir, app.clock(), app.tasks(), std::move(stop));
  return loader.load();
}

}  // namespace

Result<utils::TaskHandle> start_docs_index_initialization(const platform::AppHandle& app) {
  return app.tasks().spawn("docs-init", [weak = app.weak()](std::stop_token) {
    if (auto app = weak.lock()) initialize_docs_index_for_app(*app);
  });
}

void initialize_docs_index_for_app(const platform::AppHandle& app) {
  logging::TimerGuard timer("initialize_docs_index_for_app");
  auto cached = load_complete_cache(app);
  if (cached) {
    install_docs_index(app, std::move(*cached), "generated docs cache");
    return;
  }
  logging::debug(kLogTarget, "[search_docs] generated docs cache not ready: {}", cached.error());
  install_static_docs_index_if_needed(app);
  detail::DocsSlot& slot = detail::slot_of(app);
  // The exchange sets the flag and reads its old value in one step, so of two calls arriving
  // together only one goes on to spawn.
  if (slot.refresh_started.exchange(true)) return;
  auto task = app.tasks().spawn("docs-refresh", [weak = app.weak()](std::stop_token stop) {
    start_generated_docs_refresh(weak, std::move(stop));
  });
  if (!task) {
    // No task took over the flag, so it is cleared here; left set, it would block later calls from
    // trying again.
    slot.refresh_started.store(false);
    logging::warn(kLogTarget, "[search_docs] generated docs refresh not started: {}", task.error());
  }
}

void start_generated_docs_refresh(const platform::WeakAppHandle& weak, std::stop_token stop) {
  logging::TimerGuard timer("start_generated_docs_refresh");
  for (int attempt = 0; attempt < kRefreshAttempts; ++attempt) {
    // The application is held for one attempt at a time, never while waiting.
    const utils::Clock* clock = nullptr;
    {
      auto app = weak.lock();
      if (!app) return;
      auto index = refresh_attempt(*app, stop);
      if (index) {
        install_docs_index(*app, std::move(*index), "generated docs");
        return;
      }
      // Comes before the logging, so that an attempt cut short by a stop request is not reported
      // as a failed generation.
      if (stop.stop_requested()) return;
      if (attempt + 1 == kRefreshAttempts) {
        detail::slot_of(*app).refresh_started.store(false);
        logging::warn(kLogTarget, "[search_docs] failed to generate docs index; giving up for this session: {}",
                      index.error());
        return;
      }
      logging::warn(kLogTarget, "[search_docs] failed to generate docs index (retrying in {}s): {}",
                    kRefreshRetrySeconds[attempt], index.error());
      clock = &app->clock();
    }
    if (!clock->sleep_for(std::chrono::seconds(kRefreshRetrySeconds[attempt]), stop)) return;
  }
}

}  // namespace ravlin::evolve::search_docs
