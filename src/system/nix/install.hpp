#pragma once
// The guided installation of Nix from inside the application.
//
// install_nix_stream starts one task of the application ("nix-install") and
// returns at once. The task checks what is already there, downloads the Nix vendor's macOS
// installer package into a private temporary folder, checks its signature,
// opens it with the macOS Installer, waits until `nix` answers, finalises the
// configuration's lock file and prefetches darwin-rebuild. Progress reaches
// the front end as "nix:install:progress" events and the outcome as exactly
// one "nix:install:end" event; every step is also reported to the
// application's install followers (system/nix/progress.hpp), through which
// NixInstallState mirrors them for windows that open later. One installation
// runs at a time.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "system/nix/command.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace ravlin::system::nix {

inline constexpr std::string_view kInstallProgressEvent = "nix:install:progress";
inline constexpr std::string_view kInstallEndEvent = "nix:install:end";

// Path of the universal macOS installer package on the download server, and
// the name the package is saved under.
inline constexpr std::string_view kInstallerDownloadPath = "/determinate-pkg/stable/Universal";
inline constexpr std::string_view kInstallerFileName = "Determinate Nix.pkg";

// The download server's origin ("https://host[:port]") fixed by the build
// (CMake setting RAVLIN_NIX_INSTALLER_ORIGIN).
std::string_view installer_download_origin();

struct InstallTimings {
  std::chrono::milliseconds progress_interval{50};  // at most one download progress event per interval
  std::chrono::milliseconds installer_poll{3'000};
  std::chrono::milliseconds installer_deadline{300'000};
  std::chrono::milliseconds prefetch_poll{1'000};
  std::chrono::milliseconds prefetch_deadline{300'000};
  // A download that moves less than a byte per second for this long fails.
  std::chrono::seconds download_stall{60};
};

struct InstallOptions {
  // Where the package is downloaded from: https, or http to a loopback host.
  std::string download_origin = std::string(installer_download_origin());
  HostPaths paths;
  InstallTimings timings;
  const utils::Clock* clock = &utils::real_clock();
  // The private download folder is made in here; empty: the system's
  // temporary folder (TMPDIR, else the default).
  std::filesystem::path temp_dir;
  // Locks, commits and tags the configuration once Nix answers (the caller
  // gives bootstrap::default_config::finalize_flake_lock); empty: the
  // configuration is left as it is.
  std::function<Result<void>(const platform::AppHandle&)> finalize_flake_lock;
};

// Starts the installation as a task of the application and returns. Refused
// with "A Nix installation is already running" while one runs in the
// application, and with the task group's error once it shuts down.
Result<void> install_nix_stream(const platform::AppHandle& app, InstallOptions options = {});

// The installation itself, on the calling thread. Every outcome is reported
// through its end event; the result is an error only when that event could
// not be sent. A stop request (the application shuts down) ends the waits
// for the installer and the prefetch at once, the prefetch's build killed,
// with no outcome.
Result<void> run_nix_install(const platform::AppHandle& app, const InstallOptions& options = {},
                             std::stop_token stop = {});

}  // namespace ravlin::system::nix
