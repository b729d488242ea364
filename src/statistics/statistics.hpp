#pragma once
// Counters of the agent runs on this machine, kept under "usageStatistics"
// in the key-value file: how many ran, succeeded and failed, and how many
// agent iterations they took. Read with derived rates for feedback reports.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "shared_types/feedback.hpp"
#include "utils/error.hpp"
#include "wire/record.hpp"

namespace ravlin::statistics {

inline constexpr std::string_view kStoreKey = "usageStatistics";

struct StoredStatistics {
  std::uint32_t total_evolutions = 0;
  std::uint32_t successful_evolutions = 0;
  std::uint32_t failed_evolutions = 0;
  std::uint32_t total_iterations = 0;          // over all recorded runs, successful and failed
  std::optional<std::string> last_updated_at;  // RFC 3339
  bool operator==(const StoredStatistics&) const = default;
};

const wire::RecordInfo<StoredStatistics>& wire_info(wire::Tag<StoredStatistics>);

// Each adds one run and its iterations (counters stop at the largest 32-bit
// value instead of wrapping), stamps the time and saves the store.
Result<void> record_evolution_success(const platform::AppHandle& app, std::uint32_t iterations);
Result<void> record_evolution_failure(const platform::AppHandle& app, std::uint32_t iterations);

// The counters with the success rate and average iterations (absent before
// the first run); an absent or unreadable stored value counts as zeros.
Result<shared_types::FeedbackUsageStats> get_usage_statistics(const platform::AppHandle& app);

}  // namespace ravlin::statistics
