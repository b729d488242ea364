#pragma once
// Installing the option documentation when the application starts, and
// refreshing the generated cache in the background.
//
// At start the complete and fresh generated cache (docs/generated_docs.hpp,
// in the application data folder) is installed when there is one. Otherwise
// the shipped snapshots are installed and one refresh task generates the
// cache; it tries four times (waiting 30, 120 and 600 seconds between
// attempts, on the application's clock) and installs the generated index
// when an attempt succeeds, or gives up for the session.

#include <stop_token>

#include "platform/app.hpp"
#include "utils/error.hpp"
#include "utils/task_group.hpp"

namespace ravlin::evolve::search_docs {

// Seconds waited after the first, second and third failed attempt.
inline constexpr int kRefreshRetrySeconds[] = {30, 120, 600};

// Starts initialize_docs_index_for_app on a task of the application
// ("docs-init"): what the desktop setup calls, so that nothing of it runs on
// the caller's thread.
Result<utils::TaskHandle> start_docs_index_initialization(const platform::AppHandle& app);

// Installs the generated cache or the shipped snapshots, and starts the
// refresh task when the cache was not usable and no refresh runs yet.
// Blocks while it reads and builds.
void initialize_docs_index_for_app(const platform::AppHandle& app);

// The refresh task's work: up to four attempts to load the generated index
// (generating what is missing or stale), installed as "generated docs" on
// success. Ends early once `stop` is requested.
void start_generated_docs_refresh(const platform::WeakAppHandle& app, std::stop_token stop);

}  // namespace ravlin::evolve::search_docs
