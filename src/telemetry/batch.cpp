/*
 * Keeps a per-thread flag that starts false and, once set, stays set.
 */
#include "telemetry/batch.hpp"

namespace ravlin::telemetry::batch {

namespace {
thread_local bool t_export_thread = false;
}

bool on_export_thread() { return t_export_thread; }

void detail::mark_export_thread() { t_export_thread = true; }

}  // namespace ravlin::telemetry::batch
