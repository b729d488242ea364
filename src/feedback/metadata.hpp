#pragma once
// The diagnostic material that may go with a feedback report, gathered
// section by section as the user allowed, and cleaned by the application's
// secret scanner before anyone sees it. Never fails: a section that cannot
// be gathered is left out (problems are only logged).

#include "platform/app.hpp"
#include "shared_types/feedback.hpp"
#include "system/nix/command.hpp"

namespace ravlin::feedback {

struct MetadataOptions {
  // How `nix --version` is found (the login shell).
  system::nix::HostPaths nix_paths;
};

// Sections, each only when its flag is on:
//   systemInfo                operating system and processor of the build, `sw_vers -productVersion`,
//                             `nix --version`, the application's version
//   currentAppStateSnapshot   {configDir, evolution, feedbackType, hostAttr, timestamp}
//   usageStats                the usage counters (an error form when they cannot be read)
//   evolutionLogContent       the last agent run's record
//   changedNixFilesDiff       the diffs of changed ".nix" files of the configuration repository
//   aiProviderModelInfo       providers, models, tokens, iterations, build attempts, latency
//   buildErrorOutput          the last "Build check failed" message of the last run
//   flakeInputsSnapshot       the locked nixpkgs, nix-darwin and home-manager of "flake.lock"
//   appLogsContent            the last 200 lines of the newest apply log
// Every text of the diff, build output, logs, snapshot, run record and model
// information passes the secret scanner; a section that cannot be redacted
// is left out, never returned as it was.
shared_types::FeedbackMetadata gather_metadata(const platform::AppHandle& app,
                                               const shared_types::FeedbackMetadataRequest& request,
                                               const MetadataOptions& options = {});

}  // namespace ravlin::feedback
