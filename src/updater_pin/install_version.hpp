#pragma once
// Installs one exact released version, older or newer than the running one,
// through the self-updater: the version's signature is fetched from the
// release server, a manifest offering that version's archive is served once
// on the loopback address, the updater is pointed at it, and the version is
// recorded as the pinned version of the preferences. The installed version
// runs after a relaunch.

#include <stop_token>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::updater_pin {

// The failure text when the self-updater was left out at start-up.
inline constexpr std::string_view kUpdaterUnavailable =
    "the updater is not available: it was left out at start-up (RAVLIN_DISABLE_UPDATER=1)";

// Whether a version may be put into a release address: letters, digits, '.',
// '+' and '-', not starting with '.', no "..". Otherwise the refusal text.
Result<void> check_version_text(std::string_view version);

// The body of `install_version`; its failure's top-level message is the text
// the caller answers. The manifest server's limits come from the
// application's managed ManifestServerLimits when there is one.
Result<void> install_version_impl(const platform::AppHandle& app, const std::string& version,
                                  std::stop_token stop = {});

}  // namespace ravlin::updater_pin
