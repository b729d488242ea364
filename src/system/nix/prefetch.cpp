#include "system/nix/prefetch.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "logging/log.hpp"
#include "process/process.hpp"
#include "shared_types/nix_events.hpp"
#include "state/nix_install_state.hpp"
#include "utils/panic.hpp"
#include "wire/codec.hpp"

namespace ravlin::system::nix {

namespace {

using shared_types::NixInstallState;

// Prefetches may overlap (each call starts its own build). `prefetching`
// stays true until the last of them ends; the count and the state change
// move together under this mutex.
std::mutex g_prefetch_mu;
int g_prefetches_running = 0;

void begin(const platform::AppHandle& app) {
  std::lock_guard lock(g_prefetch_mu);
  ++g_prefetches_running;
  state::nix_install_state::update(app, state::nix_install_state::changes::prefetch_running(true));
}

void end(const platform::AppHandle& app, const std::optional<std::string>& error) {
  std::lock_guard lock(g_prefetch_mu);
  const bool last = --g_prefetches_running == 0;
  state::nix_install_state::update(app, [&](NixInstallState& s) {
    if (last) s.prefetching = false;
    if (!error) s.darwin_rebuild_available = true;
    s.last_error = error;
  });
}

}  // namespace

void run_darwin_rebuild_prefetch(const platform::AppHandle& app, const HostPaths& paths) {
  begin(app);
  process::Command build("nix", {"build", "--no-link", "nix-darwin/master#darwin-rebuild"});
  process::Environment env = process::current_environment();
  env["PATH"] = get_nix_path_with_login_shell(paths);
  env["NIX_CONFIG"] = std::string(kNixConfig);
  build.env = std::move(env);

  std::optional<std::string> error;
  auto out = process::run(build);
  if (!out) {
    error = out.error().message();
    logging::error(kLogTarget, "[nix] darwin-rebuild prefetch error: {}", *error);
  } else if (!out->status.success()) {
    error = lossy(out->stderr_text);
    logging::error(kLogTarget, "[nix] darwin-rebuild prefetch failed: {}", *error);
  } else {
    logging::info(kLogTarget, "[nix] darwin-rebuild prefetch succeeded");
  }
  end(app, error);
  shared_types::DarwinRebuildPrefetchEnd end_event;
  end_event.ok = !error;
  end_event.error = error;
  (void)app.emit(kDarwinRebuildEndEvent, wire::to_text(end_event));
}

void prefetch_darwin_rebuild_stream(const platform::AppHandle& app, HostPaths paths) {
  logging::info(kLogTarget, "[nix] prefetch_darwin_rebuild_stream called");
  try {
    std::thread([app, paths = std::move(paths)] { run_darwin_rebuild_prefetch(app, paths); }).detach();
  } catch (const std::system_error&) {
    ravlin::panic("failed to spawn thread");
  }
  logging::info(kLogTarget, "[nix] prefetch_darwin_rebuild_stream started background thread");
}

}  // namespace ravlin::system::nix
