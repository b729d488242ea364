#pragma once
// The installation of Nix as the front end sees it
// ("nix_install_state_changed"). Not persisted; every change is a copy,
// compare and store under one hold of the write lock, announced only when
// the record changed.

#include <functional>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "shared_types/system_status.hpp"

namespace ravlin::state::nix_install_state {

inline constexpr std::string_view kChangedEvent = "nix_install_state_changed";

using shared_types::NixInstallState;
using Change = std::function<void(NixInstallState&)>;

namespace changes {
// First thing in an installation run.
Change start(bool installed, bool darwin_rebuild_available);
Change downloading();
Change waiting_for_installer();
// Nix appeared; darwin-rebuild is being prefetched.
Change prefetching();
// The Nix check's answer.
Change check_result(bool installed, bool darwin_rebuild_available);
// The standalone darwin-rebuild prefetch starts (true) or ends (false).
Change prefetch_running(bool running);
}  // namespace changes

NixInstallState get(const platform::AppHandle& app);
// Answers whether the record changed.
bool update(const platform::AppHandle& app, const Change& change);
// The end of an installation run.
bool record_install_end(const platform::AppHandle& app, bool succeeded, std::optional<bool> darwin_rebuild_available,
                        std::optional<std::string> error);

// Mirrors every step of the application's Nix installations and darwin-rebuild
// prefetches into the record from now on: `prefetching` stays true until the
// last of overlapping prefetches ends. Called once, when the record is
// registered (register_managed_state).
void follow_installs(const platform::AppHandle& app);

}  // namespace ravlin::state::nix_install_state
