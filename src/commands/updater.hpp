#pragma once
// The update commands: check the selected channel's manifest, install its
// newer version, install one exact version (a pinned install), forget the
// pinned version, and relaunch into the installed bundle. Their failures are
// answered as they are, without the command error line.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "platform/updater/updater.hpp"
#include "process/process.hpp"
#include "shared_types/prefs.hpp"
#include "utils/error.hpp"

namespace ravlin::commands::updater {

using shared_types::UpdateChannel;
using shared_types::UpdateInfo;

// The user's channel; stable when the preferences are not managed.
UpdateChannel selected_update_channel(const platform::AppHandle& app);

// "<base>/latest.json" (stable) or "<base>/channels/develop/latest.json".
std::string channel_manifest_url(std::string_view base_url, UpdateChannel channel);

// An updater bound to the channel's manifest, or the failure text
// ("[updater] invalid channel manifest URL: {}", "[updater] endpoints
// rejected: {}", "[updater] build failed: {}", or the updater being left
// out).
Result<platform::updater::Updater> channel_updater(const platform::AppHandle& app, UpdateChannel channel);

UpdateInfo update_info(UpdateChannel channel, const platform::updater::Update& update);

// `check_update`: the channel's newer version, or null.
Result<std::optional<UpdateInfo>> check_update(const platform::AppHandle& app, std::stop_token stop = {});
// `install_update`: downloads, verifies and installs the channel's newer
// version ("[updater] no update available" when there is none).
Result<void> install_update(const platform::AppHandle& app, std::stop_token stop = {});
// `install_version`: the pinned install of one exact version.
Result<void> install_version(const platform::AppHandle& app, const std::string& version, std::stop_token stop = {});
// `clear_pinned_version`: forgets the pinned version (written and announced
// only when one was pinned).
Result<void> clear_pinned_version(const platform::AppHandle& app);

// `relaunch_after_update`: starts a new instance of the bundle three levels
// above the running executable with `open -n` (not waited for) and asks the
// application to exit with code 0.
Result<void> relaunch_after_update(const platform::AppHandle& app);
// The same for a given executable path (or the error of finding it) and the
// environment `open` runs with (its PATH finds it).
Result<void> relaunch_bundle(const platform::AppHandle& app, const Result<std::filesystem::path>& executable,
                             const process::Environment& environment);

}  // namespace ravlin::commands::updater
