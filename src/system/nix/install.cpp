/*
 * Installs Nix on macOS and then prefetches darwin-rebuild, reporting each stage to the
 * application. install_nix_stream admits one installation at a time and runs it as a background
 * task; run_nix_install does the work in the calling thread through an Installation object. That
 * object downloads the package, checks its signature, opens it with the macOS Installer, polls
 * until Nix appears and finally builds darwin-rebuild. Where Nix is already present it goes
 * straight to the last step, or ends at once if darwin-rebuild is there too. Stages go out twice,
 * as recorded InstallReport steps and as progress and end events.
 */
#include "system/nix/install.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "http_client/blocking.hpp"
#include "http_client/client.hpp"
#include "http_client/status.hpp"
#include "http_client/url.hpp"
#include "logging/log.hpp"
#include "os/files.hpp"
#include "process/process.hpp"
#include "shared_types/nix_events.hpp"
#include "system/nix/installer_origin.hpp"
#include "system/nix/progress.hpp"
#include "system/nix/queries.hpp"
#include "utils/files.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"
#include "wire/json.hpp"

namespace ravlin::system::nix {

std::string_view installer_download_origin() { return kBuiltInInstallerOrigin; }

namespace {

using shared_types::NixInstallEnd;
using shared_types::NixInstallProgress;

// The byte counts stay unset for phases that have none. That differs from a total of 0, which is
// sent while downloading when the size is not known.
NixInstallProgress step(std::string phase, std::optional<std::uint64_t> downloaded = std::nullopt,
                        std::optional<std::uint64_t> total = std::nullopt) {
  NixInstallProgress p;
  p.phase = std::move(phase);
  p.downloaded = downloaded;
  p.total = total;
  return p;
}

// Sets darwin_rebuild_available without checking, so call it only after
// is_darwin_rebuild_available returned true or the prefetch build succeeded. The version may be
// empty when it could not be read.
NixInstallEnd succeeded(std::string nix_version) {
  NixInstallEnd end;
  end.ok = true;
  end.code = 0;
  end.nix_version = std::move(nix_version);
  end.darwin_rebuild_available = true;
  return end;
}

using Step = InstallReport::Step;

void report_step(const platform::AppHandle& app, Step step) { report_install(app, InstallReport{.step = step}); }

void report_start(const platform::AppHandle& app, bool installed, bool darwin_rebuild_available) {
  report_install(app, InstallReport{
                          .step = Step::Started,
                          .installed = installed,
                          .darwin_rebuild_available = darwin_rebuild_available,
                      });
}

// On failure darwin_rebuild_available is left unset rather than false, since a failed run does not
// establish whether the program is there.
void report_end(const platform::AppHandle& app, bool succeeded, std::optional<std::string> error) {
  report_install(app, InstallReport{
                          .step = Step::Ended,
                          .darwin_rebuild_available = succeeded ? std::optional<bool>(true) : std::nullopt,
                          .succeeded = succeeded,
                          .error = std::move(error),
                      });
}

// The code is a fixed -1, not the exit status of a process; `type` is what tells the kinds of
// failure apart.
NixInstallEnd failed(std::string type, std::string text) {
  NixInstallEnd end;
  end.ok = false;
  end.code = -1;
  end.error_type = std::move(type);
  end.error = std::move(text);
  return end;
}

// Largest piece written to the file at once, so that progress can be reported between the pieces
// of a large chunk.
constexpr std::size_t kReadBuffer = 65'536;
// Shared by the wait for the Installer and by the prefetch. The deadlines themselves come from
// options_.timings, so the minutes named here have to be kept in step with them by hand.
constexpr std::string_view kTimeoutText = "Installation timed out after 5 minutes. Please try again.";

// The application's one installation at a time.
struct Installations {
  // Set by install_nix_stream before it spawns the task, and cleared by the task at its end or by
  // the caller when spawning fails.
  std::atomic<bool> running{false};
};

// The downloaded package in its private folder; both go when it is deleted.
struct Package {
  std::filesystem::path folder;
  std::filesystem::path file;

  // The file goes first because std::filesystem::remove deletes a directory only when it is empty.
  // The error_code overloads keep a failed cleanup from throwing. No destructor calls this, so
  // each path that gives up a package must do so itself.
  void remove() const {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::filesystem::remove(folder, ec);
  }
};

// Makes a folder only this user can enter and the package file inside it,
// created afresh (never an existing file or a link) with mode 0600.
Result<std::pair<Package, os::Descriptor>> create_package_file(const std::filesystem::path& temp_dir) {
  // `ec` is touched only when no folder was given and the system's temporary folder has to be
  // looked up.
  std::error_code ec;
  const std::filesystem::path root = temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : temp_dir;
  if (ec) return fail("cannot find the temporary folder: {}", os_error_text(ec.value()));
  const std::string pattern = (root / "ravlin-nix-installer-XXXXXX").string();
  // mkdtemp replaces the six X characters with a unique suffix and creates the folder with mode
  // 0700.
  const auto folder = os::mkdtemp(pattern);
  if (!folder) return fail("cannot create {}: {}", pattern, os_error_text(folder.error()));
  Package package{*folder, std::filesystem::path(*folder) / kInstallerFileName};
  auto fd = os::open(package.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) {
    package.remove();
    return fail("cannot create {}: {}", package.file.string(), os_error_text(fd.error()));
  }
  return std::pair{std::move(package), std::move(*fd)};
}

// The path as it shows in log lines: quoted, with escapes.
std::string quoted(const std::filesystem::path& path) {
  std::string out;
  wire::write_string(out, path.string());
  return out;
}

// One run of the installation. It holds references to the handle and the options, so both must
// outlive it. Failures the user should see go through report, which sends an end event and returns
// the result of sending it; an error returned from run therefore means that the end event could
// not be sent.
class Installation {
 public:
  Installation(const platform::AppHandle& app, const InstallOptions& options, std::stop_token stop)
      : app_(app), options_(options), stop_(std::move(stop)) {}

  Result<void> run() {
    const bool installed = is_nix_installed(options_.paths);
    if (installed) {
      const bool available = is_darwin_rebuild_available();
      report_start(app_, true, available);
      if (available) {
        // An unreadable version becomes an empty string, because it is only shown and should not
        // turn a working installation into a failure.
        const std::string version = get_nix_version(options_.paths).value_or("");
        logging::info(kLogTarget, "[nix] already installed, darwin-rebuild available: {}", version);
        report_end(app_, true, std::nullopt);
        return emit_end(succeeded(version));
      }
      return prefetch();
    }

    report_start(app_, false, false);
    report_step(app_, Step::Downloading);
    progress(step("downloading", 0, 0));
    const std::string url = options_.download_origin + std::string(kInstallerDownloadPath);
    logging::info(kLogTarget, "[nix] Downloading .pkg from {}", url);
    auto package = download(url);
    // The stop is tested before the error: a download interrupted by shutdown also comes back
    // without a package, and would otherwise be reported as "download_failed".
    if (!package && stop_.stop_requested()) return stopped();
    if (!package) return report("download_failed", "Failed to download Nix installer", package.error());

    logging::info(kLogTarget, "[nix] Opening .pkg with macOS Installer: {}", quoted(package->file));
    report_step(app_, Step::WaitingForInstaller);
    progress(step("waiting-for-installer"));
    // Has to come before `open`, because after that the Installer has the package and this code
    // can no longer hold it back.
    if (auto verified = verify_signature(package->file); !verified) {
      package->remove();
      return report("installer_failed", "Failed to verify installer package", verified.error());
    }
    // The Installer runs on its own once `open` hands the package over; its
    // exit status says nothing about the installation.
    if (auto opened = process::run(process::Command("open", {package->file.string()})); !opened) {
      package->remove();
      return report("installer_failed", "Failed to open installer", opened.error());
    }

    const utils::Clock& clock = *options_.clock;
    const auto deadline = clock.steady_now() + options_.timings.installer_deadline;
    // Each round sleeps, checks for Nix and only then looks at the deadline, so a last check is
    // made even when the time ran out during the sleep. With a poll of 2 s and a deadline of 5 s,
    // the checks fall at about 2, 4 and 6 s, and the timeout is reported at 6 s.
    for (std::uint64_t poll = 1;; ++poll) {
      // A false result means that the sleep was cut short by the stop request.
      if (!clock.sleep_for(options_.timings.installer_poll, stop_)) {
        package->remove();
        return stopped();
      }
      logging::info(kLogTarget, "[nix] Poll #{}: checking if nix is installed...", poll);
      if (is_nix_installed(options_.paths)) {
        logging::info(kLogTarget, "[nix] Poll #{}: nix detected!", poll);
        package->remove();
        // A lock file that cannot be finalised is only logged; Nix itself is installed, so the
        // prefetch still goes ahead.
        if (auto locked = finalize_flake_lock(); !locked)
          logging::info(kLogTarget, "[nix] Could not finalize flake.lock: {}", locked.error());
        return prefetch();
      }
      if (clock.steady_now() >= deadline) {
        package->remove();
        return report("timeout", std::string(kTimeoutText));
      }
    }
  }

 private:
  Result<Package> download(const std::string& url) {
    // Checked before a client is built, so an address that is refused causes no network traffic.
    if (!http_client::url::is_https_or_loopback(options_.download_origin))
      return fail("the download address must use https: {}", options_.download_origin);
    auto client = http_client::ClientBuilder{}.stall_limit(1, options_.timings.download_stall).build();
    if (!client) return fail(std::move(client.error()));
    auto response = TRY(http_client::LoggingBlockingClient(std::move(*client)).get(url, stop_));
    if (!response.is_success())
      return fail("Download failed with status {}", http_client::status_text(response.status()));
    // 0 stands for an unknown size. A header of "1048576" gives 1048576; one that is not a number
    // or exceeds the range makes std::stoull throw and also ends as 0. The total is only used for
    // progress display.
    std::uint64_t total = 0;
    if (auto length = response.headers().get("content-length")) {
      try {
        total = std::stoull(*length);
      } catch (const std::exception&) {
        total = 0;
      }
    }

    // Created only after a successful response, so a failed request leaves nothing on disk to
    // clean up.
    auto [package, fd] = TRY(create_package_file(options_.temp_dir));
    auto written = stream_body(response, fd.get(), total);
    // Lets go of the descriptor before the file is deleted or handed on to be verified and opened.
    fd.reset();
    if (!written) {
      // A partial package is of no use to a later attempt, which gets a new
      // private folder.
      package.remove();
      return fail(std::move(written.error()));
    }
    return package;
  }

  // Copies the response to `fd` until next_chunk yields no chunk, which marks the end of the body.
  // A failed read or write returns at once through the macros, and download then removes the
  // partial file. The last progress event is sent regardless of the interval, so the display ends
  // on the final byte count.
  Result<void> stream_body(http_client::ResponseStream& response, int fd, std::uint64_t total) {
    const utils::Clock& clock = *options_.clock;
    auto last_event = clock.steady_now();
    std::uint64_t downloaded = 0;
    while (true) {
      auto chunk = TRY(response.next_chunk());
      if (!chunk) {
        progress(step("downloading", downloaded, total));
        logging::info(kLogTarget, "[nix] Download complete: {} bytes", downloaded);
        return {};
      }
      // A chunk of 150,000 bytes is written as pieces of 65,536, 65,536 and 18,928 bytes. substr
      // shortens the last piece by itself, and an empty chunk skips the loop.
      for (std::string_view rest = *chunk; !rest.empty();) {
        const std::string_view piece = rest.substr(0, kReadBuffer);
        rest.remove_prefix(piece.size());
        TRY_VOID(os::write_all(fd, piece));
        downloaded += piece.size();
        // Limits the events to one per interval, so that a fast download does not flood the
        // receiver with one per piece.
        if (clock.steady_now() - last_event > options_.timings.progress_interval) {
          progress(step("downloading", downloaded, total));
          last_event = clock.steady_now();
        }
      }
    }
  }

  // The macOS Installer runs the package as root; it is opened only when it
  // carries a valid signature from a certificate macOS trusts.
  static Result<void> verify_signature(const std::filesystem::path& file) {
    auto checked = TRY(process::run(process::Command("pkgutil", {"--check-signature", file.string()})));
    const std::string report = lossy(checked.stdout_text);
    // pkgutil prints the package name, then "Status: ..." and the certificate chain.
    std::string status;
    for (const std::string_view line : utils::lines(report, utils::CarriageReturn::BeforeLineFeed)) {
      // The first "Status:" line decides; the certificate chain after it is not looked at.
      if (const std::string_view trimmed = utils::trim_unicode(line); trimmed.starts_with("Status:")) {
        status = std::string(trimmed);
        break;
      }
    }
    // Both tests are needed: "Status: signed by untrusted certificate" passes the first and is
    // turned down by the second. Without a status line the string is empty and the first test
    // fails.
    const bool trusted = status.starts_with("Status: signed") && status.find("untrusted") == std::string::npos;
    if (!checked.status.success() || !trusted) {
      // Without a status line the error output serves as the detail. The trimmed view points into
      // a temporary string, so it is copied before the statement ends.
      std::string detail = status.empty() ? std::string(utils::trim_unicode(lossy(checked.stderr_text))) : status;
      return fail("no trusted signature ({}){}{}", checked.status.describe(), detail.empty() ? "" : ": ", detail);
    }
    return {};
  }

  // The hook is optional; without one there is nothing to do and the step counts as done.
  Result<void> finalize_flake_lock() {
    if (options_.finalize_flake_lock) return options_.finalize_flake_lock(app_);
    return {};
  }

  // Builds darwin-rebuild so that it is already in the Nix store when first needed. Both the path
  // where Nix was found at the start and the path after the Installer end here, and the deadline
  // is counted from this call, not from the start of the installation.
  Result<void> prefetch() {
    const utils::Clock& clock = *options_.clock;
    const auto deadline = clock.steady_now() + options_.timings.prefetch_deadline;
    report_step(app_, Step::Prefetching);
    progress(step("prefetching"));
    logging::info(kLogTarget, "[nix] Prefetching darwin-rebuild in background");

    // --no-link keeps the build from leaving a `result` link in the working directory.
    process::Command build("nix", {"build", "--no-link", "nix-darwin/master#darwin-rebuild"});
    process::Environment env = process::current_environment();
    // This process was started before the installation and may have a PATH without Nix, so the
    // PATH is read afresh from a new login shell. The current environment must be copied first, as
    // add_nix_features extends the NIX_CONFIG found in it.
    env["PATH"] = get_nix_path_with_login_shell(options_.paths);
    add_nix_features(env);
    build.env = std::move(env);
    // Nothing reads its output, so it goes nowhere rather than into a pipe
    // that could fill up and stall the build.
    auto child = process::Child::spawn(build, process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
    if (!child) {
      logging::error(kLogTarget, "[nix] darwin-rebuild prefetch error: {}", child.error());
      return report("darwin_rebuild", "Failed to set up nix-darwin: " + child.error().message());
    }

    std::optional<process::ExitStatus> status;
    while (true) {
      auto polled = child->try_wait();
      if (!polled) {
        // Whether the build still runs cannot be told: as at the deadline.
        logging::error(kLogTarget, "[nix] darwin-rebuild prefetch wait failed: {}", polled.error());
        child->kill();
        return report("timeout", std::string(kTimeoutText));
      }
      // The assignment is intended: the value is empty while the build runs and holds the exit
      // status once it has ended. Testing it before the deadline means that a build found finished
      // at the last poll still counts.
      if ((status = *polled)) break;
      if (clock.steady_now() >= deadline) {
        child->kill();
        // The child was killed: how it ended tells nothing more.
        (void)child->wait();
        logging::error(kLogTarget, "[nix] darwin-rebuild prefetch timed out");
        return report("timeout", std::string(kTimeoutText));
      }
      if (!clock.sleep_for(options_.timings.prefetch_poll, stop_)) {
        child->kill();
        // The child was killed: how it ended tells nothing more.
        (void)child->wait();
        return stopped();
      }
    }
    if (!status->success()) {
      logging::error(kLogTarget, "[nix] darwin-rebuild prefetch failed");
      return report("darwin_rebuild", "Failed to set up nix-darwin. Please try again.");
    }

    logging::info(kLogTarget, "[nix] darwin-rebuild prefetch succeeded");
    const std::string version = get_nix_version(options_.paths).value_or("");
    logging::info(kLogTarget, "[nix] Setup complete: nix={}, darwin-rebuild cached", version);
    report_end(app_, true, std::nullopt);
    return emit_end(succeeded(version));
  }

  // A failure of class `type`: recorded in the state, then sent as the end.
  Result<void> report(std::string type, std::string text) {
    // `text` is copied here because the next line moves it. The state is recorded before the event
    // goes out, so a receiver that looks up the state finds the installation already ended.
    report_end(app_, false, text);
    return emit_end(failed(std::move(type), std::move(text)));
  }
  // The same for a step that failed: the user reads "<what>: <message>", the
  // log gets the whole chain.
  Result<void> report(std::string type, std::string_view what, const Error& error) {
    logging::error(kLogTarget, "[nix] {}: {}", what, error);
    return report(std::move(type), fmt::format("{}: {}", what, error.message()));
  }

  // The application shuts down: the installation ends without an outcome.
  Result<void> stopped() {
    // Returning success matters: an error would make the task in install_nix_stream send an
    // "internal" failure. Neither an ended step nor an end event is sent.
    logging::info(kLogTarget, "[nix] installation stopped: the application is shutting down");
    return {};
  }

  // Only an invalid event name is refused, and this one is constant.
  void progress(const NixInstallProgress& step) { (void)app_.emit(kInstallProgressEvent, wire::to_text(step)); }

  // Unlike progress, the result is passed on, because without this event the receiver would not
  // learn that the installation is over.
  Result<void> emit_end(const NixInstallEnd& end) { return app_.emit(kInstallEndEvent, wire::to_text(end)); }

  const platform::AppHandle& app_;
  const InstallOptions& options_;
  std::stop_token stop_;
};

}  // namespace

// The temporary object lives until run returns, so its references to `app` and `options` stay
// valid throughout.
Result<void> run_nix_install(const platform::AppHandle& app, const InstallOptions& options, std::stop_token stop) {
  return Installation(app, options, std::move(stop)).run();
}

Result<void> install_nix_stream(const platform::AppHandle& app, InstallOptions options) {
  logging::info(kLogTarget, "[nix] install_nix_stream called");
  auto installations = app.state_or_emplace<Installations>();
  // exchange sets the flag and returns its old value in one atomic step, so of two simultaneous
  // calls exactly one sees false and goes on.
  if (installations->running.exchange(true)) return fail("A Nix installation is already running");
  auto task = app.tasks().spawn("nix-install",
                                [weak = app.weak(), installations, options = std::move(options)](std::stop_token stop) {
                                  // Only a weak handle is captured, so a waiting task does not
                                  // keep the application alive. If the application is already
                                  // gone, the installation is skipped and the flag is still
                                  // cleared below.
                                  if (auto app = weak.lock()) {
                                    if (auto ran = run_nix_install(*app, options, stop); !ran) {
                                      const std::string message = ran.error().message();
                                      logging::error(kLogTarget, "[nix] install failed: {}", ran.error());
                                      // Errors that reach this point have not been shown to the
                                      // user as an outcome, so the task records the end and sends
                                      // the event itself.
                                      report_end(*app, false, message);
                                      // Only an invalid event name is refused, and this one is constant.
                                      (void)app->emit(kInstallEndEvent, wire::to_text(failed("internal", message)));
                                    }
                                  }
                                  // Cleared last, so a new installation is refused until this one
                                  // has sent its end event.
                                  installations->running = false;
                                });
  if (!task) {
    // The task that would have cleared the flag was not started; left set, it would block later
    // installations.
    installations->running = false;
    return fail(std::move(task.error()));
  }
  logging::info(kLogTarget, "[nix] install_nix_stream started background thread");
  return {};
}

}  // namespace ravlin::system::nix
