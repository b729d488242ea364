/*
 * Keeps the state of the current or last rebuild in a managed observable. record_start(),
 * record_end() and reset() each build a complete new status and hand it to replace(), so no field
 * survives from an earlier run. The small readers above them turn loosely typed JSON members into
 * optionals.
 */
#include "state/rebuild_status.hpp"

#include <limits>

#include "observable/observable.hpp"

namespace ravlin::state::rebuild_status {

namespace {

using shared_types::RebuildStatus;

// Without a managed observable the value is dropped silently; callers get no error.
void replace(const platform::AppHandle& app, RebuildStatus value) {
  if (auto obs = observable::managed<RebuildStatus>(app)) *obs->write_sync() = std::move(value);
}

std::optional<bool> boolean_at(const wire::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> text_at(const wire::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts integers that fit 32 bits, with no rounding or clamping: 2147483647 passes, while
// 2147483648, 1.0 and "1" all give null.
std::optional<std::int32_t> code_at(const wire::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  // Tested before the signed case so that a value beyond the signed 64-bit range is compared as it
  // is, not after wrapping to a negative number.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

}  // namespace

void record_start(const platform::AppHandle& app) {
  RebuildStatus running;
  running.is_running = true;
  replace(app, std::move(running));
}

void record_end(const platform::AppHandle& app, const wire::Value& payload) {
  RebuildStatus status;
  // A payload that is not an object still ends the run, with every result null.
  if (payload.is_object()) {
    status.success = boolean_at(payload, "ok");
    status.exit_code = code_at(payload, "code");
    status.error_type = text_at(payload, "error_type");
    status.error_message = text_at(payload, "error");
    status.system_untouched = boolean_at(payload, "system_untouched");
  }
  replace(app, std::move(status));
}

void reset(const platform::AppHandle& app) { replace(app, RebuildStatus{}); }

RebuildStatus get(const platform::AppHandle& app) {
  auto obs = observable::managed<RebuildStatus>(app);
  return obs ? obs->get() : RebuildStatus{};
}

}  // namespace ravlin::state::rebuild_status
