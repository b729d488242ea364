#pragma once
// Before activation: would nix-darwin refuse to activate because a file it
// manages under /etc already exists with content it does not recognise, and
// which Home Manager `xdg.configFile` targets will activation move aside
// (backup extension set, not forced)? Conflicts stop an apply; warnings only
// tell the user.
//
// An /etc entry is no conflict when its file is missing (also a dangling
// link), when it is already nix-darwin's link into "<etc>/static", or when
// the SHA-256 of its content is one nix-darwin knows it may replace.

#include <filesystem>
#include <string_view>

#include "shared_types/preflight.hpp"
#include "system/nix/evaluations.hpp"
#include "system/preflight_paths.hpp"
#include "utils/error.hpp"

namespace ravlin::system::etc_preflight {

// Evaluates the host's `environment.etc` and Home Manager `xdg.configFile`
// entries and checks each against the file system. Only the two
// evaluations can fail the check (their errors as they are); file-system
// problems become "unreadable" conflicts or are passed over.
Result<shared_types::EtcClobberCheckResult> check_etc_clobber(std::string_view config_dir, std::string_view host,
                                                              const PreflightPaths& paths = {});

// One conflict of an entry, with the link text of `path` when it is a
// symbolic link (read now).
shared_types::EtcClobberConflict etc_conflict(const nix::NixEnvironmentEtcEntry& entry,
                                              const std::filesystem::path& path,
                                              const std::filesystem::path& expected_static_path,
                                              shared_types::EtcClobberConflictKind kind);

}  // namespace ravlin::system::etc_preflight
