/*
 * Finds and installs updates for the user's release channel and relaunches into them. Checking and
 * installing share one path: the channel is read from the preferences and turned into a manifest
 * URL, and channel_updater builds the updater that performs the check. Nothing is carried over
 * between the two commands, so an install repeats the check. A pinned install goes to updater_pin
 * instead, and relaunching works from the path of the running executable. Failures are reworded to
 * name the step that broke.
 */
#include "commands/updater.hpp"

#include <fmt/format.h>

#include "http_client/url.hpp"
#include "logging/log.hpp"
#include "platform/executable.hpp"
#include "platform/exit.hpp"
#include "state/preferences.hpp"
#include "updater_pin/install_version.hpp"
#include "utils/text.hpp"

namespace ravlin::commands::updater {

namespace {

constexpr std::string_view kLog = "ravlin::commands::updater";

// The facility, or the text of its absence.
Result<std::shared_ptr<platform::updater::UpdaterFacility>> facility_of(const platform::AppHandle& app) {
  auto facility = platform::updater::UpdaterFacility::of(app);
  if (!facility) return fail("[updater] {}", updater_pin::kUpdaterUnavailable);
  return facility;
}

// Walks the text one code point at a time. A decoded length of 0 marks a malformed sequence and
// has to end the loop, since i would no longer advance. Empty text is valid.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = utils::decode_utf8(text, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

UpdateChannel selected_update_channel(const platform::AppHandle& app) {
  const auto prefs = state::preferences::try_read(app);
  return prefs ? prefs->update_channel : UpdateChannel::Stable;
}

std::string channel_manifest_url(std::string_view base_url, UpdateChannel channel) {
  return channel == UpdateChannel::Develop ? fmt::format("{}/channels/develop/latest.json", base_url)
                                           : platform::updater::stable_manifest_url(base_url);
}

Result<platform::updater::Updater> channel_updater(const platform::AppHandle& app, UpdateChannel channel) {
  const auto facility = TRY(facility_of(app));
  const std::string url = channel_manifest_url(facility->config().release_base_url, channel);
  // Only tests that the URL parses; the origin itself is dropped. Doing this first gives a bad
  // base URL its own message, apart from the builder's rejection.
  if (auto parsed = http_client::url::origin(url); !parsed) {
    return fail(restated(parsed.error(), "[updater] invalid channel manifest URL: {}", parsed.error()));
  }
  auto builder = facility->with_manifest_urls({url});
  if (!builder) return fail(restated(builder.error(), "[updater] endpoints rejected: {}", builder.error()));
  auto built = builder->build();
  if (!built) return fail(restated(built.error(), "[updater] build failed: {}", built.error()));
  return std::move(*built);
}

UpdateInfo update_info(UpdateChannel channel, const platform::updater::Update& update) {
  return UpdateInfo{.channel = channel, .version = update.version, .notes = update.notes};
}

Result<std::optional<UpdateInfo>> check_update(const platform::AppHandle& app, std::stop_token stop) {
  const UpdateChannel channel = selected_update_channel(app);
  const auto updater = TRY(channel_updater(app, channel));
  auto found = updater.check(stop);
  if (!found) return fail(restated(found.error(), "[updater] check failed: {}", found.error()));
  // The outer Result says whether the check worked and the inner optional whether it found
  // anything, so being up to date is an empty success.
  if (!*found) return std::optional<UpdateInfo>{};
  return std::optional<UpdateInfo>(update_info(channel, **found));
}

Result<void> install_update(const platform::AppHandle& app, std::stop_token stop) {
  const UpdateChannel channel = selected_update_channel(app);
  const auto updater = TRY(channel_updater(app, channel));
  auto found = updater.check(stop);
  if (!found) return fail(restated(found.error(), "[updater] check failed: {}", found.error()));
  // The empty outcome that check_update reports as success is a failure here, because there is
  // nothing to install.
  if (!*found) return fail("[updater] no update available");
  if (auto installed = updater.download_and_install(**found, stop); !installed) {
    return fail(restated(installed.error(), "[updater] download_and_install failed: {}", installed.error()));
  }
  return {};
}

Result<void> install_version(const platform::AppHandle& app, const std::string& version, std::stop_token stop) {
  return updater_pin::install_version_impl(app, version, stop);
}

Result<void> clear_pinned_version(const platform::AppHandle& app) {
  auto written = state::preferences::write(app, state::preferences::changes::pinned_version(std::nullopt));
  if (!written) return fail(restated(written.error(), "failed to clear pinned version: {}", written.error()));
  return {};
}

// Takes the executable lookup as a Result, so that its failure is reported here, and the
// environment as a parameter; relaunch_after_update supplies the live values of both.
Result<void> relaunch_bundle(const platform::AppHandle& app, const Result<std::filesystem::path>& executable,
                             const process::Environment& environment) {
  if (!executable) {
    return fail(
        restated(executable.error(), "[updater] failed to resolve current executable path: {}", executable.error()));
  }
  const std::filesystem::path& exe = *executable;
  std::filesystem::path bundle = exe;
  // Climbs three levels: /Applications/Ravlin.app/Contents/MacOS/ravlin goes to MacOS, then
  // Contents, then Ravlin.app.
  for (int level = 0; level < 3; ++level) {
    // Fails when there is no parent left to climb to: /bin/tool reaches / after two steps and is
    // turned down on the third.
    if (!bundle.has_relative_path() || bundle.parent_path() == bundle) {
      return fail("[updater] cannot derive .app bundle path from executable path: \"{}\"", exe.string());
    }
    bundle = bundle.parent_path();
  }
  logging::info(kLog, "[updater] relaunching updated app bundle: \"{}\"", bundle.string());
  if (!valid_utf8(bundle.native())) return fail("[updater] app bundle path contains non-UTF-8 characters");
  process::Command open("open", {"-n", bundle.string()});
  open.env = environment;
  if (auto started = process::spawn_detached(open, app.tasks()); !started) {
    // The system's own error text is preferred when the failure carries one; otherwise the general
    // message is used.
    const auto* start = started.error().payload<process::StartFailure>();
    return fail(rephrased(started.error(), "[updater] failed to open updated bundle via 'open -n': {}",
                          start != nullptr ? start->system_error : started.error().message()));
  }
  // Requested only after open has started, so a failed relaunch does not ask the current instance
  // to exit.
  platform::ExitRequests::of(app)->request(0);
  return {};
}

Result<void> relaunch_after_update(const platform::AppHandle& app) {
  return relaunch_bundle(app, platform::current_executable(), process::current_environment());
}

}  // namespace ravlin::commands::updater
