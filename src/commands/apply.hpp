#pragma once
// Building and activating the configuration: the bodies of
// darwin_apply_stream_start, finalize_apply, finalize_rollback,
// darwin_activate_store_path, get_rebuild_status and darwin_rebuild_prefetch
// (and of their twin procedures). The apply and the re-activation run on
// tasks of their own and report through events; the start commands answer
// as soon as they run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/core.hpp"
#include "shared_types/system_status.hpp"

namespace ravlin::commands::apply {

inline constexpr std::string_view kLogTarget = "ravlin::commands::apply";
inline constexpr std::string_view kFinalizeLogTarget = "ravlin::rebuild::finalize_apply";
inline constexpr std::string_view kNoHost =
    "Host attribute not found. Set a host in Settings or ensure your flake defines exactly one darwinConfiguration.";

// Without a host override, preferences that cannot be read leave the stored
// host unknown; the apply is then refused with this text (the cause goes to
// the log).
inline constexpr std::string_view kPreferencesUnreadable =
    "The preferences could not be read, so the host to build is unknown. Choose the host to build and try again.";

// Chooses the host (the override, else the stored one, else the flake's
// only host) and starts the apply. Refused while an apply or re-activation
// runs (through capture_err); kNoHost is answered directly.
Result<shared_types::OkResult> darwin_apply_stream_start(const platform::AppHandle& app,
                                                         const std::optional<std::string>& host_override);

// After a successful apply: the session's rollback point (when no evolution
// led to it), the build record, the rebuild-needed flag, the onboarding
// build time and the session again.
Result<void> finalize_apply(const platform::AppHandle& app);

// After a re-activation: the build state of the activated store path and the
// session again, then the change map.
Result<void> finalize_rollback(const platform::AppHandle& app, const std::optional<std::string>& store_path,
                               std::optional<std::int64_t> changeset_id);

// Starts the re-activation of a store path; refused like an apply.
Result<shared_types::OkResult> darwin_activate_store_path(const platform::AppHandle& app,
                                                          const std::string& store_path);

Result<shared_types::RebuildStatus> get_rebuild_status(const platform::AppHandle& app);

// Starts fetching darwin-rebuild ahead of a first build.
Result<shared_types::OkResult> darwin_rebuild_prefetch(const platform::AppHandle& app);

}  // namespace ravlin::commands::apply
