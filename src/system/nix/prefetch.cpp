/*
 * Builds darwin-rebuild through Nix and announces the start and the outcome. The stream function
 * only spawns the task; the run function does the work on whichever thread calls it. Its followers
 * hear of the end before the front end's event is sent, and both carry the same result.
 */
#include "system/nix/prefetch.hpp"

#include <optional>
#include <string>

#include "logging/log.hpp"
#include "process/process.hpp"
#include "shared_types/nix_events.hpp"
#include "system/nix/progress.hpp"
#include "wire/codec.hpp"

namespace ravlin::system::nix {

void run_darwin_rebuild_prefetch(const platform::AppHandle& app, const HostPaths& paths, std::stop_token stop) {
  report_install(app, InstallReport{.step = InstallReport::Step::PrefetchStarted});
  process::Command build("nix", {"build", "--no-link", "nix-darwin/master#darwin-rebuild"});
  process::Environment env = process::current_environment();
  env["PATH"] = get_nix_path_with_login_shell(paths);
  add_nix_features(env);
  build.env = std::move(env);

  // Doubles as the outcome: no value means success. A build that fails with nothing on stderr
  // still sets an empty string, so `!error` is false and the run counts as failed.
  std::optional<std::string> error;
  auto out = run_nix(build, stop);
  if (!out) {
    error = out.error().message();
    logging::error(kLogTarget, "[nix] darwin-rebuild prefetch error: {}", out.error());
  } else if (!out->status.success()) {
    error = lossy(out->stderr_text);
    logging::error(kLogTarget, "[nix] darwin-rebuild prefetch failed: {}", *error);
  } else {
    logging::info(kLogTarget, "[nix] darwin-rebuild prefetch succeeded");
  }
  report_install(app, InstallReport{.step = InstallReport::Step::PrefetchEnded, .succeeded = !error, .error = error});
  shared_types::DarwinRebuildPrefetchEnd end_event;
  end_event.ok = !error;
  end_event.error = error;
  // Only an invalid event name is refused, and this one is constant.
  (void)app.emit(kDarwinRebuildEndEvent, wire::to_text(end_event));
}

void prefetch_darwin_rebuild_stream(const platform::AppHandle& app, HostPaths paths) {
  logging::info(kLogTarget, "[nix] prefetch_darwin_rebuild_stream called");
  // The task holds only a weak handle, so a waiting task does not keep the application alive. If
  // the application is gone by then, nothing is built or reported.
  auto task = app.tasks().spawn("nix-prefetch", [weak = app.weak(), paths = std::move(paths)](std::stop_token stop) {
    if (auto app = weak.lock()) run_darwin_rebuild_prefetch(*app, paths, stop);
  });
  if (!task) {
    logging::warn(kLogTarget, "[nix] prefetch not started: {}", task.error());
    return;
  }
  logging::info(kLogTarget, "[nix] prefetch_darwin_rebuild_stream started background thread");
}

}  // namespace ravlin::system::nix
