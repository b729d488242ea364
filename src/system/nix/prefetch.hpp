#pragma once
// The standalone fetch of darwin-rebuild: when Nix is present but
// darwin-rebuild is not yet in the store, nix-darwin's darwin-rebuild is
// built (without a result link) so that the first apply finds it.
//
// prefetch_darwin_rebuild_stream starts a task of the application
// ("nix-prefetch") and returns at once; the task reports its start and end to the application's install
// followers (NixInstallState shows `prefetching` while a build runs) and ends
// with one "nix:darwin-rebuild:end" event.

#include <stop_token>
#include <string_view>

#include "platform/app.hpp"
#include "system/nix/command.hpp"

namespace ravlin::system::nix {

inline constexpr std::string_view kDarwinRebuildEndEvent = "nix:darwin-rebuild:end";

void prefetch_darwin_rebuild_stream(const platform::AppHandle& app, HostPaths paths = {});

// The prefetch itself, on the calling thread (no time limit). A stop request
// kills the build, which then ends as failed.
void run_darwin_rebuild_prefetch(const platform::AppHandle& app, const HostPaths& paths = {},
                                 std::stop_token stop = {});

}  // namespace ravlin::system::nix
