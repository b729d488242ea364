#pragma once
// The apply: builds the host's nix-darwin system as the user into the
// out-link "apply-result", runs the /etc and App Management preflights, and
// activates the new generation as root (activation.hpp). Every line the
// build and the activation print reaches the front end as
// "darwin:apply:data" ({"chunk": line + "\n"}), the apply log and the
// rebuild-log summarizer. The apply ends with one object (keys in ascending
// order) recorded in the rebuild status and sent as "darwin:apply:end".
//
// Re-activation of a generation already in the store uses the same
// activation routes and the same two events, without build, preflights or
// log. One apply or re-activation runs at a time: the out-link and the
// rebuild status serve one.

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "rebuild/darwin/activation.hpp"
#include "rebuild/darwin/apply_events.hpp"
#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::rebuild::darwin {

inline constexpr std::string_view kApplyBusy = "An apply or activation is already running";

// How an apply or re-activation ended: `ok` and the end object.
struct ApplyOutcome {
  bool ok = false;
  wire::Value payload;
};

// Marks the rebuild status running and starts the apply as a task of the
// application; returns at once. Fails with kApplyBusy (changing nothing)
// while an apply or re-activation runs, and when the task cannot start.
Result<void> apply_stream(const platform::AppHandle& app, std::string config_dir, std::string host_attr);

// The whole apply on the calling thread; a stop request ends the build.
ApplyOutcome run_darwin_rebuild(const platform::AppHandle& app, const std::string& config_dir,
                                const std::string& host_attr, std::stop_token stop = {});

// Marks the rebuild status running and re-activates `<store path>/activate`
// as a task of the application; returns at once. Fails like apply_stream.
Result<void> activate_store_path_stream(const platform::AppHandle& app, std::string store_path);

// The re-activation on the calling thread.
ApplyOutcome run_store_path_activation(const platform::AppHandle& app, const std::string& store_path);

}  // namespace ravlin::rebuild::darwin
