#pragma once
// PLATFORM LAYER: unpacking an update archive and putting the new bundle in
// place of the installed one.

#include <filesystem>

#include "utils/error.hpp"

namespace ravlin::platform::updater {

// Unpacks a gzip-compressed tar archive into `destination`, an existing empty
// folder, and answers the archive's one top-level folder there. Refused
// before anything of the entry is written: absolute names, ".." components,
// entries outside one top-level folder, and writes through a link unpacked
// before.
Result<std::filesystem::path> unpack_bundle(const std::filesystem::path& archive,
                                            const std::filesystem::path& destination);

// Puts the folder `replacement` in the place of `installed` in one step (the
// two are exchanged: afterwards `replacement` names the old bundle), or moves
// it there when nothing is installed yet. Both must be on one file system.
Result<void> swap_in(const std::filesystem::path& replacement, const std::filesystem::path& installed);

}  // namespace ravlin::platform::updater
