/*
 * Keeps running counters of agent runs in the key-value store and derives usage figures from them.
 * Both recording functions go through record, which reads, changes and writes back the whole
 * record under the store's update lock. get_usage_statistics only reads, and works out its rates
 * anew on each call, so no derived value is stored.
 */
#include "statistics/statistics.hpp"

#include <limits>

#include "storage/legacy_kv.hpp"
#include "utils/time.hpp"

namespace ravlin::statistics {

const wire::RecordInfo<StoredStatistics>& wire_info(wire::Tag<StoredStatistics>) {
  using wire::field;
  // Built once and kept for the life of the program, since callers receive a reference to it. The
  // quoted names are the keys of the stored record; changing one would cut off values already
  // saved under it.
  static const auto info = wire::record<StoredStatistics>(
      "StoredStatistics", "Counters of the agent runs recorded on this machine.",
      {
          field<&StoredStatistics::total_evolutions>("totalEvolutions"),
          field<&StoredStatistics::successful_evolutions>("successfulEvolutions"),
          field<&StoredStatistics::failed_evolutions>("failedEvolutions"),
          field<&StoredStatistics::total_iterations>("totalIterations"),
          field<&StoredStatistics::last_updated_at>("lastUpdatedAt"),
      });
  return info;
}

namespace {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Added in 64 bits so the sum cannot wrap before the test: 4294967295 + 1 stays 4294967295
  // instead of becoming 0.
  const std::uint64_t sum = std::uint64_t(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

Result<StoredStatistics> read_stored(const platform::AppHandle& app) {
  // A failed read is returned as an error and only a missing record becomes a fresh one, so record
  // cannot overwrite existing counters after a failed read.
  auto stored = TRY(storage::legacy_kv::get_json<StoredStatistics>(app, kStoreKey));
  return stored.value_or(StoredStatistics{});
}

Result<void> record(const platform::AppHandle& app, bool success, std::uint32_t iterations) {
  // Held until the write has finished. Without it two runs ending together could read the same
  // counts, and one of them would be lost.
  auto lock = storage::legacy_kv::lock_for_update(app);
  StoredStatistics s = TRY(read_stored(app));
  s.total_evolutions = saturating_add(s.total_evolutions, 1);
  if (success) {
    s.successful_evolutions = saturating_add(s.successful_evolutions, 1);
  } else {
    s.failed_evolutions = saturating_add(s.failed_evolutions, 1);
  }
  s.total_iterations = saturating_add(s.total_iterations, iterations);
  s.last_updated_at = utils::rfc3339_utc(app.clock().system_now());
  return storage::legacy_kv::set_json(app, kStoreKey, s);
}

}  // namespace

Result<void> record_evolution_success(const platform::AppHandle& app, std::uint32_t iterations) {
  return record(app, true, iterations);
}

Result<void> record_evolution_failure(const platform::AppHandle& app, std::uint32_t iterations) {
  return record(app, false, iterations);
}

Result<shared_types::FeedbackUsageStats> get_usage_statistics(const platform::AppHandle& app) {
  const StoredStatistics s = TRY(read_stored(app));
  shared_types::FeedbackUsageStats out;
  out.total_evolutions = s.total_evolutions;
  // Guards the division; without runs both figures keep their defaults. With 10 runs, 7 successful
  // and 45 iterations, the rate is 70.0 and the average 4.5.
  if (s.total_evolutions > 0) {
    out.success_rate = double(s.successful_evolutions) / double(s.total_evolutions) * 100.0;
    out.avg_iterations = double(s.total_iterations) / double(s.total_evolutions);
  }
  out.last_computed_at = utils::rfc3339_utc(app.clock().system_now());
  wire::Value extra = wire::Value::object();
  extra["successful_evolutions"] = s.successful_evolutions;
  extra["failed_evolutions"] = s.failed_evolutions;
  extra["total_iterations"] = s.total_iterations;
  // Null until a run has been recorded, unlike last_computed_at, which is the time of this call.
  extra["last_updated_at"] = s.last_updated_at ? wire::Value(*s.last_updated_at) : wire::Value();
  out.extra = std::move(extra);
  return out;
}

}  // namespace ravlin::statistics
